/*
 * Makes a project folder a Git repository when no repository holds it yet and no unrecognised Git
 * metadata lies between it and the root. The entry point resolves the folder, probes it, claims it
 * with an empty `.git`, probes the parent, and only then runs `git init` and checks the result.
 * That order keeps a new repository from being nested in another. The Git runs share one deadline.
 * True means this call initialised the folder, false that it left it as it was.
 */
#include "git/project_git/auto_initialize.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file_handle.hpp"
#include "base/utf8.hpp"
#include "git/project_git/git_command.hpp"
#include "git/project_git/git_read.hpp"
#include "git/project_git/workspace_git.hpp"

namespace tavrin_vazi_lib::project_git {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One budget for all the Git runs of a call together: when the first probe takes 2 seconds, the
// parent probe, `git init` and the final check have at most 3 between them.
constexpr std::chrono::seconds shared_time { 5 };
constexpr const char* unreadable_metadata = "Existing Git metadata could not be read. Automatic initialization was "
                                            "skipped; inspect the repository before initializing it manually.";
constexpr const char* requires_folder = "Automatic Git initialization requires a project folder";

/// Whether `inner` is `outer` or lies below it, component by component.
bool lies_in(const fs::path& inner, const fs::path& outer)
{
    // Whole components are compared, so `/a/bc` does not count as inside `/a/b`, as it would with
    // a text prefix.
    auto inner_part = inner.begin();
    for (const auto& part : outer) {
        if (inner_part == inner.end() || *inner_part != part)
            return false;
        ++inner_part;
    }
    return true;
}

/// Whether an entry named `name` exists in `folder` (a symbolic link counts as itself).
std::expected<bool, std::string> entry_exists(const fs::path& folder, const char* name)
{
    struct stat info {};
    if (::lstat((folder / name).c_str(), &info) == 0)
        return true;
    // Only ENOENT proves absence. After another error, such as EACCES, metadata may well be there,
    // so the caller gets an error instead of "absent".
    if (errno == ENOENT)
        return false;
    return std::unexpected(fmt::format("Could not inspect the project's Git metadata: {}", system_error_text(errno)));
}

/// Whether `path` is a folder (not a link to one) with nothing in it: what an initialisation
/// that died between claiming a folder and running Git leaves behind.
bool is_empty_folder(const fs::path& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    std::error_code error;
    // On failure this constructor also yields the end iterator, so without the test of `error` an
    // unreadable folder would pass for an empty one.
    fs::directory_iterator entries(path, error);
    return !error && entries == fs::directory_iterator();
}

/// Looks for Git metadata that Git itself did not recognise, from `folder` up to the root:
/// nothing when there is none, else the sentence to answer.
std::expected<std::optional<std::string>, std::string> unreadable_metadata_above(const fs::path& folder)
{
    fs::path current = folder;
    for (;;) {
        auto dot_git = entry_exists(current, ".git");
        if (!dot_git)
            return std::unexpected(dot_git.error());
        if (*dot_git && is_empty_folder(current / ".git"))
            return fmt::format("An empty Git metadata folder at {} blocks automatic initialization; an earlier "
                               "initialization was probably interrupted. Remove that empty folder, then try again.",
                utf8::lossy_text((current / ".git").native()));
        if (*dot_git)
            return std::optional<std::string>(unreadable_metadata);
        // A bare repository keeps these entries directly in its folder, without a `.git`. All
        // three must exist, so a project that merely has a folder named `refs` does not count.
        bool bare = true;
        for (const char* name : { "HEAD", "objects", "refs" }) {
            auto present = entry_exists(current, name);
            if (!present)
                return std::unexpected(present.error());
            if (!*present) {
                bare = false;
                break;
            }
        }
        if (bare)
            return std::optional<std::string>(unreadable_metadata);
        // The root is its own parent, so the loop would not end without this stop. From `/home/u`
        // it inspects `/home/u`, `/home` and then `/` itself.
        if (!current.has_relative_path())
            return std::optional<std::string> {};
        current = current.parent_path();
    }
}

}

