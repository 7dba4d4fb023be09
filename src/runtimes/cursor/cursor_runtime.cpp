/*
 * Builds the command and the workspace text for an agent run from the caller's folders; it starts
 * nothing and creates no folder.
 */
#include "runtimes/cursor/cursor_runtime.hpp"

#include "base/utf8.hpp"

namespace tavrin_vazi_lib::cursor {

namespace fs = std::filesystem;

process::Command CursorRuntime::discovery_background(
    const fs::path& working_folder, const fs::path& config_folder, const fs::path& data_folder) const
{
    process::Command command(executable);
    command.working_directory = working_folder;
    // Paths go to the child as the bytes they are, valid UTF-8 or not.
    command.env("CURSOR_CONFIG_DIR", config_folder.native());
    command.env("CURSOR_DATA_DIR", data_folder.native());
    // The three store folders hang off `data_folder`: for `/tmp/d` this one is
    // `/tmp/d/agent-store`.
    command.env("CURSOR_AGENT_STORE", (data_folder / "agent-store").native());
    command.env("CURSOR_AGENT_STORE_FILES_DIR", (data_folder / "agent-store-files").native());
    command.env("CURSOR_AGENT_STORE_DIR", (data_folder / "agent-store-dir").native());
    return command;
}

std::string CursorRuntime::discovery_workspace_argument(const fs::path& folder) const
{
    // Replaced bytes cannot be turned back, so use this text as an argument, not to open the
    // folder.
    return utf8::path_text(folder);
}

}
