/*
 * Judges branch and reference names by their text alone, and reads which branch is checked out and
 * at which commit. validate_ref is the check for short branch names, and branch_and_head applies
 * it to the name it finds before handing it out; is_reference_name is a separate test for full
 * names such as refs/heads/topic. branch_and_head tries a single Git run first and falls back to
 * two separate ones when that answer cannot be used.
 */
#include "git/github_pr/branch_checks.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "git/github_pr/runners.hpp"
#include "git/project_git/git_read.hpp"

namespace tavrin_vazi_lib::github_pr {

std::expected<void, std::string> validate_ref(std::string_view name, std::string_view label)
{
    auto refuse = [&] { return std::unexpected(fmt::format("{} is not a valid Git branch name.", label)); };
    if (name.empty() || name.size() > 255)
        return refuse();
    // A leading "-" matters because names end up as arguments of Git commands, where it would be
    // read as an option.
    if (name.front() == '-' || name.front() == '/' || name.back() == '.' || name.back() == '/')
        return refuse();
    for (std::string_view sequence : { "..", "@{", "//" }) {
        if (name.find(sequence) != std::string_view::npos)
            return refuse();
    }
    std::size_t offset = 0;
    while (offset < name.size()) {
        auto [character, length] = utf8::decode_at(name, offset);
        // A reported length of zero still moves on by one byte, so the loop always ends.
        offset += length == 0 ? 1 : length;
        if (character <= 0x1F || (character >= 0x7F && character <= 0x9F) || utf8::is_white_space(character))
            return refuse();
        switch (character) {
        case U'~':
        case U'^':
        case U':':
        case U'?':
        case U'*':
        case U'[':
        case U'\\':
            return refuse();
        default:
            break;
        }
    }
    return {};
}

// Walks the name one component at a time. refs/heads/topic counts three components and passes,
// topic counts one and fails, and refs//topic fails on its empty middle component. The variable
// last holds the byte before, which is how ".." and "@{" are found.
bool is_reference_name(std::string_view name)
{
    if (name == "@")
        return false;
    std::size_t components = 0;
    std::size_t start = 0;
    for (;;) {
        auto end = name.find('/', start);
        auto component = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (component.empty() || component.front() == '.' || component.ends_with(".lock"))
            return false;
        char last = '\0';
        for (char c : component) {
            auto byte = static_cast<unsigned char>(c);
            // Bytes from 0x80 up pass, so UTF-8 names are accepted. Without the cast they would be
            // negative where char is signed, and would count as below 0x21.
            if (byte < 0x21 || byte == 0x7F)
                return false;
            switch (c) {
            case '~':
            case '^':
            case ':':
            case '?':
            case '*':
            case '[':
            case '\\':
                return false;
            case '.':
                if (last == '.')
                    return false;
                break;
            case '{':
                if (last == '@')
                    return false;
                break;
            default:
                break;
            }
            last = c;
        }
        ++components;
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return name.back() != '.' && components >= 2;
}

std::expected<std::pair<std::string, std::string>, std::string> branch_and_head(const std::filesystem::path& folder)
{
    // HEAD's commit and the reference it names in one run; an unborn branch or any trouble takes
    // the long way, which says what went wrong.
    if (auto ran = project_git::run_git(folder, { "rev-parse", "HEAD", "--symbolic-full-name", "HEAD" }); ran && ran->status.success()) {
        auto lines = project_git::non_empty_lines(ran->stdout);
        // Git prints the word HEAD instead of a reference name when no branch is checked out.
        if (lines.size() == 2 && lines[1] == "HEAD")
            return std::unexpected(std::string("Pull requests cannot be created from a detached HEAD."));
        if (lines.size() == 2 && lines[1].starts_with("refs/heads/")) {
            // The prefix refs/heads/ is 11 characters long, so refs/heads/topic gives topic.
            auto name = lines[1].substr(11);
            if (auto valid = validate_ref(name, "Current branch"); !valid)
                return std::unexpected(std::move(valid).error());
            return std::pair { std::move(name), std::move(lines[0]) };
        }
    }
    auto branch = git(folder, { "symbolic-ref", "--short", "-q", "HEAD" });
    if (!branch)
        return std::unexpected(std::string("Pull requests cannot be created from a detached HEAD."));
    if (auto valid = validate_ref(*branch, "Current branch"); !valid)
        return std::unexpected(std::move(valid).error());
    auto head = git(folder, { "rev-parse", "HEAD" });
    if (!head)
        return std::unexpected(std::move(head).error());
    return std::pair { std::move(*branch), std::move(*head) };
}

}
