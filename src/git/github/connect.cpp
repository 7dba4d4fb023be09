/*
 * Attaches a project to a GitHub repository, creates a repository and attaches it, or clones one.
 * Attach and create both pass through github_connection_target, which decides whether a folder may
 * receive an origin, and both end in github_attach_remote_sync, run as a blocking job that owns
 * the repository's lock. Creation on GitHub is not undone here: once an address is known, later
 * failures are reported together with it, so that the user can attach by hand. Cloning works on a
 * new folder and takes no repository lock.
 */
#include "git/github/connect.hpp"

#include <chrono>
#include <limits>
#include <sstream>
#include <sys/stat.h>
#include <vector>

#include <fmt/format.h>

#include "base/async_runtime.hpp"
#include "base/utf8.hpp"
#include "git/git_workspace/repository_lock.hpp"
#include "git/github/cli.hpp"
#include "git/github/status.hpp"
#include "git/project_git/git_read.hpp"

namespace tavrin_vazi_lib::github {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Passed as both size limits of run_capped, so no real amount of output reaches them.
constexpr auto unlimited = std::numeric_limits<std::size_t>::max();

// Resolves symbolic links and relative parts, so that two results can be compared as paths; a
// folder that does not exist is an error. The sentence must hold one {} for the reason and is
// wrapped in fmt::runtime because it is not known at compile time.
std::expected<fs::path, std::string> canonical_folder(const std::string& folder, const char* sentence)
{
    // System calls stop at the first NUL, so a folder with one inside would otherwise be opened
    // under its shortened name.
    if (folder.find('\0') != std::string::npos)
        return std::unexpected(fmt::format(fmt::runtime(sentence), "Invalid argument"));
    std::error_code error;
    auto canonical = fs::canonical(fs::path(folder), error);
    if (error)
        return std::unexpected(fmt::format(fmt::runtime(sentence), error.message()));
    return canonical;
}

bool ascii_letter_digit(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Folds A to Z only and does not depend on the locale: "Demo" equals "demo", while bytes outside
// ASCII must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
        if (x != y)
            return false;
    }
    return true;
}

std::string trimmed_text(const std::string& bytes)
{
    // The text is copied within this expression because the string made by lossy_text is gone when
    // it ends.
    return std::string(utf8::trim_white_space(utf8::lossy_text(bytes)));
}

}

std::expected<fs::path, std::string> github_connection_target(const std::string& folder)
{
    auto canonical = canonical_folder(folder, "Could not open the project folder: {}");
    if (!canonical)
        return canonical;
    // In a subfolder Git answers with the enclosing top: for /work/app inside a repository at
    // /work it prints /work, which the comparison below refuses. Without that, the remote would be
    // added to the enclosing repository.
    auto top = project_git::git_stdout(*canonical, { "rev-parse", "--show-toplevel" });
    if (!top)
        return std::unexpected(fmt::format("Open a local Git repository before connecting GitHub. {}", top.error()));
    // Git's answer is resolved in the same way as the folder, so both sides of the comparison have
    // the same form.
    auto top_canonical = canonical_folder(*top, "Could not open the Git repository: {}");
    if (!top_canonical)
        return top_canonical;
    if (*top_canonical != *canonical)
        return std::unexpected(std::string("Open the Git repository root before connecting GitHub. This project folder belongs "
                                           "to an enclosing repository."));
    auto remotes = project_git::git_stdout(*canonical, { "remote" });
    if (!remotes)
        return std::unexpected(remotes.error());
    std::istringstream lines(*remotes);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The whole line must match, so a remote called "origin2" does not count.
        if (line == "origin")
            return std::unexpected(std::string(
                "This project already has an origin remote. Remove or change it in Git before attaching another repository."));
    }
    return *canonical;
}

