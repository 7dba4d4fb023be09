/*
 * Removes a local branch and its configuration by running Git under one shared deadline, and
 * reports failures as text in std::expected. The deletion first looks for other uses of the
 * branch, then, unless forced, tests that the tip is merged, and then deletes the reference. After
 * that, a second Git process keeps the name locked while the configuration section is removed. Two
 * detached threads read that process's pipes and pass results through a mutex-guarded Shared
 * object, which the exchanges wait on. An exchange must take its reply before the next command is
 * sent, and finish comes last; a step that fails goes through fail, which stops Git.
 */
#include "git/project_git/worktree_branch_cleanup.hpp"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file_handle.hpp"
#include "base/utf8.hpp"
#include "git/git_workspace/git_process_scope.hpp"
#include "git/project_git/git_command.hpp"
#include "git/project_git/git_read.hpp"

namespace tavrin_vazi_lib::project_git {

namespace {

using Clock = std::chrono::steady_clock;

// Ample for the one line such a marker holds, so anything larger is refused rather than read.
constexpr std::size_t operation_file_limit = 4096;
// Counted per line without its newline, so a long exchange of short replies never reaches it.
constexpr std::size_t reply_line_limit = 524288;

/// The contents of one small rebase or bisect marker, or nothing when it does not exist.
std::expected<std::optional<std::string>, std::string> read_operation_file(const std::filesystem::path& path)
{
    // O_NOFOLLOW makes a symbolic link at the final name fail to open, and O_NONBLOCK keeps a
    // named pipe from blocking the open until a writer appears. The regular-file check below then
    // rejects the pipe.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Absence is the normal case, meaning no such operation is running. Other failures stay
        // errors, so an unreadable marker is not mistaken for a missing one.
        if (errno == ENOENT)
            return std::optional<std::string> {};
        return std::unexpected(system_error_text(errno));
    }
    FileHandle file(fd);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return std::unexpected(system_error_text(errno));
    // Checked on the open descriptor rather than the path, so the answer concerns the same file
    // that is read below.
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > operation_file_limit)
        return std::unexpected("Git operation identity is not a small regular file");
    std::string contents;
    // One byte more than the limit, so a single read can show that a file is too large: 4096 bytes
    // pass, 4097 do not.
    char buffer[operation_file_limit + 1];
    for (;;) {
        ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(system_error_text(errno));
        if (got == 0)
            break;
        contents.append(buffer, static_cast<std::size_t>(got));
        // The size from fstat can be out of date if the file grows while it is read, so the limit
        // is enforced on the bytes actually received.
        if (contents.size() > operation_file_limit)
            return std::unexpected("Git operation identity exceeded its size limit");
    }
    if (!utf8::is_valid(contents))
        return std::unexpected("Git operation identity is not UTF-8");
    return std::optional<std::string>(std::move(contents));
}

/// Writes all of `bytes`; a reader that went away gives EPIPE here rather than a signal.
std::expected<void, std::string> write_without_pipe_signal(int fd, std::string_view bytes)
{
    // A write to a pipe without a reader raises SIGPIPE, whose default action ends the whole
    // process. Blocking it in this thread alone leaves other threads' masks untouched, and the
    // saved mask is restored on both outcomes.
    sigset_t pipe_signal;
    sigset_t previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    auto written = write_all(fd, bytes.data(), bytes.size());
    if (!written) {
        // Take the signal that the failed write left pending before unblocking it.
        timespec no_wait {};
        // The zero timeout makes this a poll: it returns at once with an error when no SIGPIPE is
        // pending, which ends the loop.
        while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) == SIGPIPE) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written;
}

}

// State common to the owner and both reader threads. Each thread holds its own shared_ptr, because
// the threads are detached and may outlive the ReferenceCleanupProcess. The mutex guards every
// other field except the condition variable.
struct ReferenceCleanupProcess::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    /// Reply lines not yet taken.
    std::deque<std::string> items;
    // The first failure of the output reader. Failures on the error pipe are not recorded here.
    std::optional<std::string> error;
    // Set on end of file and on failure alike, so a waiting exchange wakes instead of sitting
    // until its deadline.
    bool output_ended = false;
    // Counts both readers; finish waits for it to reach zero.
    int readers_running = 0;
};

