#include "git/git_workspace/git_process_scope.hpp"

#include <chrono>
#include <csignal>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

namespace tavrin_vazi_lib::git_workspace {

namespace {

constexpr auto stop_grace = std::chrono::milliseconds(250);
constexpr auto stop_poll = std::chrono::milliseconds(10);

}

GitProcessScope::GitProcessScope(std::unique_ptr<boost::asio::io_context> context, process::Child child)
    : m_context(std::move(context))
    , m_child(std::move(child))
{
}

GitProcessScope::GitProcessScope(GitProcessScope&&) noexcept = default;
GitProcessScope::~GitProcessScope() = default;

std::string GitProcessScope::stop(std::string reason)
{
    (void)m_child.signal_group(SIGTERM);
    auto grace_deadline = std::chrono::steady_clock::now() + stop_grace;
    bool exited = false;
    for (;;) {
        auto checked = m_child.has_exited();
        if (!checked)
            break;
        if (*checked) {
            exited = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= grace_deadline)
            break;
        std::this_thread::sleep_for(stop_poll);
    }
    // Always, also after the leader's exit: members of the group that outlived it go too.
    // The leader is still unreaped here, so the group's id cannot have been reused.
    (void)m_child.signal_group(SIGKILL);
    if (!exited)
        (void)m_child.start_kill();
    m_child.take_stdin().reset();
    (void)m_child.wait_blocking();
    return reason;
}

std::expected<GitProcessScope, std::string> spawn_scoped_git(process::Command command)
{
    command.group = process::ProcessGroup::Own;
    auto context = std::make_unique<boost::asio::io_context>();
    auto child = process::Child::spawn(command, context->get_executor());
    if (!child)
        return std::unexpected(fmt::format("Could not start command: {}", child.error()));
    return GitProcessScope(std::move(context), std::move(*child));
}

}
