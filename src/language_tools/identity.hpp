#pragma once

// When a server is still the same server: the files it starts from (status, and with
// `with_digest` their contents), its launch description and the recipe that installed it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "language_tools/launches.hpp"

namespace tavrin_vazi_lib::language_tools {

using Digest = std::array<std::uint8_t, 32>;

/// SHA-256 of the bytes.
Digest sha256(std::string_view bytes);
std::string hex(const Digest& digest);

/// One file a server starts from.
struct FileIdentity {
    std::filesystem::path path;
    std::string stat_key;
    std::optional<std::pair<std::int64_t, std::int64_t>> modified;
    std::uint64_t size = 0;
    Digest digest {};

    bool operator==(const FileIdentity&) const = default;
    /// Equal but for the content digests.
    bool same_metadata(const FileIdentity& other) const
    {
        return path == other.path && stat_key == other.stat_key && modified == other.modified && size == other.size;
    }
};

/// One launch's identity.
struct LaunchIdentity {
    std::vector<FileIdentity> files;
    Digest digest {};

    bool operator==(const LaunchIdentity&) const = default;
};

using ToolIdentity = std::vector<LaunchIdentity>;

/// A file's identity with a zero digest.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);
/// A file's identity, with its content digest when asked (cached while its status holds).
std::optional<FileIdentity> identify_file(const std::filesystem::path& path, bool with_digest);
/// One identity per launch, in order; nothing when any part cannot be computed.
std::optional<ToolIdentity> tool_identities_inner(
    std::string_view id, const std::vector<LaunchSpec>& launches, bool with_digest);
/// The recipe identity text of a tool (a digest for npm tools, a fixed text otherwise).
std::string recipe_identity(std::string_view id);

}
