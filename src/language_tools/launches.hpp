#pragma once

// Which program starts each server: executables found only in fixed folders (never through
// the search path or a shell), a tool's private installation, and the launch descriptions.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "language_tools/catalog.hpp"
#include "language_tools/state.hpp"

namespace tavrin_vazi_lib::language_tools {

/// How to start one language server.
struct LaunchSpec {
    std::filesystem::path command;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> extensions;
    std::optional<nlohmann::json> initialization_options;

    bool operator==(const LaunchSpec&) const = default;
};

/// The first executable of that name in the search folders, as formed (links kept).
std::optional<std::filesystem::path> system_binary(std::string_view name);

/// While it lives, `system_binary` on this thread answers each name from its first lookup:
/// one status derivation of all tools asks for the same few programs dozens of times.
class SystemBinaryMemo {
public:
    SystemBinaryMemo();
    ~SystemBinaryMemo();
    SystemBinaryMemo(const SystemBinaryMemo&) = delete;
    SystemBinaryMemo& operator=(const SystemBinaryMemo&) = delete;

private:
    std::map<std::string, std::optional<std::filesystem::path>, std::less<>> m_found;
    bool m_owner = false;
};
/// The tool's recorded private installation folder, when it is a real folder inside the root.
std::optional<std::filesystem::path> managed_prefix(
    const std::filesystem::path& root, const Settings& settings, std::string_view id);
/// The servers of a row (empty when any is missing), preferring the managed prefix.
std::vector<LaunchSpec> launches(const LanguageToolSpec& row, const std::optional<std::filesystem::path>& prefix);
/// The web row's extension pairs of one of its three servers.
std::vector<std::pair<std::string, std::string>> web_server_extensions(std::size_t index);
/// The "bin" folders of the first 64 entries of a version-folder listing, in listing order.
std::vector<std::filesystem::path> version_bin_folders(const std::filesystem::path& folder);

}
