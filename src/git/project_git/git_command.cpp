#include "git/project_git/git_command.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "git/project_git/tool_search_path.hpp"

namespace tavrin_vazi_lib::project_git {

namespace {

std::optional<std::string> environment_value(const char* name)
{
    if (const char* value = std::getenv(name))
        return std::string(value);
    return std::nullopt;
}

}

process::Command git_command(const std::filesystem::path& folder)
{
    process::Command command("git");
    command.working_directory = folder;
    // Git and its hooks end with the application (the process layer's default): a hook that
    // never returns must not outlive it. The runs stop Git with SIGTERM first, at a deadline,
    // a cancellation or the application's orderly end, so that Git removes its own lock files.
    command.env_remove("GIT_DIR").env_remove("GIT_WORK_TREE").env_remove("GIT_COMMON_DIR").env_remove("GIT_INDEX_FILE");
    std::optional<std::filesystem::path> home;
    if (auto value = environment_value("HOME"))
        home = std::filesystem::path(*value);
    if (auto search_path = tool_search_path(environment_value("PATH"), home))
        command.env("PATH", *search_path);
    return command;
}

}
