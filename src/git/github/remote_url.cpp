/*
 * Recognises GitHub addresses, rewrites them to a fixed form and reads a project folder's Git
 * status. parse_github_repository is the core: it reduces the accepted URL forms to "owner/name",
 * and the functions that normalise a typed URL or read one printed by gh build their result from
 * that. The status read runs a chain of Git commands under one budget, where the branch leads to
 * the upstream and the upstream to the ahead and behind counts.
 */
#include "git/github/remote_url.hpp"

#include <array>
#include <charconv>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "git/project_git/git_read.hpp"

namespace tavrin_vazi_lib::github {

namespace {

bool ascii_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Accepts 1 to 39 characters, the first a letter or digit, the others also hyphens.
bool valid_owner(std::string_view owner)
{
    if (owner.empty() || owner.size() > 39 || !ascii_alnum(owner.front()))
        return false;
    for (char c : owner) {
        if (!ascii_alnum(c) && c != '-')
            return false;
    }
    return true;
}

bool valid_repository_name(std::string_view name)
{
    if (name.empty() || name.size() > 100 || name == "." || name == "..")
        return false;
    for (char c : name) {
        if (!ascii_alnum(c) && c != '.' && c != '_' && c != '-')
            return false;
    }
    return true;
}

bool is_white(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Accepts one leading plus, which from_chars would refuse, then requires the whole text to be
// digits. "+7" gives 7, while "++7", "7x", an empty text and a number beyond 64 bits give none.
std::optional<std::uint64_t> parse_count(std::string text)
{
    if (!text.empty() && text.front() == '+')
        text.erase(0, 1);
    if (text.empty() || text.front() == '+' || text.front() == '-')
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

}

// Gives "owner/name" for a GitHub address and none for anything else. With the git@ prefix,
// "acme/demo.git/" loses its slash, then its suffix, and gives "acme/demo". The prefixes are
// compared exactly, including case.
std::optional<std::string> parse_github_repository(std::string_view url)
{
    std::string_view text = utf8::trim_white_space(url);
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    const std::array<std::string, 5> prefixes {
        fmt::format("git@{}:", github_host),
        fmt::format("ssh://git@{}/", github_host),
        fmt::format("ssh://git@{}:443/", github_ssh_443_host),
        fmt::format("https://{}/", github_host),
        fmt::format("http://{}/", github_host),
    };
    std::optional<std::string_view> rest;
    for (const auto& prefix : prefixes) {
        if (text.starts_with(prefix)) {
            rest = text.substr(prefix.size());
            break;
        }
    }
    if (!rest)
        return std::nullopt;
    auto slash = rest->find('/');
    // Exactly one slash may remain, so a deeper address such as acme/demo/issues is refused.
    if (slash == std::string_view::npos || rest->find('/', slash + 1) != std::string_view::npos)
        return std::nullopt;
    std::string_view owner = rest->substr(0, slash);
    std::string_view name = rest->substr(slash + 1);
    // One suffix is removed: "demo.git.git" becomes "demo.git", and a bare ".git" becomes empty
    // and fails the name check.
    if (name.size() >= 4 && name.ends_with(".git"))
        name.remove_suffix(4);
    if (!valid_owner(owner) || !valid_repository_name(name))
        return std::nullopt;
    return fmt::format("{}/{}", owner, name);
}

namespace {

bool has_control_character(std::string_view text)
{
    std::size_t offset = 0;
    while (offset < text.size()) {
        // Characters are decoded because the bytes 0x80 to 0x9F also occur inside ordinary UTF-8
        // letters; only a whole character in that range is a control character.
        auto [character, length] = utf8::decode_at(text, offset);
        if (character <= 0x1F || (character >= 0x7F && character <= 0x9F))
            return true;
        // A length of zero still moves on by one byte, so the loop ends.
        offset += length == 0 ? 1 : length;
    }
    return false;
}

}

// Keeps the transport the user chose: SSH over port 443 stays so, other SSH forms become git@, and
// both http and https become https. The result ends in .git whether or not the input did.
std::optional<std::string> normalize_github_remote_url(std::string_view url)
{
    std::string_view text = utf8::trim_white_space(url);
    if (has_control_character(text))
        return std::nullopt;
    // An address copied from a browser may carry a query or fragment; "acme/demo?tab=readme" is
    // cut to "acme/demo" before it is parsed.
    auto cut = text.find_first_of("#?");
    if (cut != std::string_view::npos)
        text = text.substr(0, cut);
    auto repository = parse_github_repository(text);
    if (!repository)
        return std::nullopt;
    if (text.starts_with(fmt::format("ssh://git@{}:443/", github_ssh_443_host)))
        return fmt::format("ssh://git@{}:443/{}.git", github_ssh_443_host, *repository);
    if (text.starts_with("git@") || text.starts_with("ssh://"))
        return fmt::format("git@{}:{}.git", github_host, *repository);
    return fmt::format("https://{}/{}.git", github_host, *repository);
}

std::optional<std::string> github_created_remote_url(std::string_view line)
{
    std::string_view text = utf8::trim_white_space(line);
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    if (text.empty())
        return std::nullopt;
    std::string prefix = fmt::format("https://{}/", github_host);
    if (!text.starts_with(prefix))
        return std::nullopt;
    // The suffix is added before parsing because the parser removes one. A repository really named
    // "demo.git" therefore keeps its name instead of becoming "demo".
    auto repository = parse_github_repository(fmt::format("{}{}.git", prefix, text.substr(prefix.size())));
    if (!repository)
        return std::nullopt;
    return fmt::format("https://{}/{}.git", github_host, *repository);
}

std::optional<std::string> github_remote_url(const std::filesystem::path& folder, const std::string& remote)
{
    return project_git::optional_git_stdout(folder, { "config", "--get-all", fmt::format("remote.{}.url", remote) });
}

nlohmann::ordered_json to_json(const GitHubRepoStatus& status)
{
    // A missing value is written as null, so the keys are present in every answer.
    auto optional = [](const std::optional<std::string>& value) {
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json json;
    json["isRepo"] = status.is_repo;
    json["remoteUrl"] = optional(status.remote_url);
    json["repository"] = optional(status.repository);
    json["branch"] = optional(status.branch);
    json["upstream"] = optional(status.upstream);
    json["ahead"] = status.ahead;
    json["behind"] = status.behind;
    return json;
}

// Tells a folder outside a working tree, which is a normal answer, from a read that failed, which
// is an error. All its Git commands share one budget.
std::expected<GitHubRepoStatus, std::string> github_repo_status_sync(const std::string& folder)
{
    auto budget = project_git::GitReadBudget::fresh();
    if (folder.find('\0') != std::string::npos)
        return std::unexpected("Could not open the project folder: Invalid argument");
    std::error_code error;
    auto canonical = std::filesystem::canonical(std::filesystem::path(folder), error);
    if (error)
        return std::unexpected(fmt::format("Could not open the project folder: {}", error.message()));

    GitHubRepoStatus status;
    auto top = project_git::read_git_output(budget, canonical, { "rev-parse", "--show-toplevel" });
    if (!top)
        return std::unexpected(top.error());
    // A non-zero exit means Git found no working tree here, so the status is returned before
    // is_repo is set.
    if (!top->status.success())
        return status;
    status.is_repo = true;

    auto url = project_git::probe_git_stdout(budget, canonical, { "config", "--get-all", "remote.origin.url" });
    if (!url)
        return std::unexpected(url.error());
    status.remote_url = *url;

    auto branch = project_git::probe_git_stdout(budget, canonical, { "symbolic-ref", "--short", "-q", "HEAD" });
    if (!branch)
        return std::unexpected(branch.error());
    status.branch = *branch;
    // A detached HEAD has no branch, so there is no upstream to ask for and the counts are skipped
    // too.
    if (status.branch) {
        auto upstream = project_git::probe_git_stdout(
            budget, canonical, { "for-each-ref", "--format=%(upstream:short)", "refs/heads/" + *status.branch });
        if (!upstream)
            return std::unexpected(upstream.error());
        status.upstream = *upstream;
    }
    if (status.upstream) {
        // Git prints two numbers, first the commits only HEAD has, then those only the upstream
        // has: "2 5" means 2 ahead and 5 behind.
        auto counts = project_git::read_git_stdout(
            budget, canonical, { "rev-list", "--left-right", "--count", "HEAD...@{upstream}" });
        if (!counts)
            return std::unexpected(counts.error());
        std::vector<std::string> words;
        std::string word;
        for (char c : *counts) {
            if (is_white(c)) {
                if (!word.empty())
                    words.push_back(std::move(word));
                // A moved-from string has an unspecified value, so it is cleared before the next
                // word is collected.
                word.clear();
            } else {
                word += c;
            }
        }
        if (!word.empty())
            words.push_back(std::move(word));
        std::optional<std::uint64_t> ahead;
        std::optional<std::uint64_t> behind;
        // Any other number of words leaves both counts empty, which the check below turns into an
        // error.
        if (words.size() == 2) {
            ahead = parse_count(words[0]);
            behind = parse_count(words[1]);
        }
        if (!ahead || !behind)
            return std::unexpected("Git returned invalid ahead/behind counts");
        status.ahead = *ahead;
        status.behind = *behind;
    }
    // An origin that is not on GitHub keeps its remote_url but gets no repository. The same holds
    // for several URLs on separate lines, since no name may contain a newline.
    if (status.remote_url)
        status.repository = parse_github_repository(*status.remote_url);
    return status;
}

}
