/*
 * Converts GitHub's JSON answers into repository and pull request records, writes those records as
 * JSON, and resolves a project folder to its Git repository. Most text and flag fields are read
 * leniently, a missing or wrongly typed one becoming empty or false, while a bad state, number or
 * default branch gives an error sentence. `repository_info` supplies the permission and merge
 * methods from which `pull_request_from_json` works out whether a merge is possible.
 * `ensure_pull_request_identity` then compares a parsed record with the branches that were asked
 * for. The folder functions compare canonical paths, so symbolic links do not make equal folders
 * look different.
 */
#include "git/github_pr/records.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "git/github/remote_url.hpp"
#include "git/github_pr/runners.hpp"
#include "git/project_git/git_read.hpp"

namespace tavrin_vazi_lib::github_pr {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Changes only the bytes a to z, so UTF-8 sequences stay intact and the locale has no influence.
// The state comparisons below rely on it, since they test upper-case words only.
std::string upper_ascii(std::string text)
{
    for (char& c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

std::string lower_ascii(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// GitHub treats owner and repository names without regard to case, so "Acme/App" and "acme/app"
// must count as the same repository.
bool same_ignoring_ascii_case(const std::string& a, const std::string& b)
{
    return lower_ascii(a) == lower_ascii(b);
}

// A missing key, a null and a value of another type all give an empty string, so callers cannot
// tell these from a text that really is empty.
std::string string_of(const nlohmann::json& value, const char* key)
{
    if (!value.is_object())
        return {};
    auto found = value.find(key);
    return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool bool_of(const nlohmann::json& value, const char* key)
{
    if (!value.is_object())
        return false;
    auto found = value.find(key);
    return found != value.end() && found->is_boolean() && found->get<bool>();
}

// `contains` is asked before `at`, because `at` throws when a step of the pointer is missing.
bool is_true_at(const nlohmann::json& value, const char* pointer)
{
    auto at = nlohmann::json::json_pointer(pointer);
    return value.contains(at) && value.at(at).is_boolean() && value.at(at).get<bool>();
}

std::string string_at(const nlohmann::json& value, const char* pointer)
{
    auto at = nlohmann::json::json_pointer(pointer);
    return value.is_object() && value.contains(at) && value.at(at).is_string() ? value.at(at).get<std::string>() : std::string();
}

// A leading '-' is refused so that a name cannot be read as a command option, and "." and ".."
// because the name becomes part of the API path in `repository_info`. The length limit is 100
// bytes, which equals characters since only ASCII is allowed.
bool valid_part(const std::string& part)
{
    if (part.empty() || part.size() > 100 || part.front() == '-' || part == "." || part == "..")
        return false;
    for (char c : part) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!allowed)
            return false;
    }
    return true;
}

// The rollup mixes two kinds of element: check runs with "name", "conclusion", "status" and
// "detailsUrl", and commit statuses with "context", "state" and "targetUrl". Both are brought into
// one record, and whatever is missing keeps the placeholder values.
PullRequestCheck check_from_json(const nlohmann::json& element)
{
    PullRequestCheck check { "Unknown check", "UNKNOWN", "" };
    if (!element.is_object())
        return check;
    auto name = element.contains("name") ? element.find("name") : element.find("context");
    if (name != element.end() && name->is_string())
        check.name = name->get<std::string>();
    // The order matters. A finished run with conclusion "failure" and status "completed" must give
    // "FAILURE", not "COMPLETED". A run still going has a blank conclusion, which is skipped, so
    // its status such as "IN_PROGRESS" is used.
    for (const char* key : { "conclusion", "state", "status" }) {
        auto found = element.find(key);
        if (found == element.end() || !found->is_string())
            continue;
        auto text = found->get<std::string>();
        auto first = text.find_first_not_of(" \t\r\n\f\v");
        if (first == std::string::npos)
            continue;
        auto last = text.find_last_not_of(" \t\r\n\f\v");
        check.state = text.substr(first, last - first + 1);
        break;
    }
    // If no key held any text, the state is still "UNKNOWN", which `pull_request_from_json` counts
    // as not passed.
    check.state = upper_ascii(check.state);
    auto url = element.contains("detailsUrl") ? element.find("detailsUrl") : element.find("targetUrl");
    if (url != element.end() && url->is_string())
        check.url = url->get<std::string>();
    return check;
}

bool known_state(const std::string& state)
{
    return state == "OPEN" || state == "CLOSED" || state == "MERGED";
}

}

nlohmann::ordered_json to_json(const PullRequestCheck& check)
{
    nlohmann::ordered_json json;
    json["name"] = check.name;
    json["state"] = check.state;
    json["url"] = check.url;
    return json;
}

// `ordered_json` keeps the keys in the order they are assigned here. `head_owner_login` is not
// written out; it serves the comparison in `ensure_pull_request_identity`.
nlohmann::ordered_json to_json(const PullRequest& pull)
{
    nlohmann::ordered_json json;
    json["repository"] = pull.repository;
    json["number"] = pull.number;
    json["url"] = pull.url;
    json["title"] = pull.title;
    json["body"] = pull.body;
    json["state"] = pull.state;
    json["isDraft"] = pull.is_draft;
    json["headRefName"] = pull.head_ref_name;
    json["baseRefName"] = pull.base_ref_name;
    json["headOid"] = pull.head_oid;
    json["mergeable"] = pull.mergeable;
    json["mergeStateStatus"] = pull.merge_state_status;
    json["reviewDecision"] = pull.review_decision;
    // Assigned before the loop so that a pull request without checks gives an empty array instead
    // of null.
    json["checks"] = nlohmann::ordered_json::array();
    for (const auto& check : pull.checks)
        json["checks"].push_back(to_json(check));
    json["updatedAt"] = pull.updated_at;
    json["canMerge"] = pull.can_merge;
    json["viewerCanMerge"] = pull.viewer_can_merge;
    json["autoMergeAllowed"] = pull.auto_merge_allowed;
    json["mergeMethods"] = pull.merge_methods;
    return json;
}

nlohmann::ordered_json to_json(const PullRequestSummary& summary)
{
    nlohmann::ordered_json json;
    json["repository"] = summary.repository;
    json["number"] = summary.number;
    json["url"] = summary.url;
    json["title"] = summary.title;
    json["state"] = summary.state;
    json["isDraft"] = summary.is_draft;
    json["headRefName"] = summary.head_ref_name;
    json["baseRefName"] = summary.base_ref_name;
    json["updatedAt"] = summary.updated_at;
    // An absent author is written as null, so the key is present in every row.
    json["authorLogin"] = summary.author_login ? nlohmann::ordered_json(*summary.author_login) : nlohmann::ordered_json(nullptr);
    return json;
}

// Requires exactly one slash with a valid part on each side: "acme/app" passes, while "acme",
// "/app" and "acme/app/x" are refused.
std::expected<void, std::string> validate_repository(const std::string& name)
{
    auto slash = name.find('/');
    if (slash == std::string::npos || name.find('/', slash + 1) != std::string::npos || !valid_part(name.substr(0, slash))
        || !valid_part(name.substr(slash + 1)))
        return std::unexpected(std::string("GitHub repository must be an owner/repository name."));
    return {};
}

// Returns the canonical top folder of the repository around `folder`, which may be a subfolder of
// it.
std::expected<fs::path, std::string> selected_repository(const std::string& folder)
{
    std::error_code error;
    // The system reads a path only up to its first null byte, so "a\0b" would otherwise open "a".
    if (folder.find('\0') != std::string::npos)
        return std::unexpected(std::string("Could not open the project folder: Invalid argument"));
    auto canonical = fs::canonical(fs::path(folder), error);
    if (error)
        return std::unexpected(fmt::format("Could not open the project folder: {}", error.message()));
    auto top = project_git::git_stdout(canonical, { "rev-parse", "--show-toplevel" });
    if (!top || top->empty())
        return std::unexpected(std::string("The selected folder is not a Git repository."));
    // Git's answer is made canonical as well, so callers can compare it with other canonical paths
    // by `==`.
    auto top_canonical = fs::canonical(fs::path(*top), error);
    if (error)
        return std::unexpected(fmt::format("Could not open the Git repository: {}", error.message()));
    return top_canonical;
}

std::expected<fs::path, std::string> selected_mutation_repository(const std::string& folder)
{
    auto top = selected_repository(folder);
    if (!top)
        return top;
    std::error_code error;
    auto canonical = fs::canonical(fs::path(folder), error);
    if (error)
        return std::unexpected(fmt::format("Could not open the project folder: {}", error.message()));
    // A subfolder such as "/work/app/src" has "/work/app" as its top and is refused, so a change
    // never reaches a repository larger than the opened project.
    if (canonical != *top)
        return std::unexpected(std::string("Open the Git repository root before creating a branch or pull request. This project "
                                           "folder belongs to an enclosing repository."));
    return top;
}

// Gives the top folder together with a key, the canonical shared Git folder. Linked worktrees of
// one repository have the same shared folder and so the same key, although their top folders
// differ. An empty key is a valid result that callers must handle.
std::expected<MutationRepository, std::string> selected_mutation_repository_and_key(const std::string& folder)
{
    std::error_code error;
    // A folder with a null byte skips the short way, and `selected_repository` then gives the
    // error for it.
    if (folder.find('\0') == std::string::npos) {
        auto canonical = fs::canonical(fs::path(folder), error);
        // The top folder and the shared Git folder in one run. Anything out of the ordinary (no
        // repository, a line break or edge spaces in a name) takes the long way, which says what
        // went wrong in its own words.
        std::expected<project_git::GitPlainOutput, std::string> ran = std::unexpected(std::string());
        // `ran` starts as an error, so when the folder could not be resolved Git is not run here
        // and the code falls through to the long way.
        if (!error)
            ran = project_git::run_git(canonical, { "rev-parse", "--show-toplevel", "--git-common-dir" });
        if (ran && ran->status.success() && ran->stdout.ends_with('\n')) {
            auto lines = project_git::non_empty_lines(ran->stdout);
            // Line breaks are counted in the raw output as well as the lines. A top folder named
            // "a\nb" gives three breaks instead of two, and its pieces must not be taken for the
            // two paths.
            bool plain = lines.size() == 2 && std::count(ran->stdout.begin(), ran->stdout.end(), '\n') == 2;
            for (const auto& line : lines)
                plain = plain && line == utf8::trim_white_space(line) && line.find('\r') == std::string::npos;
            if (plain) {
                auto top = fs::canonical(fs::path(lines[0]), error);
                if (error)
                    return std::unexpected(fmt::format("Could not open the Git repository: {}", error.message()));
                if (canonical != top)
                    return std::unexpected(std::string("Open the Git repository root before creating a branch or pull request. This project "
                                                       "folder belongs to an enclosing repository."));
                // Git may print the shared folder relative to the folder it ran in, so ".git" for
                // "/work/app" becomes "/work/app/.git". In a linked worktree the path is normally
                // absolute already and is used as it stands.
                fs::path common = lines[1].starts_with('/') ? fs::path(lines[1]) : canonical / lines[1];
                auto key = fs::canonical(common, error);
                // Failing to resolve the shared folder costs only the key; the repository is still
                // returned.
                return MutationRepository { std::move(top), error ? std::nullopt : std::optional<fs::path>(std::move(key)) };
            }
        }
    }
    auto top = selected_mutation_repository(folder);
    if (!top)
        return std::unexpected(std::move(top).error());
    return MutationRepository { std::move(*top), std::nullopt };
}

// Ties a list request to the folder's present origin: if the remote was switched since the caller
// learned `repository`, the list is refused rather than shown for another project.
std::expected<fs::path, std::string> project_for_pr_list(const std::string& folder, const std::string& repository)
{
    auto top = selected_repository(folder);
    if (!top)
        return top;
    auto url = github::github_remote_url(*top, "origin");
    // No origin and an origin that is not a GitHub URL both end up as an empty `parsed` and share
    // one sentence.
    auto parsed = url ? github::parse_github_repository(*url) : std::nullopt;
    if (!parsed)
        return std::unexpected(std::string("Connect this project to a GitHub repository before listing pull requests."));
    if (!same_ignoring_ascii_case(*parsed, repository))
        return std::unexpected(std::string("This project's GitHub repository changed. Refresh before listing pull requests."));
    return top;
}

std::expected<RepositoryInfo, std::string> repository_info_from_json(const nlohmann::json& value)
{
    auto branch = string_of(value, "default_branch");
    if (branch.empty())
        return std::unexpected(std::string("GitHub did not report a default branch."));
    RepositoryInfo info;
    info.default_branch = branch;
    // GitHub sets the weaker flags along with the stronger ones, so an admin also has "push" and
    // "pull". Testing from the strongest down gives the highest role; the reverse order would
    // report such an admin as "read".
    if (is_true_at(value, "/permissions/admin"))
        info.permission = "admin";
    else if (is_true_at(value, "/permissions/maintain"))
        info.permission = "maintain";
    else if (is_true_at(value, "/permissions/push"))
        info.permission = "write";
    else if (is_true_at(value, "/permissions/triage"))
        info.permission = "triage";
    else if (is_true_at(value, "/permissions/pull"))
        info.permission = "read";
    else
        info.permission = "none";
    // The order squash, merge, rebase is the same in `merge_methods_from_view`, so the list looks
    // alike whichever answer it came from.
    if (bool_of(value, "allow_squash_merge"))
        info.merge_methods.emplace_back("squash");
    if (bool_of(value, "allow_merge_commit"))
        info.merge_methods.emplace_back("merge");
    if (bool_of(value, "allow_rebase_merge"))
        info.merge_methods.emplace_back("rebase");
    info.allow_auto_merge = bool_of(value, "allow_auto_merge");
    return info;
}

// Absent and false mean different things. An answer with "allow_squash_merge" set to false does
// report its settings and gives false here; only when all three keys are absent is the repository
// view needed.
bool merge_methods_withheld(const nlohmann::json& value)
{
    return value.is_object() && !value.contains("allow_squash_merge") && !value.contains("allow_merge_commit")
        && !value.contains("allow_rebase_merge");
}

std::vector<std::string> merge_methods_from_view(const nlohmann::json& value)
{
    std::vector<std::string> methods;
    if (bool_of(value, "squashMergeAllowed"))
        methods.emplace_back("squash");
    if (bool_of(value, "mergeCommitAllowed"))
        methods.emplace_back("merge");
    if (bool_of(value, "rebaseMergeAllowed"))
        methods.emplace_back("rebase");
    return methods;
}

// Needs the `RepositoryInfo` of the same repository, because permission, merge methods and
// auto-merge come from there and not from `value`. An unknown state or a missing number fails the
// whole record.
std::expected<PullRequest, std::string> pull_request_from_json(
    const std::string& repository, const nlohmann::json& value, const RepositoryInfo& info)
{
    PullRequest pull;
    if (value.is_object() && !value.empty()) {
        pull.state = upper_ascii(string_of(value, "state"));
        auto merged = value.find("mergedAt");
        // A merge time outranks the reported state: "CLOSED" with a non-null "mergedAt" becomes
        // "MERGED".
        if (merged != value.end() && !merged->is_null())
            pull.state = "MERGED";
    }
    if (!known_state(pull.state))
        return std::unexpected(std::string("GitHub returned an unknown pull request state."));
    auto rollup = value.find("statusCheckRollup");
    if (rollup != value.end() && rollup->is_array()) {
        for (const auto& element : *rollup)
            pull.checks.push_back(check_from_json(element));
    }
    // The names are those `repository_info_from_json` assigns. "triage", "read" and "none" do not
    // allow merging.
    pull.viewer_can_merge = info.permission == "admin" || info.permission == "maintain" || info.permission == "write";
    pull.mergeable = upper_ascii(string_of(value, "mergeable"));
    pull.merge_state_status = upper_ascii(string_of(value, "mergeStateStatus"));
    pull.review_decision = upper_ascii(string_of(value, "reviewDecision"));
    auto draft = value.find("isDraft");
    bool draft_blocks = draft != value.end() && draft->is_boolean() && draft->get<bool>();
    // One check outside the three accepted states is enough to block, including "PENDING" and
    // "UNKNOWN". A pull request without checks passes.
    bool checks_pass = true;
    for (const auto& check : pull.checks) {
        if (check.state != "SUCCESS" && check.state != "NEUTRAL" && check.state != "SKIPPED")
            checks_pass = false;
    }
    // Every condition must hold, and an unfamiliar or empty merge state counts against merging. An
    // empty review decision does not, since GitHub reports none where no review is required. So
    // "OPEN", "MERGEABLE", "CLEAN" with passing checks can merge for a writer, but with "BEHIND"
    // in place of "CLEAN" it cannot.
    pull.can_merge = pull.state == "OPEN" && !draft_blocks && pull.viewer_can_merge && pull.mergeable == "MERGEABLE"
        && !info.merge_methods.empty() && checks_pass
        && (pull.merge_state_status == "CLEAN" || pull.merge_state_status == "HAS_HOOKS")
        && pull.review_decision != "REVIEW_REQUIRED" && pull.review_decision != "CHANGES_REQUESTED";
    pull.repository = repository;
    auto number = value.find("number");
    // Accepts signed and unsigned integers but no negative ones, so the conversion to
    // `std::uint64_t` below cannot wrap. Text such as "12" in quotes is refused.
    if (number == value.end() || !(number->is_number_unsigned() || (number->is_number_integer() && number->get<std::int64_t>() >= 0)))
        return std::unexpected(std::string("GitHub did not report a pull request number."));
    pull.number = number->get<std::uint64_t>();
    pull.url = string_of(value, "url");
    pull.title = string_of(value, "title");
    pull.body = string_of(value, "body");
    pull.head_ref_name = string_of(value, "headRefName");
    pull.base_ref_name = string_of(value, "baseRefName");
    pull.updated_at = string_of(value, "updatedAt");
    pull.head_oid = string_of(value, "headRefOid");
    // GitHub can report no head owner, for example after a fork was deleted. The login is then
    // empty and does not match a named owner in `ensure_pull_request_identity`.
    pull.head_owner_login = string_at(value, "/headRepositoryOwner/login");
    pull.is_draft = bool_of(value, "isDraft");
    pull.merge_methods = info.merge_methods;
    pull.auto_merge_allowed = info.allow_auto_merge;
    return pull;
}

// All or nothing: one invalid row gives an error instead of a shortened list, so a caller cannot
// mistake a partial answer for a complete one.
std::expected<std::vector<PullRequestSummary>, std::string> pr_summaries_from_json(
    const std::string& repository, const nlohmann::json& value, std::uint64_t limit)
{
    if (!value.is_array())
        return std::unexpected(std::string("GitHub returned an invalid pull request list."));
    if (value.size() > limit)
        return std::unexpected(std::string("GitHub returned more pull requests than requested."));
    std::vector<PullRequestSummary> summaries;
    for (const auto& element : value) {
        auto number = element.is_object() ? element.find("number") : element.end();
        // Stricter than `pull_request_from_json`: zero is refused too. The signed and unsigned
        // cases are read apart so that a negative value is not compared after conversion to
        // unsigned.
        bool valid_number = element.is_object() && number != element.end()
            && ((number->is_number_unsigned() && number->get<std::uint64_t>() >= 1)
                || (number->is_number_integer() && !number->is_number_unsigned() && number->get<std::int64_t>() >= 1));
        if (!valid_number)
            return std::unexpected(std::string("GitHub did not report a valid pull request number."));
        PullRequestSummary summary;
        summary.number = number->get<std::uint64_t>();
        summary.url = string_of(element, "url");
        // The whole URL must match, not just its beginning: for "acme/app" and number 7 it has to
        // end in "/acme/app/pull/7". Case is ignored because GitHub may spell the names
        // differently from the request.
        auto expected = fmt::format("https://{}/{}/pull/{}", github::github_host, repository, summary.number);
        if (!same_ignoring_ascii_case(summary.url, expected))
            return std::unexpected(std::string("GitHub returned a pull request outside the requested repository."));
        summary.state = upper_ascii(string_of(element, "state"));
        if (!known_state(summary.state))
            return std::unexpected(std::string("GitHub returned an unknown pull request state."));
        summary.title = string_of(element, "title");
        summary.head_ref_name = string_of(element, "headRefName");
        summary.base_ref_name = string_of(element, "baseRefName");
        summary.updated_at = string_of(element, "updatedAt");
        summary.is_draft = bool_of(element, "isDraft");
        auto author = nlohmann::json::json_pointer("/author/login");
        // A null or missing author leaves the login unset, which `to_json` writes as null.
        if (element.contains(author) && element.at(author).is_string())
            summary.author_login = element.at(author).get<std::string>();
        summary.repository = repository;
        summaries.push_back(std::move(summary));
    }
    return summaries;
}

// The owner is compared without regard to case, branch names exactly, because Git branch names
// differ by case. The owner has to be compared because a fork can have a branch of the same name.
std::expected<void, std::string> ensure_pull_request_identity(const PullRequest& pull, const std::string& repository,
    const std::string& source_branch, const std::string& target_branch, const std::optional<std::string>& expected_head)
{
    auto owner = repository.substr(0, repository.find('/'));
    if (!same_ignoring_ascii_case(pull.head_owner_login, owner) || pull.head_ref_name != source_branch
        || pull.base_ref_name != target_branch)
        return std::unexpected(
            std::string("GitHub returned a pull request for a different source or target. Refresh before retrying."));
    // The commit is compared only when the caller expects one, so a search that does not know it
    // passes `std::nullopt`.
    if (expected_head && pull.head_oid != *expected_head)
        return std::unexpected(std::string("The remote pull request head changed while the branch was being published. Refresh "
                                           "and review the remote commit before retrying."));
    return {};
}

// Takes one `gh` run, or two when the first answer leaves out the merge settings.
asio::awaitable<std::expected<RepositoryInfo, std::string>> repository_info(fs::path gh, std::string repository)
{
    if (auto valid = validate_repository(repository); !valid)
        co_return std::unexpected(std::move(valid).error());
    auto asking = run_github_json(gh, { "api", "--method", "GET", "--", fmt::format("repos/{}", repository) });
    auto answer = co_await std::move(asking);
    if (!answer)
        co_return std::unexpected(std::move(answer).error());
    auto info = repository_info_from_json(*answer);
    if (!info)
        co_return info;
    // GitHub leaves the merge settings out of this answer for accounts without admin rights;
    // the repository view still reports them, so a writer can merge.
    if (merge_methods_withheld(*answer)) {
        auto viewing = run_github_json(gh, { "repo", "view", repository, "--json", "squashMergeAllowed,mergeCommitAllowed,rebaseMergeAllowed" });
        auto view = co_await std::move(viewing);
        // A failed second run fails the whole call. Going on with no merge methods would make
        // `can_merge` false for every pull request, as if merging were switched off.
        if (!view)
            co_return std::unexpected(std::move(view).error());
        // Only the methods are replaced; default branch, permission and auto-merge stay as the
        // first answer gave them.
        info->merge_methods = merge_methods_from_view(*view);
    }
    co_return info;
}

}
