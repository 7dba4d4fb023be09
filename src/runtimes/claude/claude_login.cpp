/*
 * Runs the browser sign-in for a Claude subscription as a child process and reports whether it was
 * confirmed. claude_login checks the preconditions under a change guard, then run_claude_sign_in
 * starts the process and waits for its exit, a cancel or a deadline. claude_login_cancel reaches
 * that wait through a channel stored in the shared account state under a mutex. If a killed
 * process does not confirm its exit in time, reap_claude_login takes over both the process and the
 * guard, so the guard stays held until the process is gone.
 */
#include "runtimes/claude/claude_login.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ipc/shared_state.hpp"
#include "provider_auth/billing.hpp"
#include "release_qa/release_qa.hpp"
#include "runtimes/claude/claude_account_check.hpp"
#include "runtimes/claude/claude_auth.hpp"
#include "runtimes/claude/claude_launch_environment.hpp"
#include "runtimes/claude/claude_state.hpp"
#include "runtimes/common/runtime_discovery.hpp"
#include "runtimes/common/runtime_state.hpp"

namespace tavrin_vazi_lib {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using provider_auth::AuthProvider;
using provider_auth::BillingChoice;
using provider_auth::ChangeGuard;

constexpr const char* login_not_started = "Could not start Claude subscription sign-in. Run `claude auth login --claudeai` in "
                                    "a terminal, then refresh the connection.";
constexpr const char* login_exit_unconfirmed = "Claude sign-in has not confirmed exit. New Claude work and billing changes "
                                         "remain blocked until it stops.";
constexpr const char* login_not_confirmed = "Claude subscription sign-in was not confirmed. Check the connection and try again.";
constexpr const char* login_not_finished = "Claude subscription sign-in did not finish. Try again; if the browser did not "
                                     "open, run `claude auth login --claudeai` in a terminal, then refresh the "
                                     "connection.";
constexpr const char* login_api_key_billing = "Choose Subscription for Claude in Models & accounts before signing in. Tavrin "
                                        "Zedi never changes billing automatically.";

// Adapts a real child process to the interface the sign-in works with, so that a login_starter can
// supply another implementation. It owns the child for as long as the sign-in or the reaper holds
// it.
class ChildLoginProcess final : public ClaudeLoginProcess {
public:
    explicit ChildLoginProcess(process::Child child)
        : m_child(std::move(child))
    {
    }