namespace {

using Shared = ReferenceCleanupProcess::Shared;

// The last act of a reader, or of start_thread when no thread could be created. It must balance
// the increment in start_thread exactly once, or finish would wait until its deadline.
void reader_done(const std::shared_ptr<Shared>& shared, bool output_reader, std::optional<std::string> error = {})
{
    {
        std::lock_guard lock(shared->mutex);
        if (output_reader) {
            if (error && !shared->error)
                shared->error = std::move(error);
            shared->output_ended = true;
        }
        --shared->readers_running;
    }
    shared->changed.notify_all();
}

/// Turns Git's output into reply lines for the exchange.
void read_reference_transaction(const std::shared_ptr<Shared>& shared, int fd)
{
    // Takes ownership of the descriptor, so each return below closes it.
    FileHandle pipe(fd);
    std::string line;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(pipe.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return reader_done(shared, true, fmt::format("Could not read reference transaction: {}", system_error_text(errno)));
        // Bytes after the last newline are dropped here; only complete lines count as replies.
        if (got == 0)
            return reader_done(shared, true);
        for (ssize_t index = 0; index < got; ++index) {
            if (buffer[index] != '\n') {
                line += buffer[index];
                // Bounds memory when Git, or a hook it runs, prints without ever ending the line.
                if (line.size() > reply_line_limit)
                    return reader_done(shared, true, "Git reference transaction produced too much output");
                continue;
            }
            {
                std::lock_guard lock(shared->mutex);
                // Lossy conversion keeps a reply with invalid UTF-8 in the queue, where it fails
                // the comparison in exchange instead of vanishing.
                shared->items.emplace_back(utf8::lossy_text(line));
            }
            shared->changed.notify_all();
            line.clear();
        }
    }
}

// Hands the descriptor to a detached reader. If the thread cannot be created, the descriptor is
// closed and the reader is marked done, so callers see an ended stream rather than a hang.
void start_thread(const std::shared_ptr<Shared>& shared, bool output_reader, int fd)
{
    {
        std::lock_guard lock(shared->mutex);
        // Counted before the thread exists; otherwise finish could see zero while a reader was
        // still about to start.
        ++shared->readers_running;
    }
    try {
        std::thread([shared, output_reader, fd] {
            try {
                if (output_reader)
                    read_reference_transaction(shared, fd);
                else {
                    // Drained so that Git never blocks on a full error pipe; nothing is kept.
                    (void)git_workspace::read_git_pipe(1, fd, 0);
                    reader_done(shared, false);
                }
            } catch (const std::exception&) {
                // An exception leaving a thread function would terminate the program, so it
                // becomes a recorded error here.
                reader_done(shared, output_reader, "Could not read reference transaction output");
            }
        }).detach();
    } catch (const std::exception&) {
        ::close(fd);
        reader_done(shared, output_reader, "Could not read reference transaction output");
    }
}

}

// Fails only when Git could not be run, ran out of time or printed too much. A non-zero exit is
// still a value, and callers judge the status themselves.
std::expected<git_workspace::GitRunOutput, std::string> run_cleanup_git(
    CleanupDeadline deadline, const std::filesystem::path& folder, const std::vector<std::string>& arguments)
{
    auto now = Clock::now();
    // Tested first so that the time left passed below is always positive.
    if (now >= deadline)
        return std::unexpected("Git operation timed out");
    auto output = git_workspace::run_bounded_git(folder, arguments, deadline - now, cleanup_output_cap,
        git_workspace::DisablePrompts::Yes, git_workspace::ClearAskpass::Yes);
    if (!output)
        return std::unexpected(output.error());
    // A cut-off worktree list could hide the entry that uses the branch, so partial output is an
    // error and not a shorter answer.
    if (output->truncated)
        return std::unexpected("Git produced too much output to safely remove the worktree");
    return output;
}

