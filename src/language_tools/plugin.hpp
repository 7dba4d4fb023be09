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