    asio::awaitable<std::expected<process::ExitStatus, std::string>> wait() override
    {
        auto waiting = m_child.wait();
        auto exited = co_await std::move(waiting);
        co_return exited;
    }
    std::expected<void, std::string> start_kill() override { return m_child.start_kill(); }
    std::expected<std::optional<process::ExitStatus>, std::string> try_wait() override { return m_child.try_wait(); }

private:
    process::Child m_child;
};

// How the wait for the browser sign-in ended.
enum class LoginEnd {
    // The process ended and its status is known; a failing exit code counts here too.
    Exited,
    // A cancel was sent, or a later sign-in closed this one's channel.
    Cancelled,
    /// The deadline passed or the wait failed; the process may still run.
    NotExited,
};

// The error comes back as a value, so a closed channel completes the wait like a received cancel
// instead of throwing.
asio::awaitable<std::tuple<boost::system::error_code>> receive_login_cancel(std::shared_ptr<ClaudeLoginCancelChannel> channel)
{
    auto receiving = channel->async_receive(asio::as_tuple(asio::use_awaitable));
    auto received = co_await std::move(receiving);
    co_return received;
}

asio::awaitable<std::tuple<boost::system::error_code>> login_timer_expiry(asio::steady_timer& timer)
{
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto expired = co_await std::move(waiting);
    co_return expired;
}

// Holds only a reference, so the process object must outlive this wait.
asio::awaitable<std::expected<process::ExitStatus, std::string>> login_exit(ClaudeLoginProcess& login)
{
    auto waiting = login.wait();
    auto exited = co_await std::move(waiting);
    co_return exited;
}

// Steps from finding the executable to the verdict. The change guard stays in `change`
// unless the process is handed to the background reaper.
asio::awaitable<std::expected<void, std::string>> run_claude_sign_in(
    SharedState& app, ClaudeState& claude, std::optional<ChangeGuard>& change)
{
    auto resolving = resolve_claude_executable();
    auto executable = co_await std::move(resolving);
    if (!executable)
        co_return std::unexpected(std::move(executable).error());
    std::optional<std::filesystem::path> home;
    if (auto found = release_qa::home_dir())
        home = *found;

    auto command = subscription_only_command(*executable, home);
    command.arg("--setting-sources").arg("").arg("auth").arg("login").arg("--claudeai");
    // With all three streams at null, the child cannot wait for typed input or stall on a pipe
    // nobody reads.
    command.standard_input = process::Stdio::Null;
    command.standard_output = process::Stdio::Null;
    command.standard_error = process::Stdio::Null;
    auto executor = co_await asio::this_coro::executor;
    auto& account = claude.account;
    // The page reaches this sign-in through the stored channel; an earlier one's channel is
    // closed, which that sign-in takes as a cancellation. It is stored before the process
    // starts: a cancel sent while it starts waits in the channel and ends it at once.
    auto channel = std::make_shared<ClaudeLoginCancelChannel>(executor, 1);
    {
        std::lock_guard lock(account.login_cancel_mutex);
        if (account.login_cancel)
            account.login_cancel->close();
        account.login_cancel = channel;
    }
    // A starter set in the account state replaces the real launch.
    auto started = account.login_starter ? account.login_starter(command, executor)
                                         : start_claude_login_process(command, executor);
    if (!started) {
        {
            std::lock_guard lock(account.login_cancel_mutex);
            // Clears the slot only if it still holds this sign-in's channel; one stored by another
            // sign-in must stay reachable.
            if (account.login_cancel == channel)
                account.login_cancel.reset();
        }
        channel->close();
        co_return std::unexpected(std::string(login_not_started));
    }
    std::unique_ptr<ClaudeLoginProcess> login = std::move(*started);

    auto limits = claude_account_limits();
    // The deadline counts from after the start, so the time spent finding the executable and
    // launching is not charged to the user.
    asio::steady_timer deadline(executor, limits.login_deadline);
    auto exiting = login_exit(*login);
    auto cancelling = receive_login_cancel(channel);
    auto expiring = login_timer_expiry(deadline);
    // The result's index follows this order: 0 for exit, 1 for cancel, 2 for the deadline. The
    // losing waits are cancelled and finished before the race returns, so the wait after a kill
    // does not overlap this one.
    auto racing = std::move(exiting) || std::move(cancelling) || std::move(expiring);
    auto first = co_await std::move(racing);
    LoginEnd end = LoginEnd::NotExited;
    bool exited_cleanly = false;
    if (first.index() == 0) {
        const auto& exited = std::get<0>(first);
        // A wait that failed says nothing about the process, so the end stays NotExited and the
        // kill below follows.
        if (exited) {
            end = LoginEnd::Exited;
            exited_cleanly = exited->success();
        }
    } else if (first.index() == 1) {
        end = LoginEnd::Cancelled;
    }

    // From here on a cancel request finds nothing to reach.
    {
        std::lock_guard lock(account.login_cancel_mutex);
        if (account.login_cancel == channel)
            account.login_cancel.reset();
    }
    channel->close();

    // Covers a cancel, the deadline and a failed wait. A process that exited with code 1 skips
    // this block and is reported further down as not finished.
    if (end != LoginEnd::Exited) {
        (void)login->start_kill();
        asio::steady_timer kill_wait(executor, limits.login_kill_wait);
        auto exiting_after_kill = login_exit(*login);
        auto giving_up = login_timer_expiry(kill_wait);
        auto racing_kill = std::move(exiting_after_kill) || std::move(giving_up);
        auto after_kill = co_await std::move(racing_kill);
        // Both parts are needed: index 0 alone could also be a wait that returned an error, which
        // proves no exit.
        bool confirmed = after_kill.index() == 0 && std::get<0>(after_kill).has_value();
        if (!confirmed) {
            // The detached reaper now owns the process and the guard. It keeps a reference to app,
            // which must therefore outlive it.
            asio::co_spawn(executor, reap_claude_login(app, std::move(login), std::move(*change)), asio::detached);
            // Moving the guard out leaves the optional engaged, so it is emptied here; the reset
            // in claude_login then has nothing left to release.
            change.reset();
            co_return std::unexpected(std::string(login_exit_unconfirmed));
        }
    }

    // Reached only once the process is known to have exited, so a reported cancellation means no
    // sign-in is still running.
    if (end == LoginEnd::Cancelled)
        co_return std::unexpected(std::string(claude_login_cancelled));
    if (end != LoginEnd::Exited || !exited_cleanly)
        co_return std::unexpected(std::string(login_not_finished));
    // A successful exit code is not taken as proof; the account status is asked for separately,
    // with the same executable and home.
    auto confirming = run_claude_auth_status(*executable, home);
    auto document = co_await std::move(confirming);
    if (!document)
        co_return std::unexpected(std::move(document).error());
    auto logged_in = document->find("loggedIn");
    // A missing entry counts as not signed in, just like any value other than true.
    if (logged_in == document->end() || *logged_in != true)
        co_return std::unexpected(std::string(login_not_confirmed));
    co_return std::expected<void, std::string> {};
}

}