// Suits commands where any non-zero exit is a failure. Where an exit code carries meaning, as with
// merge-base, callers use run_cleanup_git instead.
std::expected<std::string, std::string> cleanup_git_stdout(
    CleanupDeadline deadline, const std::filesystem::path& folder, const std::vector<std::string>& arguments)
{
    auto output = run_cleanup_git(deadline, folder, arguments);
    if (!output)
        return std::unexpected(output.error());
    if (output->status.success())
        return trimmed_git_text(output->stdout);
    auto error = trimmed_git_text(output->stderr);
    if (error.empty())
        return std::unexpected("Git could not finish worktree cleanup");
    return std::unexpected(std::move(error));
}

std::expected<std::optional<std::string>, std::string> cleanup_git_optional_stdout(
    CleanupDeadline deadline, const std::filesystem::path& folder, const std::vector<std::string>& arguments)
{
    auto output = run_cleanup_git(deadline, folder, arguments);
    if (!output)
        return std::unexpected(output.error());
    if (!output->status.success())
        return std::optional<std::string> {};
    // A successful run that prints nothing counts as no answer too, so callers never receive an
    // empty string.
    auto text = trimmed_git_text(output->stdout);
    if (text.empty())
        return std::optional<std::string> {};
    return std::optional<std::string>(std::move(text));
}

// Matches configuration keys of exactly this prefix. For "fix/a.b" the result is
// ^branch\.fix/a\.b\. and the closing dot keeps "fix" from matching branch.fix2.remote.
std::string branch_config_pattern(std::string_view branch)
{
    constexpr std::string_view special = ".^$[]()|?*+{}\\";
    std::string escaped;
    for (char byte : branch) {
        if (special.find(byte) != std::string_view::npos)
            escaped += '\\';
        escaped += byte;
    }
    return fmt::format("^branch\\.{}\\.", escaped);
}

std::expected<void, std::string> check_branch_ownership(
    CleanupDeadline deadline, const std::filesystem::path& root, const std::string& branch)
{
    // A worktree whose folder was deleted by hand stays registered, with its branch, until
    // Git prunes it; its stale record would refuse the cleanup for ever. The caller holds
    // the repository's lock. Whether the prune succeeds or not, the list below decides: a
    // record Git kept still refuses.
    (void)run_cleanup_git(deadline, root, { "worktree", "prune" });
    // With -z each field ends in a NUL instead of a newline, so a path containing a newline stays
    // in one piece.
    auto listed = run_cleanup_git(deadline, root, { "worktree", "list", "--porcelain", "-z" });
    if (!listed)
        return std::unexpected(listed.error());
    if (!listed->status.success())
        return std::unexpected("Could not inspect worktree branch ownership");
    auto checked_out = "branch refs/heads/" + branch;
    std::vector<std::string> paths;
    // Walks the NUL-separated fields without copying them. The empty fields between records match
    // neither test and are skipped.
    std::string_view rest = listed->stdout;
    while (!rest.empty()) {
        auto end = rest.find('\0');
        auto field = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view {} : rest.substr(end + 1);
        // The prefix is 9 characters long, hence substr(9). Paths are only gathered here, since
        // the marker check needs further Git runs for each one.
        if (field.starts_with("worktree "))
            paths.push_back(utf8::lossy_text(field.substr(9)));
        else if (field == checked_out)
            return std::unexpected(
                "The retained branch is checked out in another worktree. Keep it until that worktree is finished.");
    }
    // During a rebase the worktree's HEAD is detached, so the list shows no branch line for it.
    // The name being rebased then appears only in these marker files, as does the branch a bisect
    // started from.
    for (const auto& path : paths) {
        std::error_code error;
        // The error_code overload answers false when the path cannot be examined, so such a
        // worktree is skipped rather than raising an exception.
        if (!std::filesystem::is_directory(path, error))
            continue;
        for (const char* name : { "rebase-merge/head-name", "rebase-apply/head-name", "BISECT_START" }) {
            // Git is asked for the location because a linked worktree keeps these files in its own
            // folder under the main repository, not in a .git folder of its own.
            auto marker = cleanup_git_stdout(deadline, path, { "rev-parse", "--git-path", name });
            if (!marker)
                return std::unexpected(marker.error());
            // Git may answer relative to the folder it ran in. For a worktree at /p,
            // ".git/BISECT_START" becomes /p/.git/BISECT_START, while an absolute answer is used
            // as it is.
            std::filesystem::path file = marker->starts_with('/') ? std::filesystem::path(*marker)
                                                                  : std::filesystem::path(path) / *marker;
            auto contents = read_operation_file(file);
            if (!contents)
                return std::unexpected(fmt::format("Could not inspect active worktree operations: {}", contents.error()));
            if (!*contents)
                continue;
            auto trimmed = utf8::trim_white_space(**contents);
            // Rebase records the full reference name and bisect the short one, so both forms are
            // compared.
            if (trimmed == "refs/heads/" + branch || trimmed == branch)
                return std::unexpected("The retained branch is used by a rebase or bisect in another worktree.");
        }
    }
    return {};
}

