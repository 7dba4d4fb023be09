#pragma once

// The Cursor side of a one-shot helper run: the agent's command pointed at private
// configuration and data folders, so the run never touches the user's own Cursor settings,
// chats or stored agent data, and the workspace folder as an argument text. The caller
// prepares the folders, adds the run's arguments and standard streams, and starts it.

#include <filesystem>
#include <string>

#include "base/process/child_process.hpp"

namespace tavrin_vazi_lib::cursor {

struct CursorRuntime {
    /// The agent executable as `resolve_cursor_executable` found it.
    std::filesystem::path executable;

    /// The executable in `working_folder`, with the application's environment plus
    /// CURSOR_CONFIG_DIR, CURSOR_DATA_DIR and the three agent-store folders under the data
    /// folder; no arguments yet.
    process::Command discovery_background(
        const std::filesystem::path& working_folder, const std::filesystem::path& config_folder, const std::filesystem::path& data_folder) const;

    /// The folder as text, bytes that are not UTF-8 replaced by U+FFFD.
    std::string discovery_workspace_argument(const std::filesystem::path& folder) const;
};

}