// Runs one Git command with the time left until `deadline`. A failed exit still comes back as
// output for the caller to judge; an error means the run was refused, did not complete or had its
// output cut.
std::expected<git_workspace::GitRunOutput, std::string> run_auto_init_git(const fs::path& folder,
    const std::vector<std::string>& arguments, Clock::time_point deadline)
{
    auto now = Clock::now();
    if (now >= deadline)
        return std::unexpected("Automatic Git initialization timed out");
    if (auto refused = git_workspace::refuse_nul_in_folder(folder); !refused)
        return std::unexpected(refused.error());
    auto command = git_command(folder);
    for (const auto& argument : arguments)
        command.arg(argument);
    // The C locale keeps Git's messages untranslated, because the probe compares one word for
    // word. Crossing file systems lets Git find a repository above a mount point.
    command.env("LC_ALL", "C").env("LANG", "C").env("GIT_DISCOVERY_ACROSS_FILESYSTEM", "1");
    // A ceiling would end Git's upward search early and hide a parent repository; the other
    // variables would bring the calling process's object folders and settings into these runs.
    for (const char* name : { "GIT_CEILING_DIRECTORIES", "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
             "GIT_CONFIG", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT" })
        command.env_remove(name);
    command.env("GIT_TERMINAL_PROMPT", "0").env("GCM_INTERACTIVE", "Never").env("GIT_ASKPASS", "");
    auto output = git_workspace::run_bounded_git_command(std::move(command), deadline - now, auto_init_output_cap);
    if (!output)
        return std::unexpected(output.error());
    // The missing part may be what a caller tests, so cut output is an error even after a
    // successful exit.
    if (output->truncated)
        return std::unexpected("Git output exceeded its byte limit; repository state is unknown");
    return output;
}

// Answers false only when Git reports no repository and the search by hand finds no metadata
// either. Whatever stays unclear is an error, since a wrong false would lead to `git init`.
std::expected<bool, std::string> auto_init_repository_probe(const fs::path& folder, Clock::time_point deadline)
{
    auto output = run_auto_init_git(folder, { "rev-parse", "--absolute-git-dir" }, deadline);
    if (!output)
        return std::unexpected(output.error());
    if (output->status.success() && !output->stdout.empty())
        return true;
    auto error = trimmed_git_text(output->stderr);
    // Git exits with 128 for many fatal errors, so the code alone does not show that there is no
    // repository; the message must match too.
    if (output->status == process::ExitStatus { process::ExitStatus::Kind::Exited, 128 } && output->stdout.empty()
        && error == "fatal: not a git repository (or any of the parent directories): .git") {
        // Git gives this same answer when a `.git` folder exists but lacks, say, its HEAD, so the
        // folders are searched again by hand.
        auto unreadable = unreadable_metadata_above(folder);
        if (!unreadable)
            return std::unexpected(unreadable.error());
        if (*unreadable)
            return std::unexpected(std::move(**unreadable));
        return false;
    }
    if (error.empty())
        return std::unexpected("Could not determine whether this folder belongs to a Git repository");
    return std::unexpected(fmt::format("Could not inspect the project's Git repository: {}", error));
}

std::expected<bool, std::string> auto_initialize_workspace_git_sync(
    const std::string& folder, const fs::path& normal_chat_workspace)
{
    if (utf8::trim_white_space(folder).empty())
        return std::unexpected(requires_folder);
    if (auto refused = git_workspace::refuse_nul_in_folder(folder); !refused)
        return std::unexpected(refused.error());
    std::error_code error;
    // Links are resolved first, since both the comparison with the workspace and the step to the
    // parent go by path. A link `/home/u/p` to `/srv/p` has to be probed from `/srv`.
    auto project = fs::canonical(fs::path(folder), error);
    if (error)
        return std::unexpected(fmt::format("Could not open the project folder: {}", error.message()));
    if (!fs::is_directory(project, error) || !project.has_relative_path())
        return std::unexpected(requires_folder);

    if (auto refused = git_workspace::refuse_nul_in_folder(normal_chat_workspace); !refused)
        return std::unexpected(refused.error());
    auto workspace = fs::canonical(normal_chat_workspace, error);
    // A workspace that does not exist cannot hold the project, so that error is passed over and
    // the comparison below is skipped. Other errors leave the question open and end the call.
    if (error && error != std::errc::no_such_file_or_directory)
        return std::unexpected(fmt::format("Could not identify the normal chat workspace: {}", error.message()));
    if (!error && lies_in(project, workspace))
        return false;

    // An empty ".git" here is a claim an earlier call made and never released (it died
    // before running Git): it holds nothing, so it is taken back and the claim made afresh.
    if (is_empty_folder(project / ".git"))
        (void)::rmdir((project / ".git").c_str());

    auto deadline = Clock::now() + shared_time;
    auto belongs = auto_init_repository_probe(project, deadline);
    if (!belongs)
        return std::unexpected(belongs.error());
    if (*belongs)
        return false;
    if (auto refused = refuse_broad_folder(project); !refused)
        return std::unexpected(refused.error());

    // Creating the metadata folder, never its parents, is what claims the project folder: a
    // concurrent creator makes this call step back.
    auto reserved = project / ".git";
    // `mkdir` tests for the name and creates it in one step. EEXIST covers a `.git` file or link
    // as well as a folder.
    if (::mkdir(reserved.c_str(), 0777) != 0) {
        if (errno == EEXIST)
            return false;
        return std::unexpected(fmt::format("Could not create the Git metadata folder: {}", system_error_text(errno)));
    }

    // A repository may have appeared above since the first probe. The search starts at the parent
    // because the empty `.git` just made would itself be reported as blocking.
    auto parent = auto_init_repository_probe(project.parent_path(), deadline);
    if (!parent || *parent) {
        // `rmdir` removes only an empty folder, so anything put there in the meantime is kept. The
        // claim is given back before the probe's own error is returned.
        if (::rmdir(reserved.c_str()) != 0)
            return std::unexpected(fmt::format("Git initialization was skipped because a parent repository changed. "
                                               "The reserved metadata folder was preserved: {}",
                system_error_text(errno)));
        if (!parent)
            return std::unexpected(parent.error());
        return false;
    }

    // Git fills the empty `.git` already there, and the empty `--template=` keeps template files
    // such as sample hooks out. After a failure `.git` stays; a later call takes it back only if
    // it is still empty.
    auto created = run_auto_init_git(project, { "init", "--quiet", "--no-bare", "--template=", "." }, deadline);
    if (!created)
        return std::unexpected(created.error());
    if (!created->status.success())
        return std::unexpected(fmt::format("Could not initialize Git: {}", trimmed_git_text(created->stderr)));

    // The answer is true only once Git finds a repository from here. This run draws on the same
    // deadline, so it can time out although `git init` succeeded.
    auto located = run_auto_init_git(project, { "rev-parse", "--absolute-git-dir" }, deadline);
    if (!located)
        return std::unexpected(located.error());
    if (located->status.success() && !located->stdout.empty())
        return true;
    return std::unexpected("Git initialization completed, but the repository could not be located");
}

}