ReferenceCleanupProcess::ReferenceCleanupProcess(
    std::unique_ptr<git_workspace::GitProcessScope> scope, int input, std::shared_ptr<Shared> shared)
    : m_scope(std::move(scope))
    , m_input(input)
    , m_shared(std::move(shared))
{
}

// Leaves the source with no descriptor and marked finished, so its destructor neither stops Git
// nor closes the input a second time.
ReferenceCleanupProcess::ReferenceCleanupProcess(ReferenceCleanupProcess&& other) noexcept
    : m_scope(std::move(other.m_scope))
    , m_input(std::exchange(other.m_input, -1))
    , m_shared(std::move(other.m_shared))
    , m_finished(std::exchange(other.m_finished, true))
{
}

// Covers early exits such as an exception between two exchanges. After fail or a successful
// finish, only the input remains to be considered, and closing it again does nothing.
ReferenceCleanupProcess::~ReferenceCleanupProcess()
{
    if (m_scope && !m_finished)
        (void)m_scope->stop("Reference cleanup was interrupted");
    close_input();
}

void ReferenceCleanupProcess::close_input()
{
    if (m_input >= 0) {
        ::close(m_input);
        // The reset makes repeated calls harmless and lets exchange detect a closed input.
        m_input = -1;
    }
}

std::string ReferenceCleanupProcess::fail(std::string reason)
{
    // Set before stopping, so the destructor does not stop the same process again.
    m_finished = true;
    close_input();
    return m_scope->stop(std::move(reason));
}

// Spawns Git and wires its three pipes: the input stays with the returned object, the other two go
// to reader threads. No command is sent yet.
std::expected<ReferenceCleanupProcess, std::string> ReferenceCleanupProcess::start(
    CleanupDeadline deadline, const std::filesystem::path& root)
{
    if (Clock::now() >= deadline)
        return std::unexpected("Git operation timed out");
    if (auto refused = git_workspace::refuse_nul_in_folder(root); !refused)
        return std::unexpected(refused.error());
    auto command = git_command(root);
    command.arg("update-ref").arg("--no-deref").arg("--stdin");
    command.standard_input = process::Stdio::Pipe;
    command.standard_output = process::Stdio::Pipe;
    command.standard_error = process::Stdio::Pipe;
    auto spawned = git_workspace::spawn_scoped_git(std::move(command));
    if (!spawned)
        return std::unexpected(spawned.error());
    // From here the scope owns the process, so each failure below can stop it and hand back the
    // text to report.
    auto scope = std::make_unique<git_workspace::GitProcessScope>(std::move(*spawned));
    auto in = scope->take_stdin();
    if (!in)
        return std::unexpected(scope->stop("Could not open reference transaction input"));
    auto out = scope->take_stdout();
    if (!out)
        return std::unexpected(scope->stop("Could not read reference transaction output"));
    auto err = scope->take_stderr();
    if (!err)
        return std::unexpected(scope->stop("Could not read reference transaction errors"));
    // The readers and the writer use plain blocking calls, where "would block" would count as a
    // failure. Releasing the pipe also passes the duty to close the descriptor to the new owner.
    auto blocking = [](process::Child::Pipe& pipe) {
        int fd = pipe.release();
        int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0)
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        return fd;
    };
    auto shared = std::make_shared<Shared>();
    int input = blocking(*in);
    start_thread(shared, true, blocking(*out));
    start_thread(shared, false, blocking(*err));
    return ReferenceCleanupProcess(std::move(scope), input, std::move(shared));
}