// The launch used when no login_starter is set. The spawn error is passed on here, but
// run_claude_sign_in replaces it with its own sentence.
std::expected<std::unique_ptr<ClaudeLoginProcess>, std::string> start_claude_login_process(
    const process::Command& command, asio::any_io_executor executor)
{
    auto child = process::Child::spawn(command, std::move(executor));
    if (!child)
        return std::unexpected(std::move(child).error());
    return std::make_unique<ChildLoginProcess>(std::move(*child));
}

// Checks go from cheap to binding: required state first, then the change guard, then idleness and
// billing while the guard is held. Each early return after that point destroys the guard along
// with the optional. Only subscription billing gets through to the sign-in.
asio::awaitable<std::expected<void, std::string>> claude_login(SharedState& app)
{
    if (auto allowed = release_qa::require_providers(); !allowed)
        co_return std::unexpected(std::move(allowed).error());
    auto state = app.try_get<provider_auth::ProviderAuthState>();
    if (!state)
        co_return std::unexpected(std::string("Provider account state is not initialized"));
    auto claude = app.try_get<ClaudeState>();
    if (!claude)
        co_return std::unexpected(std::string("Claude runtime state is not initialized"));
    auto runtime = app.try_get<RuntimeState>();
    if (!runtime)
        co_return std::unexpected(std::string("Tavrin Zedi runtime state is not initialized"));

    auto changing = provider_auth::begin_change(*state, AuthProvider::anthropic);
    auto changed = co_await std::move(changing);
    if (!changed)
        co_return std::unexpected(std::move(changed).error());
    // Optional so that run_claude_sign_in can hand the guard to the reaper and leave this empty.
    std::optional<ChangeGuard> change(std::move(*changed));
    auto checking = provider_auth::ensure_claude_idle(*claude, *runtime);
    auto idle = co_await std::move(checking);
    if (!idle)
        co_return std::unexpected(std::move(idle).error());
    auto billing = provider_auth::read_billing(*state);
    if (!billing)
        co_return std::unexpected(std::move(billing).error());
    // The read succeeded but holds no choice for Claude; that is reported as a read error rather
    // than assumed to mean subscription.
    if (!billing->claude)
        co_return std::unexpected(std::string(provider_auth::billing_read_error));
    if (*billing->claude == BillingChoice::apiKey)
        co_return std::unexpected(std::string(login_api_key_billing));

    // Drops earlier account checks before the attempt; the second call below drops those made
    // while it ran.
    invalidate_claude_auth(app);
    auto signing_in = run_claude_sign_in(app, *claude, change);
    auto outcome = co_await std::move(signing_in);
    // Whatever happened, checks made before or during the attempt must not be reused.
    change.reset();
    invalidate_claude_auth(app);
    co_return outcome;
}

// Returns true only if the cancel was placed in the channel. It does not wait for the process to
// end; the waiting sign-in does the killing.
bool claude_login_cancel(SharedState& app)
{
    auto claude = app.try_get<ClaudeState>();
    if (!claude)
        return false;
    std::shared_ptr<ClaudeLoginCancelChannel> channel;
    {
        std::lock_guard lock(claude->account.login_cancel_mutex);
        // Taking the channel out of the slot makes a cancel single-use: a second call finds null
        // and returns false. The sign-in keeps its own reference, so the channel stays valid.
        channel = std::exchange(claude->account.login_cancel, nullptr);
    }
    if (!channel)
        return false;
    // Sent after the mutex is released. The channel has room for one message, so a cancel sent
    // before the sign-in starts receiving is kept; a channel closed in the meantime gives false.
    return channel->try_send(boost::system::error_code {});
}

// Repeats kill and wait until an exit status arrives, with no limit on the attempts. The process
// and the guard are taken by value, so they live as long as this coroutine.
asio::awaitable<void> reap_claude_login(
    SharedState& app, std::unique_ptr<ClaudeLoginProcess> login, ChangeGuard change_guard)
{
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto polled = login->try_wait();
        // Kills again when the process still runs or its state cannot be read; one that has
        // already exited is only waited for.
        if (!polled || !*polled)
            (void)login->start_kill();
        auto waiting = login->wait();
        auto exited = co_await std::move(waiting);
        if (exited)
            break;
        // Keeps a wait that fails at once from turning the loop into a busy one.
        asio::steady_timer pause(executor, std::chrono::seconds(1));
        auto pausing = pause.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await std::move(pausing);
    }
    // Runs before the unlock, so whoever gets the guard next does not find account checks from
    // before the process ended.
    invalidate_claude_auth(app);
    change_guard.unlock();
}

}
