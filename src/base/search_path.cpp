/*
 * Splits and joins ":"-separated folder lists, and looks a bare program name up in one. A lookup
 * first reduces the list to its distinct absolute folders, then tests each in order until one
 * holds an executable regular file. Paths are compared by their text alone, so symbolic links and
 * ".." are not resolved.
 */
#include "base/search_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrin_vazi_lib {

namespace {

// The parts are views into `text` and must not outlive it. A leading "/" is a part of its own, so
// "/a" and "a" differ, while "/a//b/./" and "/a/b" both give "/", "a", "b".
std::vector<std::string_view> components(std::string_view text)
{
    std::vector<std::string_view> parts;
    if (text.starts_with('/'))
        parts.push_back("/");
    std::size_t at = 0;
    while (at <= text.size()) {
        auto slash = text.find('/', at);
        if (slash == std::string_view::npos)
            slash = text.size();
        auto part = text.substr(at, slash - at);
        // "." is dropped except as the very first component, as Path components do.
        if (!part.empty() && !(part == "." && !(parts.empty() && at == 0)))
            parts.push_back(part);
        at = slash + 1;
    }
    return parts;
}

bool is_executable_file(const std::filesystem::path& candidate)
{
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file counts. Folders must be ruled out
    // here because their execute bit only means they can be searched.
    if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    // The effective ids decide, as they do for the exec that follows.
    return ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0;
}

}

bool same_path(const std::filesystem::path& left, const std::filesystem::path& right)
{
    return components(left.native()) == components(right.native());
}

void push_unique_path(std::vector<std::filesystem::path>& paths, const std::filesystem::path& path)
{
    for (const auto& existing : paths) {
        if (same_path(existing, path))
            return;
    }
    paths.push_back(path);
}

std::optional<std::string> join_search_path(const std::vector<std::filesystem::path>& entries)
{
    std::string joined;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& text = entries[i].native();
        // The list has no escape for ":", so such an entry would be read back as two folders.
        if (text.find(':') != std::string::npos)
            return std::nullopt;
        if (i > 0)
            joined.push_back(':');
        joined.append(text);
    }
    return joined;
}

std::vector<std::filesystem::path> search_path_entries(std::string_view search_path)
{
    std::vector<std::filesystem::path> entries;
    for (;;) {
        auto colon = search_path.find(':');
        auto piece = search_path.substr(0, colon);
        // Without a colon left, `colon` is npos and `piece` is the whole rest, so the last entry
        // is handled before the loop ends.
        if (piece.starts_with('/'))
            push_unique_path(entries, std::filesystem::path(piece));
        if (colon == std::string_view::npos)
            break;
        search_path.remove_prefix(colon + 1);
    }
    return entries;
}

std::optional<std::filesystem::path> find_executable(std::string_view name, std::string_view search_path)
{
    // A "/" in the name could lead the lookup out of the listed folders.
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
        return std::nullopt;
    for (const auto& folder : search_path_entries(search_path)) {
        auto candidate = folder / name;
        if (is_executable_file(candidate))
            return candidate;
    }
    return std::nullopt;
}

}
