/*
 * Builds the search path for child tools. Fixed folders come after the inherited ones, so an
 * inherited entry wins when both hold a tool of the same name.
 */
#include "git/project_git/tool_search_path.hpp"

namespace tavrin_vazi_lib::project_git {

std::optional<std::string> tool_search_path(
    const std::optional<std::string>& inherited, const std::optional<std::filesystem::path>& home)
{
    std::vector<std::filesystem::path> entries;
    if (inherited)
        entries = search_path_entries(*inherited);
    // A relative home would give entries that depend on the current folder.
    if (home && home->is_absolute()) {
        push_unique_path(entries, *home / ".local/bin");
        push_unique_path(entries, *home / ".cargo/bin");
    }
    for (const char* system : { "/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin", "/usr/local/sbin",
             "/opt/local/bin", "/opt/local/sbin", "/usr/bin", "/bin", "/usr/sbin", "/sbin" })
        push_unique_path(entries, system);
    return join_search_path(entries);
}

}
