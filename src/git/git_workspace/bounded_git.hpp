#pragma once

// One Git run with a time limit and a cap on the output kept. Blocking: call it on a
// blocking worker thread, never on the asynchronous runtime.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process/child_process.hpp"

namespace tavrin_vazi_lib::git_workspace {

/// What one bounded run answers.
struct GitRunOutput {
    process::ExitStatus status;
    /// The first `output_cap` bytes of standard output at most, raw.
    std::string stdout;
    /// The first `output_cap` bytes of standard error at most, raw.
    std::string stderr;
    /// Whether either stream produced strictly more than `output_cap` bytes.
    bool truncated = false;
};

/// Whether the run switches off Git's prompts.
enum class DisablePrompts {
    No,
    Yes,
};

/// Whether GIT_ASKPASS is emptied (only together with DisablePrompts::Yes).
enum class ClearAskpass {
    No,
    Yes,
};

/// What one pipe reader hands to the runner, once.
struct GitPipeOutcome {
    /// 0 for standard output, 1 for standard error.
    int stream = 0;
    std::string kept;
    /// Every byte read from the pipe; stops at its largest value.
    std::uint64_t total = 0;
    std::optional<std::string> error;
};

/// Drains the pipe `fd` (which it closes) to its end in chunks of 8 KiB, keeping at most
/// `output_cap` bytes and counting the rest.
GitPipeOutcome read_git_pipe(int stream, int fd, std::size_t output_cap);

class GitProcessScope;

/// Drains one pipe of a scoped Git (which it closes) on a thread of its own and hands the
/// runner its outcome.
using GitPipeReader = std::function<GitPipeOutcome(int stream, int fd)>;

/// What a scoped Git left once it exited and both readers finished.
struct GitScopedExit {
    process::ExitStatus status;
    GitPipeOutcome out;
    GitPipeOutcome err;
};

/// The runner's wait: takes the scope's standard output and error, drains them with
/// `read_out` and `read_err`, and looks for the exit after 1, 2, 4, 8, 16 ms and then every
/// 25 ms. The scope is stopped with "Git operation timed out" when `deadline` passes first,
/// with a reader's error when one reports it, and with "Could not read Git output" when a
/// reader ends without an outcome. A deadline reached while a hook of Git runs names the
/// hook in that sentence; a cancellation of the caller (see `GitCancellation`) stops the
/// scope with "Git operation was cancelled".
/// `time_limit` is the limit the sentence names (by default the time from here to `deadline`).
std::expected<GitScopedExit, std::string> wait_scoped_git(GitProcessScope& scope, const GitPipeReader& read_out,
    const GitPipeReader& read_err, std::chrono::steady_clock::time_point deadline,
    std::optional<std::chrono::steady_clock::duration> time_limit = std::nullopt);

/// The environment every hardened run gets: Git's prompts off, a session of its own (no
/// controlling terminal) and, with ClearAskpass::Yes, GIT_ASKPASS emptied and ssh's askpass
/// never used.
void harden_git_command(process::Command& command, DisablePrompts disable_prompts, ClearAskpass clear_askpass);

/// Runs Git in `folder` with `arguments`, stopping its process group when `time_limit`
/// (counted from the start) passes first. Standard input is the null device, or a pipe fed
/// `standard_input` when given. Reaching `output_cap` does not stop Git; the rest of the
/// stream is read and dropped and the answer is marked truncated.
std::expected<GitRunOutput, std::string> run_bounded_git(const std::filesystem::path& folder,
    const std::vector<std::string>& arguments, std::chrono::nanoseconds time_limit, std::size_t output_cap,
    DisablePrompts disable_prompts, ClearAskpass clear_askpass,
    std::optional<std::string> standard_input = std::nullopt);

/// The same run for a prepared Git command (see `project_git::git_command`) whose
/// environment a caller has adjusted; the standard streams are set here. A run without input
/// reads both streams on the calling thread (one poll, no reader threads); one with input
/// feeds it from a writer thread and reads as `wait_scoped_git` does.
std::expected<GitRunOutput, std::string> run_bounded_git_command(process::Command command,
    std::chrono::nanoseconds time_limit, std::size_t output_cap,
    std::optional<std::string> standard_input = std::nullopt);

/// How long a Git run may take when nothing sets a limit of its own (a commit, a checkout,
/// a reference update: anything that may run a hook): 10 minutes, or what a
/// `ScopedGitRunControl` of this thread says, or, under TAVRIN_TEST_AUTOMATION=1, the
/// milliseconds of TAVRIN_TEST_GIT_TIME_LIMIT_MS.
std::chrono::nanoseconds plain_git_time_limit();

/// A flag the caller of Git runs can raise to stop them: a run that sees it stops its
/// process group (Git gets SIGTERM first, so it removes its own lock files) and answers
/// "Git operation was cancelled". Copies share one flag.
class GitCancellation {
public:
    void cancel() const { m_flag->store(true); }
    bool cancelled() const { return m_flag->load(); }

private:
    std::shared_ptr<std::atomic<bool>> m_flag = std::make_shared<std::atomic<bool>>(false);
};

/// While it lives, the Git runs started on this thread honour `cancellation` and, when
/// given, take `time_limit` in place of the 10 minutes of runs without a limit of their own.
class ScopedGitRunControl {
public:
    explicit ScopedGitRunControl(
        GitCancellation cancellation, std::optional<std::chrono::nanoseconds> time_limit = std::nullopt);
    ~ScopedGitRunControl();
    ScopedGitRunControl(const ScopedGitRunControl&) = delete;
    ScopedGitRunControl& operator=(const ScopedGitRunControl&) = delete;

    /// The control of this thread's Git runs, if any: a helper thread that runs Git for this
    /// one installs a control of its own with the same flag and limit.
    static const ScopedGitRunControl* current();
    const GitCancellation& cancellation() const { return m_cancellation; }
    std::optional<std::chrono::nanoseconds> time_limit() const { return m_time_limit; }

private:
    const ScopedGitRunControl* m_previous;
    GitCancellation m_cancellation;
    std::optional<std::chrono::nanoseconds> m_time_limit;
    friend std::chrono::nanoseconds plain_git_time_limit();
    friend bool git_runs_cancelled();
};

/// Whether the caller of this thread's Git runs has cancelled them.
bool git_runs_cancelled();

/// "Could not open the project folder: …" when a folder's text holds a NUL byte, which no
/// file call could take.
std::expected<void, std::string> refuse_nul_in_folder(const std::filesystem::path& folder);

}
