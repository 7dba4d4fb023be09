#pragma once

// One started Git process that leads its own process group, and its orderly stop. The
// leader is reaped last: while it is a zombie its id (the group's id) stays reserved, so
// the group signals of a stop can never reach a process that reused the id.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/process/child_process.hpp"

namespace boost::asio {
class io_context;
}

namespace tavrin_vazi_lib::git_workspace {

class GitProcessScope {
public:
    GitProcessScope(GitProcessScope&&) noexcept;
    GitProcessScope& operator=(GitProcessScope&&) = delete;
    GitProcessScope(const GitProcessScope&) = delete;
    GitProcessScope& operator=(const GitProcessScope&) = delete;
    /// Closes the pipe ends still held. A process that was neither stopped nor reaped is
    /// killed and reaped by the process layer, so no process outlives its owner unseen.
    ~GitProcessScope();

    /// The process id, which is also the process group's id.
    std::int32_t id() const { return m_child.spawned_id(); }
    /// The exit status once reaped.
    std::optional<process::ExitStatus> exit_status() const { return m_child.exit_status(); }

    std::optional<process::Child::Pipe> take_stdin() { return m_child.take_stdin(); }
    std::optional<process::Child::Pipe> take_stdout() { return m_child.take_stdout(); }
    std::optional<process::Child::Pipe> take_stderr() { return m_child.take_stderr(); }

    /// Whether the process has exited, leaving it unreaped. Never waits.
    std::expected<bool, std::string> has_exited() const { return m_child.has_exited(); }
    /// Waits until the process exits or `deadline` passes, leaving it unreaped.
    std::expected<bool, std::string> wait_exit_until(std::chrono::steady_clock::time_point deadline) const
    {
        return m_child.wait_exit_until(deadline);
    }
    /// Reaps an exited process and records its status; waits when it is still running.
    std::expected<process::ExitStatus, std::string> reap();

    /// The name of the Git hook a member of the group is running ("post-checkout",
    /// "reference-transaction", …), when one is; read from the process table.
    std::optional<std::string> running_hook() const;

    /// Stops the whole group: SIGTERM, up to 250 ms of grace, SIGKILL to the group (and to
    /// the leader itself when it was not seen to exit), then reaps the leader. Answers
    /// `reason` unchanged, so a caller can fail with it. Never fails.
    std::string stop(std::string reason);

private:
    friend std::expected<GitProcessScope, std::string> spawn_scoped_git(process::Command command);
    GitProcessScope(std::unique_ptr<boost::asio::io_context> context, process::Child child);

    // NOTE: the pipe ends are descriptors of this private context; it is declared first so
    // that it goes after the child and its pipes.
    std::unique_ptr<boost::asio::io_context> m_context;
    process::Child m_child;
};

/// Starts `command` as the leader of a new process group. Fails with
/// "Could not start command: {}" and the system's error text.
std::expected<GitProcessScope, std::string> spawn_scoped_git(process::Command command);

/// At the application's orderly end: every Git run still going gets SIGTERM to its group (Git
/// then removes its own lock files), up to 250 ms to go, then SIGKILL to the group. A run is
/// only ever signalled while its leader is unreaped. Returns once that is done; the owners
/// of the runs reap them.
void stop_git_runs_at_exit();

}