std::expected<GitHubRepoStatus, std::string> github_attach_remote_sync(const std::string& folder, const std::string& url)
{
    // The URL is judged first, so a bad one is refused before any Git command runs. From here on
    // only the normalised form is used, which has lost its query and fragment.
    auto normalized = normalize_github_remote_url(url);
    if (!normalized)
        return std::unexpected(fmt::format("Enter a GitHub repository URL such as https://{}/owner/repository.git", github_host));
    auto target = github_connection_target(folder);
    if (!target)
        return std::unexpected(target.error());
    // Git itself refuses to add a remote that exists, which covers an origin that appears after
    // the check above.
    auto added = project_git::git_stdout(*target, { "remote", "add", "origin", *normalized });
    if (!added)
        return std::unexpected(added.error());
    return github_repo_status_sync(folder);
}

std::expected<void, std::string> validate_clone_destination(const std::string& path)
{
    if (path.empty() || path.front() != '/')
        return std::unexpected(std::string("Choose an absolute parent folder using the folder picker."));
    if (path.find('\0') != std::string::npos)
        return std::unexpected(std::string("The clone destination is invalid."));
    // lstat looks at the link itself, so a symbolic link to nowhere also counts as existing and is
    // refused.
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0)
        return std::unexpected(std::string(
            "The repository folder already exists in this location. Choose a different parent folder. Nothing was overwritten."));
    // Only ENOENT means the name is free. Other errors, such as a folder that may not be searched,
    // leave the question open and are refused.
    if (errno != ENOENT)
        return std::unexpected(fmt::format("Could not check the clone destination: {}", std::generic_category().message(errno)));
    fs::path destination(path);
    // A path ending in a slash, such as /work/demo/, has an empty file name and is refused here.
    if (!destination.has_parent_path() || destination.parent_path() == destination || !destination.has_filename())
        return std::unexpected(std::string("The clone destination is invalid."));
    std::error_code error;
    // ENOENT above also occurs when the parent is missing, so the parent needs a check of its own.
    if (!fs::is_directory(destination.parent_path(), error))
        return std::unexpected(std::string("The clone destination's parent folder does not exist."));
    return {};
}

std::expected<void, std::string> validate_github_repository_name(const std::string& name)
{
    auto refuse = [] {
        return std::unexpected(std::string("Repository name must be 1\u2013100 characters using only letters, numbers, periods, "
                                           "underscores, or hyphens, and cannot begin with a hyphen."));
    };
    // The size is counted in bytes, which equals characters for a name that passes, since the loop
    // below admits ASCII only. A name of 100 is accepted, one of 101 refused.
    if (name.empty() || name.size() > 100 || name == "..")
        return refuse();
    if (name.size() == 1 && (name == "." || name == "-"))
        return refuse();
    // This is stricter than the name check used when parsing URLs, which lets a leading hyphen
    // through.
    if (name.front() == '-')
        return refuse();
    for (char c : name) {
        if (!ascii_letter_digit(c) && c != '.' && c != '_' && c != '-')
            return refuse();
    }
    return {};
}

// The reason is placed between two sentences with no punctuation added, so it should be a full
// sentence itself.
std::string github_creation_attachment_error(const std::string& address, const std::string& reason)
{
    return fmt::format("GitHub repository created at {}, but it could not be attached to this project. {} Use Attach remote "
                       "with this URL to finish connecting it. No commits were uploaded.",
        address, reason);
}

// Waits for the repository's lock, then hands the attach and the lock together to a blocking job.
// An exception from that job becomes an ordinary error, so the caller has one kind of failure to
// handle.
asio::awaitable<std::expected<GitHubRepoStatus, std::string>> github_attach_remote(std::string cwd, std::string url)
{
    auto holding = git_workspace::hold_repository(cwd);
    auto guard = co_await std::move(holding);
    if (!guard)
        co_return std::unexpected(std::move(guard).error());
    try {
        // The job owns the lock: it is held until the attach ends, even when nobody awaits it.
        auto work = [cwd = std::move(cwd), url = std::move(url), guard = std::move(*guard)]() mutable {
            // Moving the lock into a local releases it when the job returns, after the attach has
            // finished, and not whenever the job object happens to be destroyed. The lambda is
            // mutable because of this move.
            auto held = std::move(guard);
            return github_attach_remote_sync(cwd, url);
        };
        auto pending = run_blocking(std::move(work));
        auto result = co_await std::move(pending);
        co_return result;
    } catch (const std::exception& error) {
        co_return std::unexpected(fmt::format("GitHub remote task failed: {}", error.what()));
    }
}