// Each call consumes exactly one reply line, so a batch of commands must be one that Git answers
// once. An error leaves the process running; the caller is expected to pass it to fail.
std::expected<void, std::string> ReferenceCleanupProcess::exchange(
    CleanupDeadline deadline, std::string_view command, std::string_view expected)
{
    if (Clock::now() >= deadline)
        return std::unexpected("Git operation timed out");
    if (m_input < 0)
        return std::unexpected("Reference cleanup input is closed");
    if (auto written = write_without_pipe_signal(m_input, command); !written)
        return std::unexpected(fmt::format("Could not finish reference cleanup: {}", written.error()));
    std::unique_lock lock(m_shared->mutex);
    // The predicate also covers replies that were queued before the wait began, so a fast answer
    // is not missed.
    bool arrived = m_shared->changed.wait_until(
        lock, deadline, [&] { return !m_shared->items.empty() || m_shared->error || m_shared->output_ended; });
    // Queued lines come before the error and end flags, because Git may send its reply and close
    // its output before this thread wakes.
    if (!m_shared->items.empty()) {
        auto line = std::move(m_shared->items.front());
        m_shared->items.pop_front();
        if (line != expected)
            return std::unexpected("Git could not safely reserve the deleted branch; configuration was kept");
        return {};
    }
    if (m_shared->error)
        return std::unexpected(*m_shared->error);
    if (!arrived)
        return std::unexpected("Git reference cleanup timed out");
    // Reached when Git's output ended without a reply, which is what happens when it rejects the
    // verify or prepare step and exits.
    return std::unexpected("The deleted branch was recreated or Git could not reserve its name; configuration was kept");
}

// Closing the input is what lets Git leave its read loop, so it must precede the wait. Any failure
// here leaves m_finished false, and the caller's fail then stops what remains.
std::expected<void, std::string> ReferenceCleanupProcess::finish(CleanupDeadline deadline)
{
    close_input();
    auto exited = m_scope->wait_exit_until(deadline);
    if (!exited)
        return std::unexpected(fmt::format("Could not wait for reference cleanup: {}", exited.error()));
    if (!*exited)
        return std::unexpected("Git operation timed out");
    auto status = m_scope->reap();
    if (!status)
        return std::unexpected(fmt::format("Could not wait for reference cleanup: {}", status.error()));
    if (!status->success())
        return std::unexpected("Git did not finish reference cleanup");
    std::unique_lock lock(m_shared->mutex);
    // Git's exit does not prove that the pipes are closed: a hook's child process may still hold
    // them. Only the readers' own count shows that they have ended.
    if (!m_shared->changed.wait_until(lock, deadline, [&] { return m_shared->readers_running == 0; }))
        return std::unexpected("Git reference cleanup timed out while draining hook output");
    m_finished = true;
    return {};
}

