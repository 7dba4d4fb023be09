#pragma once

// How Claude Zedi starts a server of the language-server plug-in: the command and an
// environment that blanks every inherited variable but a few and the known risky ones.

#include <expected>
#include <map>
#include <string>

#include "language_tools/launches.hpp"

namespace tavrin_vazi_lib::language_tools {

struct PluginCommand {
    std::string command;
    std::map<std::string, std::string> environment;
};

/// The plug-in's command and environment for a launch, or the search-path sentence.
std::expected<PluginCommand, std::string> plugin_command(const LaunchSpec& launch);

}

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "language_tools/state.hpp"

namespace tavrin_vazi_lib::language_tools {

/// A tool id and the verified launches of its servers.
using PluginServer = std::pair<std::string, std::vector<LaunchSpec>>;

/// The server table (".lsp.json") of the servers, members in ascending order.
std::expected<nlohmann::json, std::string> plugin_server_table(const std::vector<PluginServer>& servers);

/// Writes the plug-in folder ("plugins/<digest>" in the storage root) naming the servers still
/// enabled and safe for the project; nothing when none is. The caller holds the settings lock.
std::expected<std::optional<std::filesystem::path>, std::string> write_enabled_plugin(const std::filesystem::path& root,
    const std::filesystem::path& project, const std::vector<PluginServer>& servers, const Settings& settings);

}