// The URL and the destination are checked before gh is looked up, so bad input costs no search.
// The normalised URL is what gh receives.
asio::awaitable<std::expected<void, std::string>> github_clone_repository(std::string url, std::string destination)
{
    auto normalized = normalize_github_remote_url(url);
    if (!normalized)
        co_return std::unexpected(std::string("Enter a valid GitHub repository URL."));
    if (auto valid = validate_clone_destination(destination); !valid)
        co_return std::unexpected(std::move(valid).error());
    auto locating = github_cli_path();
    auto gh = co_await std::move(locating);
    if (!gh)
        co_return std::unexpected(std::move(gh).error());

    auto command = github_command(*gh);
    for (auto argument : { std::string("repo"), std::string("clone"), *normalized, destination })
        command.arg(std::move(argument));
    // Detached from any terminal, and its Git may not ask for credentials: a question nobody
    // sees would hold the clone for ever. Its group ends with the application.
    command.group = process::ProcessGroup::Session;
    command.env("GIT_TERMINAL_PROMPT", "0");
    // Anything that reads standard input gets the end of the file at once instead of waiting.
    command.standard_input = process::Stdio::Null;
    // A large repository takes long: no deadline of ours, only the application's end.
    constexpr std::chrono::hours no_deadline(24 * 365 * 10);
    auto running = process::run_capped(std::move(command), no_deadline, unlimited, unlimited);
    auto ran = co_await std::move(running);
    // A run that failed, or whose output could not be read, is reported before the exit status is
    // looked at, because without a result there is no status.
    if (!ran || ran->read_failed) {
        std::string reason = ran ? std::string("the output could not be read") : ran.error().reason;
        co_return std::unexpected(fmt::format("Could not run GitHub CLI: {}", reason));
    }
    // The tool's own error text is preferred; the fixed sentence appears only when that text is
    // empty after trimming.
    if (!ran->status.success()) {
        auto error = trimmed_text(ran->standard_error);
        co_return std::unexpected(error.empty() ? std::string("GitHub repository clone failed.") : error);
    }
    co_return std::expected<void, std::string> {};
}

