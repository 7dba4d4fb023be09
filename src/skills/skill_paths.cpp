/*
 * Tests on paths that the import and the runtime build use to decide what they may touch. Apart
 * from canonical_path, which asks the file system, they judge the path as written. A caller that
 * needs an answer about the real file therefore resolves the path first and tests the result.
 */
#include "skills/skill_paths.hpp"

#include <string>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace tavrin_vazi_lib::skills {

namespace fs = std::filesystem;

// Whole components are compared, so "/a/skills-old" is not inside "/a/skills" although the text
// begins the same. Links and ".." are not resolved here.
bool lies_inside(const fs::path& path, const fs::path& folder)
{
    auto inner = path.begin();
    for (const auto& part : folder) {
        // A trailing separator leaves an empty last component, which says nothing.
        if (part.empty())
            continue;
        while (inner != path.end() && inner->empty())
            ++inner;
        if (inner == path.end() || *inner != part)
            return false;
        ++inner;
    }
    return true;
}

std::optional<fs::path> canonical_path(const fs::path& path, std::error_code* error)
{
    std::error_code failure;
    auto resolved = fs::canonical(path, failure);
    if (failure) {
        if (error)
            *error = failure;
        return std::nullopt;
    }
    return resolved;
}

namespace {

// The text after the name's last ".", where that dot is not the name's first character.
std::optional<std::string> extension_of(const fs::path& path)
{
    auto name = path.filename();
    // A path with a trailing separator, such as "docs/a.md/", has an empty last component, so the
    // name before it is used.
    if (name.empty() && path.has_parent_path())
        name = path.parent_path().filename();
    const auto& text = name.native();
    if (text.empty() || text == "." || text == "..")
        return std::nullopt;
    auto dot = text.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return std::nullopt;
    // "a.b.md" gives "md", while "notes." gives an empty extension that matches none of the
    // callers' choices.
    return text.substr(dot + 1);
}

}

bool is_markdown_path(const fs::path& path)
{
    auto extension = extension_of(path);
    return extension && (ascii::equal_ignoring_case(*extension, "md") || ascii::equal_ignoring_case(*extension, "markdown"));
}

bool is_text_path(const fs::path& path)
{
    auto extension = extension_of(path);
    return extension && ascii::equal_ignoring_case(*extension, "txt");
}

bool has_hidden_component(const fs::path& path)
{
    bool first = true;
    for (const auto& part : path) {
        const auto& text = part.native();
        bool leading = first;
        first = false;
        if (text.empty() || text == "/")
            continue;
        // "." in the middle of a path is no component of it; a leading one is.
        if (text == "." && !leading)
            continue;
        if (utf8::lossy_text(text).starts_with('.'))
            return true;
    }
    return false;
}

}
