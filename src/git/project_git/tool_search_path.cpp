#include "git/project_git/tool_search_path.hpp"

#include <string_view>

namespace tavrin_vazi_lib::project_git {

namespace {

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
        if (text.find(':') != std::string::npos)
            return std::nullopt;
        if (i > 0)
            joined.push_back(':');
        joined.append(text);
    }
    return joined;
}

std::optional<std::string> tool_search_path(
    const std::optional<std::string>& inherited, const std::optional<std::filesystem::path>& home)
{
    std::vector<std::filesystem::path> entries;
    if (inherited) {
        std::string_view rest(*inherited);
        for (;;) {
            auto colon = rest.find(':');
            auto piece = rest.substr(0, colon);
            if (!piece.empty() && piece.front() == '/')
                push_unique_path(entries, std::filesystem::path(piece));
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
    }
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