// Puts everything that can refuse before the creation: name and visibility, the folder, gh, the
// lock, and the folder once more. After that it creates the repository, reads its address from the
// output and attaches it as origin. Keep new checks ahead of the create command, since the
// repository stays on GitHub if a later step fails.
asio::awaitable<std::expected<GitHubRepoStatus, std::string>> github_create_repository(
    std::string cwd, std::string name, std::string visibility)
{
    if (auto valid = validate_github_repository_name(name); !valid)
        co_return std::unexpected(std::move(valid).error());
    if (visibility != "private" && visibility != "public")
        co_return std::unexpected(std::string("Repository visibility must be private or public."));

    std::expected<fs::path, std::string> root;
    try {
        // The inspection runs Git and waits for it, so it goes to a blocking job, with its own
        // copy of cwd.
        auto pending = run_blocking([cwd] { return github_connection_target(cwd); });
        root = co_await std::move(pending);
    } catch (const std::exception& error) {
        co_return std::unexpected(fmt::format("GitHub repository inspection failed: {}", error.what()));
    }
    if (!root)
        co_return std::unexpected(std::move(root).error());

    auto locating = github_cli_path();
    auto gh = co_await std::move(locating);
    if (!gh)
        co_return std::unexpected(std::move(gh).error());

    // The lock is taken on the canonical root, not on the path as the caller wrote it.
    auto holding = git_workspace::hold_repository(root->string());
    auto guard = co_await std::move(holding);
    if (!guard)
        co_return std::unexpected(std::move(guard).error());
    // An origin may have appeared while this command waited for the lock.
    if (auto again = github_connection_target(root->string()); !again)
        co_return std::unexpected(std::move(again).error());

    auto protocol_command = github_command(*gh);
    for (std::string argument : { "config", "get", "git_protocol", "--host" })
        protocol_command.arg(std::move(argument));
    protocol_command.arg(std::string(github_host));
    auto asking = github_status_output(std::move(protocol_command));
    auto protocol = co_await std::move(asking);
    // HTTPS is the fallback: a failed query, a non-zero exit or another value leaves this false.
    // An output of "ssh" with a newline is trimmed to "ssh" and sets it.
    bool ssh = false;
    if (protocol && protocol->status.success()) {
        std::string_view text = protocol->standard_output;
        auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
        while (!text.empty() && blank(text.front()))
            text.remove_prefix(1);
        while (!text.empty() && blank(text.back()))
            text.remove_suffix(1);
        ssh = text == "ssh";
    }

    auto create_command = github_command(*gh);
    create_command.arg("repo");
    create_command.arg("create");
    create_command.arg(visibility == "private" ? "--private" : "--public");
    // Ends the options, so the name that follows is taken as an argument whatever it looks like.
    create_command.arg("--");
    create_command.arg(name);
    create_command.working_directory = *root;
    create_command.standard_input = process::Stdio::Null;
    auto creating = process::run_capped(std::move(create_command), std::chrono::seconds(120), unlimited, unlimited);
    auto created = co_await std::move(creating);
    if (!created) {
        // Passing the 120 seconds does not show whether GitHub finished the creation, so the
        // message asks for a look at the account before a second try.
        if (created.error().kind == process::BoundedRunFailure::DeadlinePassed)
            co_return std::unexpected(std::string("GitHub repository creation timed out. It may have completed on GitHub; check "
                                                  "your account before trying Create again."));
        co_return std::unexpected(fmt::format("Could not run GitHub CLI: {}", created.error().reason));
    }
    if (created->read_failed)
        co_return std::unexpected(std::string("Could not run GitHub CLI: the output could not be read"));

    // The output is searched before the exit status is judged, because a run that failed late may
    // already have printed the address. The assignment in the condition stores each line's result,
    // and the first line that parses ends the loop.
    std::optional<std::string> address;
    std::istringstream lines(utf8::lossy_text(created->standard_output));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if ((address = github_created_remote_url(line)))
            break;
    }
    if (!created->status.success()) {
        auto reason = trimmed_text(created->standard_error);
        if (reason.empty())
            reason = "GitHub repository creation failed.";
        // With an address the repository exists and the user is told how to attach it; without one
        // only the reason is given.
        co_return std::unexpected(address ? github_creation_attachment_error(*address, reason) : reason);
    }
    if (!address)
        co_return std::unexpected(std::string("GitHub reported creation success but did not return a valid repository URL. "
                                              "Check your GitHub account before trying Create again."));
    auto repository = parse_github_repository(*address).value_or("");
    // For "acme/demo" the slash is at 4 and the name starts at 5, "demo". For an empty string find
    // gives npos, npos + 1 wraps to 0, and the empty name fails the comparison below.
    auto created_name = repository.substr(repository.find('/') + 1);
    // Case is ignored, so asking for "Demo" and getting "demo" is a match. Another name is not
    // attached, and the address is reported instead.
    if (!equal_ignoring_ascii_case(created_name, name))
        co_return std::unexpected(github_creation_attachment_error(
            *address, "GitHub returned a different repository name. The local origin was not changed."));
    // With SSH chosen, "acme/demo" becomes the git@ form ending in acme/demo.git; otherwise the
    // HTTPS address is used as it is.
    std::string origin = ssh ? fmt::format("git@{}:{}.git", github_host, repository) : *address;

    try {
        auto work = [root = root->string(), origin, guard = std::move(*guard)]() mutable {
            auto held = std::move(guard);
            // The blocking form is called because the lock is already held; github_attach_remote
            // would ask for the same lock again.
            return github_attach_remote_sync(root, origin);
        };
        auto pending = run_blocking(std::move(work));
        auto attached = co_await std::move(pending);
        if (!attached)
            co_return std::unexpected(github_creation_attachment_error(*address, attached.error()));
        co_return attached;
    } catch (const std::exception& error) {
        co_return std::unexpected(github_creation_attachment_error(*address, error.what()));
    }
}

}