// The ownership check applies even with force, which skips only the merge test. The caller should
// set tip_deleted to false beforehand, since it is written only after the reference is gone; true
// together with an error means that the branch is deleted but the later cleanup did not complete.
std::expected<void, std::string> delete_isolated_branch(CleanupDeadline deadline, const std::filesystem::path& root,
    const std::string& branch, const std::string& approved_tip, bool force, bool& tip_deleted)
{
    if (auto owned = check_branch_ownership(deadline, root, branch); !owned)
        return std::unexpected(owned.error());
    auto reference = "refs/heads/" + branch;
    if (!force) {
        auto upstream = cleanup_git_stdout(deadline, root, { "for-each-ref", "--format=%(upstream)", reference });
        if (!upstream)
            return std::unexpected(upstream.error());
        std::optional<std::string> target;
        // An empty answer means that no upstream is configured. A configured upstream that no
        // longer resolves to a commit also leaves target empty, and HEAD is used in both cases.
        if (!upstream->empty()) {
            auto commit = cleanup_git_optional_stdout(deadline, root, { "rev-parse", "--verify", *upstream + "^{commit}" });
            if (!commit)
                return std::unexpected(commit.error());
            target = std::move(*commit);
        }
        if (!target) {
            auto head = cleanup_git_stdout(deadline, root, { "rev-parse", "--verify", "HEAD^{commit}" });
            if (!head)
                return std::unexpected(head.error());
            target = std::move(*head);
        }
        // Tests the approved tip rather than the branch name, so the answer concerns the same
        // commit that the deletion below insists on.
        auto merged = run_cleanup_git(deadline, root, { "merge-base", "--is-ancestor", approved_tip, *target });
        if (!merged)
            return std::unexpected(merged.error());
        // Exit code 1 is merge-base's plain "no". Other non-zero codes mean that it could not
        // tell, and the check after this one keeps the commits then as well.
        if (merged->status == process::ExitStatus { process::ExitStatus::Kind::Exited, 1 })
            return std::unexpected(fmt::format("The branch '{}' is not fully merged into {}. Its commits were kept.",
                branch, upstream->empty() ? std::string("HEAD") : *upstream));
        if (!merged->status.success())
            return std::unexpected("Could not verify whether the isolated branch is fully merged; its commits were kept.");
    }
    // Passing the old value makes Git compare and delete in one step: if the branch moved after
    // approval, the command fails and the new commits stay.
    if (auto deleted = cleanup_git_stdout(deadline, root, { "update-ref", "--no-deref", "-d", reference, approved_tip });
        !deleted)
        return std::unexpected(deleted.error());
    tip_deleted = true;

    // Hold the name in a prepared transaction while the configuration goes, so nobody can
    // create a branch of that name in between and inherit or lose it.
    auto transaction = ReferenceCleanupProcess::start(deadline, root);
    if (!transaction)
        return std::unexpected(transaction.error());
    if (auto started = transaction->exchange(deadline, "start\n", "start: ok"); !started)
        return std::unexpected(transaction->fail(started.error()));
    // An all-zero id of the same length as the tip tells verify that the reference must not exist:
    // 40 zeros for a SHA-1 repository, 64 for SHA-256.
    auto zeros = std::string(approved_tip.size(), '0');
    // Two commands but one reply, since verify prints nothing when accepted. Once prepare
    // succeeds, Git holds the lock on the name until the transaction ends.
    if (auto prepared = transaction->exchange(deadline, fmt::format("verify {} {}\nprepare\n", reference, zeros), "prepare: ok");
        !prepared)
        return std::unexpected(transaction->fail(prepared.error()));
    // Looks first because remove-section fails when the section is absent, which is an ordinary
    // state for a branch that never had settings.
    auto sections = run_cleanup_git(
        deadline, root, { "config", "--local", "--name-only", "--get-regexp", branch_config_pattern(branch) });
    if (!sections)
        return std::unexpected(transaction->fail(sections.error()));
    if (sections->status.success()) {
        auto removed = cleanup_git_stdout(deadline, root, { "config", "--local", "--remove-section", "branch." + branch });
        // The reference is already gone at this point, so the error reports leftover
        // configuration, not a kept branch.
        if (!removed)
            return std::unexpected(transaction->fail(removed.error()));
    } else if (sections->status != process::ExitStatus { process::ExitStatus::Kind::Exited, 1 }) {
        return std::unexpected(transaction->fail("The branch was deleted, but its configuration could not be inspected"));
    }
    // The transaction changes nothing itself and served only to hold the name, so it is aborted
    // rather than committed. This must come after the configuration is removed, because it
    // releases the lock.
    if (auto aborted = transaction->exchange(deadline, "abort\n", "abort: ok"); !aborted)
        return std::unexpected(transaction->fail(aborted.error()));
    if (auto finished = transaction->finish(deadline); !finished)
        return std::unexpected(transaction->fail(finished.error()));
    return {};
}

}
