#include "git/git_workspace/git_process_scope.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <signal.h>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

namespace tavrin_vazi_lib::git_workspace {

namespace {

constexpr auto stop_grace = std::chrono::milliseconds(250);
constexpr auto stop_poll = std::chrono::milliseconds(10);

/// The hooks Git knows (githooks(5)); a process of the group whose arguments name one of
/// them as a file is that hook.
constexpr std::array<std::string_view, 27> hook_names { "applypatch-msg", "pre-applypatch", "post-applypatch",
    "pre-commit", "pre-merge-commit", "prepare-commit-msg", "commit-msg", "post-commit", "pre-rebase",
    "post-checkout", "post-merge", "pre-push", "pre-receive", "update", "proc-receive", "post-receive",
    "post-update", "reference-transaction", "push-to-checkout", "pre-auto-gc", "post-rewrite",
    "sendemail-validate", "fsmonitor-watchman", "p4-changelist", "p4-prepare-changelist", "p4-post-changelist",
    "post-index-change" };

/// The groups of the Git runs not yet reaped. An owner withdraws its group under the mutex
/// before it reaps the leader, and the application's end signals only under the mutex, so
/// a group id the system may hand out again is never signalled.
struct LiveRuns {
    std::mutex mutex;
    std::set<std::int32_t> groups;
};

LiveRuns& live_runs()
{
    static auto* runs = new LiveRuns;
    return *runs;
}

void withdraw(std::int32_t group)
{
    std::lock_guard lock(live_runs().mutex);
    live_runs().groups.erase(group);
}

std::optional<std::string> read_small_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
}

/// The process group of `pid` from /proc/{pid}/stat (its fifth field, after the name in
/// parentheses).
std::optional<long> group_of(const std::string& pid)
{
    auto stat = read_small_file("/proc/" + pid + "/stat");
    if (!stat)
        return std::nullopt;
    auto close = stat->rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(stat->substr(close + 1));
    std::string state;
    long parent = 0;
    long group = 0;
    if (!(fields >> state >> parent >> group))
        return std::nullopt;
    return group;
}

}

std::optional<std::string> GitProcessScope::running_hook() const
{
    std::error_code error;
    std::filesystem::directory_iterator entries("/proc", error);
    if (error)
        return std::nullopt;
    for (const auto& entry : entries) {
        auto pid = entry.path().filename().string();
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        auto group = group_of(pid);
        if (!group || *group != id())
            continue;
        auto command_line = read_small_file("/proc/" + pid + "/cmdline");
        if (!command_line)
            continue;
        std::string_view rest = *command_line;
        while (!rest.empty()) {
            auto end = rest.find('\0');
            auto argument = rest.substr(0, end);
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            auto slash = argument.rfind('/');
            if (slash == std::string_view::npos)
                continue;
            auto name = argument.substr(slash + 1);
            if (std::find(hook_names.begin(), hook_names.end(), name) != hook_names.end())
                return std::string(name);
        }
    }
    return std::nullopt;
}

std::expected<process::ExitStatus, std::string> GitProcessScope::reap()
{
    withdraw(id());
    return m_child.wait_blocking();
}

GitProcessScope::GitProcessScope(std::unique_ptr<boost::asio::io_context> context, process::Child child)
    : m_context(std::move(context))
    , m_child(std::move(child))
{
}

GitProcessScope::GitProcessScope(GitProcessScope&&) noexcept = default;

GitProcessScope::~GitProcessScope()
{
    // A moved-from scope holds no child; its id was handed on with the child.
    if (m_context && !m_child.exit_status())
        withdraw(id());
}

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
    withdraw(id());
    (void)m_child.wait_blocking();
    return reason;
}

std::expected<GitProcessScope, std::string> spawn_scoped_git(process::Command command)
{
    // A run without prompts keeps its session of its own (see `harden_git_command`).
    if (command.group != process::ProcessGroup::Session)
        command.group = process::ProcessGroup::Own;
    auto context = std::make_unique<boost::asio::io_context>();
    auto child = process::Child::spawn(command, context->get_executor());
    if (!child)
        return std::unexpected(fmt::format("Could not start command: {}", child.error()));
    {
        std::lock_guard lock(live_runs().mutex);
        live_runs().groups.insert(child->spawned_id());
    }
    return GitProcessScope(std::move(context), std::move(*child));
}

void stop_git_runs_at_exit()
{
    auto signal_all = [](int signal) {
        std::lock_guard lock(live_runs().mutex);
        for (auto group : live_runs().groups)
            (void)::kill(-group, signal);
        return !live_runs().groups.empty();
    };
    if (!signal_all(SIGTERM))
        return;
    auto grace_deadline = std::chrono::steady_clock::now() + stop_grace;
    while (std::chrono::steady_clock::now() < grace_deadline) {
        {
            std::lock_guard lock(live_runs().mutex);
            if (live_runs().groups.empty())
                return;
        }
        std::this_thread::sleep_for(stop_poll);
    }
    (void)signal_all(SIGKILL);
}

}
