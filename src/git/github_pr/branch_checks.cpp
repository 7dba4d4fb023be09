#include "git/github_pr/branch_checks.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "git/github_pr/runners.hpp"

namespace tavrin_vazi_lib::github_pr {

std::expected<void, std::string> validate_ref(std::string_view name, std::string_view label)
{
    auto refuse = [&] { return std::unexpected(fmt::format("{} is not a valid Git branch name.", label)); };
    if (name.empty() || name.size() > 255)
        return refuse();
    if (name.front() == '-' || name.front() == '/' || name.back() == '.' || name.back() == '/')
        return refuse();
    for (std::string_view sequence : { "..", "@{", "//" }) {
        if (name.find(sequence) != std::string_view::npos)
            return refuse();
    }
    std::size_t offset = 0;
    while (offset < name.size()) {
        auto [character, length] = utf8::decode_at(name, offset);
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

std::expected<std::pair<std::string, std::string>, std::string> branch_and_head(const std::filesystem::path& folder)
{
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
