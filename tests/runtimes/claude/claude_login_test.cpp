/*
 * Drives claude_login through success, failure, cancelling, deadline, application exit and a
 * process that will not die. Most tests use a fake Claude program that leaves its process id and
 * arguments in files, while two replace the process starter with a class whose exit the test
 * controls. The sign-in runs on the shared runtime and the test thread waits for its answer
 * through a future or run_task. Besides the answer, the tests watch the authentication generation,
 * which must move so that older checks stop counting, and the change guard, which must stay held
 * until the process is really gone.
 */
#include "runtimes/claude/claude_login.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "base/process/child_lifetime.hpp"
#include "claude_account_fixture.hpp"
#include "ipc/command_registry.hpp"
#include "provider_auth/provider_locks.hpp"
#include "runtimes/claude/claude_auth.hpp"
#include "runtimes/claude/commands.hpp"

namespace tavrin_vazi_lib {
namespace {

namespace asio = boost::asio;
using tavrin_test::run_task;

const std::string login_not_confirmed = "Claude subscription sign-in was not confirmed. Check the connection and try again.";
const std::string login_not_finished = "Claude subscription sign-in did not finish. Try again; if the browser did not open, "
                                 "run `claude auth login --claudeai` in a terminal, then refresh the connection.";
const std::string login_exit_unconfirmed = "Claude sign-in has not confirmed exit. New Claude work and billing changes "
                                     "remain blocked until it stops.";

// A sign-in process that survives every kill until the test lets it go.
class StubbornLoginProcess final : public ClaudeLoginProcess {
public:
    // Shared between the test and the process object. The fields are atomic because the test
    // changes or reads them from its own thread while the sign-in polls on the runtime.
    struct Control {
        std::atomic<bool> may_exit { false };
        std::atomic<int> kills { 0 };
    };

    explicit StubbornLoginProcess(std::shared_ptr<Control> control)
        : m_control(std::move(control))
    {
    }

    // Polls the flag with a 10 ms timer instead of blocking, so the executor's thread stays free
    // for the deadline and other work.
    asio::awaitable<std::expected<process::ExitStatus, std::string>> wait() override
    {
        auto executor = co_await asio::this_coro::executor;
        while (!m_control->may_exit) {
            // The timer is a local of the coroutine and lives through the await. Destroying it
            // earlier would cancel the wait.
            asio::steady_timer tick(executor, std::chrono::milliseconds(10));
            auto ticking = tick.async_wait(asio::use_awaitable);
            co_await std::move(ticking);
        }
        co_return process::ExitStatus { process::ExitStatus::Kind::Signaled, 9 };
    }
    // Reports success although nothing ends, so the caller can learn that the process is still
    // alive only by waiting for it.
    std::expected<void, std::string> start_kill() override
    {
        ++m_control->kills;
        return {};
    }
    std::expected<std::optional<process::ExitStatus>, std::string> try_wait() override
    {
        // An empty optional inside a successful result means "still running", which is different
        // from an error.
        if (!m_control->may_exit)
            return std::optional<process::ExitStatus> {};
        return process::ExitStatus { process::ExitStatus::Kind::Signaled, 9 };
    }

private:
    std::shared_ptr<Control> m_control;
};

// A sign-in process that runs until it is killed.
class KillableLoginProcess final : public ClaudeLoginProcess {
public:
    // The counter doubles as the exit flag: zero means running, anything above means killed. The
    // test keeps its own reference and can read the count after the sign-in has destroyed the
    // process.
    explicit KillableLoginProcess(std::shared_ptr<std::atomic<int>> kills)
        : m_kills(std::move(kills))
    {
    }

    asio::awaitable<std::expected<process::ExitStatus, std::string>> wait() override
    {
        auto executor = co_await asio::this_coro::executor;
        // The count is checked before the first sleep, so a kill that came before wait() is not
        // lost and the wait finishes at once.
        while (m_kills->load() == 0) {
            asio::steady_timer tick(executor, std::chrono::milliseconds(10));
            auto ticking = tick.async_wait(asio::use_awaitable);
            co_await std::move(ticking);
        }
        co_return process::ExitStatus { process::ExitStatus::Kind::Signaled, 9 };
    }
    std::expected<void, std::string> start_kill() override
    {
        ++*m_kills;
        return {};
    }
    std::expected<std::optional<process::ExitStatus>, std::string> try_wait() override
    {
        if (m_kills->load() == 0)
            return std::optional<process::ExitStatus> {};
        return process::ExitStatus { process::ExitStatus::Kind::Signaled, 9 };
    }

private:
    std::shared_ptr<std::atomic<int>> m_kills;
};

// Adds to the account fixture what a sign-in needs: a way to start one in the background, to find
// its process and to cancel it through the registered command.
class ClaudeLoginTest : public tavrin_test::ClaudeAccountTest {
protected:
    void SetUp() override
    {
        // The base set-up runs first. The commands must be registered before cancel_command, which
        // dereferences the looked-up handler without a check.
        ClaudeAccountTest::SetUp();
        claude_account::register_commands(m_registry);
    }

    std::future<std::expected<void, std::string>> start_login()
    {
        // Runs the coroutine on the shared runtime and hands back a future, leaving the test
        // thread free to cancel while the sign-in is under way.
        return asio::co_spawn(AsyncRuntime::shared().executor(), claude_login(m_app), asio::use_future);
    }

    // The fake's sign-in process id, once it has started.
    int login_pid()
    {
        // Waits up to 1000 times 10 ms, about ten seconds, for the fake to write the file.
        for (int i = 0; i < 1000 && !std::filesystem::exists(fake_file("login-pid")); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        auto text = tavrin_test::read_file(fake_file("login-pid"));
        // An empty text becomes -1, which expect_gone rejects as not a process id.
        return text.empty() ? -1 : std::stoi(text);
    }

    // Goes through the same registered command a window would call. The answer is true when a
    // sign-in was there to receive the cancel, false when there was none.
    bool cancel_command()
    {
        const auto* command = m_registry.direct("claude_login_cancel");
        auto answer = (*command)(CommandInvocation("claude_login_cancel", "main", nlohmann::json::object(), m_app));
        return std::get<nlohmann::json>(*answer).get<bool>();
    }

    // A kill by the keeper waits for its sweep of the process table, which a busy machine slows.
    static void expect_gone(int pid)
    {
        ASSERT_GT(pid, 0);
        // Allows up to 3000 times 10 ms, about thirty seconds, but leaves the loop as soon as the
        // process is gone.
        for (int i = 0; i < 3000 && tavrin_test::process_alive(pid); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(tavrin_test::process_alive(pid));
    }

    CommandRegistry m_registry;
};

// The refusal must come before any side effect: no process id file appears and the generation
// stays where it was.
TEST_F(ClaudeLoginTest, api_key_billing_refuses_before_starting_anything)
{
    set_billing(R"("apiKey")");
    auto before = claude_auth_generation(m_app);
    EXPECT_EQ(run_task(claude_login(m_app)),
        std::unexpected(std::string("Choose Subscription for Claude in Models & accounts before signing in. Tavrin "
                                    "Zedi never changes billing automatically.")));
    EXPECT_FALSE(std::filesystem::exists(fake_file("login-pid")));
    EXPECT_EQ(claude_auth_generation(m_app), before);
}

TEST_F(ClaudeLoginTest, a_confirmed_sign_in_answers_nothing_and_voids_earlier_checks)
{
    fake_says("login", "sign-in");
    auto before = claude_auth_generation(m_app);
    // Records a positive check under the current generation, so that the test can show it losing
    // its force once the sign-in has run.
    publish_claude_auth_check(m_app, before, true);
    EXPECT_TRUE(run_task(claude_login(m_app)));
    // A finished sign-in moves the generation by two: starting from 4, it would end at 6. Anything
    // tied to the old number is then refused.
    EXPECT_EQ(claude_auth_generation(m_app), before + 2);
    EXPECT_FALSE(claude_auth_admits(*claude(), before));
    // One argument per line, with the empty argument showing as an empty line.
    EXPECT_EQ(tavrin_test::read_file(fake_file("args")), "--setting-sources\n\nauth\nstatus\n")
        << "the sign-in is confirmed by the account status";
    EXPECT_TRUE(check().logged_in);
}

TEST_F(ClaudeLoginTest, an_unconfirmed_or_failed_sign_in_says_so)
{
    struct Case {
        const char* mode;
        std::string answer;
    };
    // Exit code 0 alone is not taken as proof: without a confirmed account it gives the "not
    // confirmed" sentence, while exit code 1 gives "did not finish".
    for (const auto& c : { Case { "exit 0", login_not_confirmed }, Case { "exit 1", login_not_finished } }) {
        fake_says("login", c.mode);
        EXPECT_EQ(run_task(claude_login(m_app)), std::unexpected(c.answer)) << c.mode;
    }
}

TEST_F(ClaudeLoginTest, cancelling_kills_the_sign_in_and_answers_the_cancel_sentence)
{
    EXPECT_FALSE(cancel_command()) << "nothing to cancel yet";
    auto login = start_login();
    // Waiting for the process id makes sure the cancel hits a running process. The next test
    // covers the earlier moment.
    int pid = login_pid();
    EXPECT_TRUE(cancel_command());
    EXPECT_EQ(login.get(), std::unexpected(std::string(claude_login_cancelled)));
    expect_gone(pid);
    EXPECT_FALSE(cancel_command()) << "the finished sign-in no longer listens";
}

TEST_F(ClaudeLoginTest, a_cancel_sent_while_the_sign_in_starts_ends_it_at_once)
{
    auto kills = std::make_shared<std::atomic<int>>(0);
    // Three states are needed: empty means the starter never ran, false means it ran but nobody
    // listened, and true means the cancel was taken.
    auto cancelled = std::make_shared<std::optional<bool>>();
    // Replaces the process starter and sends the cancel from inside it, so the sign-in must be
    // listening before it calls the starter.
    claude()->account.login_starter = [this, kills, cancelled](const process::Command&, asio::any_io_executor) {
        // The user's Cancel arrives while the process is being started.
        *cancelled = cancel_command();
        return std::expected<std::unique_ptr<ClaudeLoginProcess>, std::string>(std::make_unique<KillableLoginProcess>(kills));
    };
    EXPECT_EQ(run_task(claude_login(m_app)), std::unexpected(std::string(claude_login_cancelled)));
    EXPECT_EQ(*cancelled, std::optional<bool>(true)) << "the starting sign-in already listens";
    // The early cancel must still reach the process once it exists, and by a single kill.
    EXPECT_EQ(kills->load(), 1);
    EXPECT_FALSE(cancel_command()) << "the finished sign-in no longer listens";
}

TEST_F(ClaudeLoginTest, quitting_while_a_sign_in_runs_ends_it)
{
    // The exit below lasts as long as the process: no keeper is started after it.
    if (!tavrin_test::in_own_process())
        return;
    auto login = start_login();
    int pid = login_pid();
    ASSERT_TRUE(tavrin_test::process_alive(pid));
    // What the application's ordered exit does first.
    process::end_kept_children(std::chrono::seconds(1));
    expect_gone(pid);
    // Only that the sign-in finishes is required here, not which answer it gives, because the kill
    // comes from outside it.
    EXPECT_EQ(login.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST_F(ClaudeLoginTest, a_sign_in_past_its_deadline_is_killed)
{
    // Names one limit and leaves the others at their defaults. The fake keeps running, so 300 ms
    // is enough to reach the deadline.
    set_claude_account_limits({ .login_deadline = std::chrono::milliseconds(300) });
    auto answer = run_task(claude_login(m_app));
    EXPECT_EQ(answer, std::unexpected(login_not_finished));
    // The id file outlives the process, so it can be read after the answer has come.
    expect_gone(login_pid());
}

TEST_F(ClaudeLoginTest, a_process_that_ignores_the_kill_keeps_claude_blocked_until_it_is_reaped)
{
    // The sign-in waits 100 ms for the process and then 200 ms for the kill to work, so it gives
    // up after roughly 300 ms.
    set_claude_account_limits({ .login_deadline = std::chrono::milliseconds(100),
        .login_kill_wait = std::chrono::milliseconds(200) });
    auto control = std::make_shared<StubbornLoginProcess::Control>();
    claude()->account.login_starter = [control](const process::Command&, asio::any_io_executor) {
        return std::expected<std::unique_ptr<ClaudeLoginProcess>, std::string>(
            std::make_unique<StubbornLoginProcess>(control));
    };
    auto before = claude_auth_generation(m_app);
    EXPECT_EQ(run_task(claude_login(m_app)), std::unexpected(login_exit_unconfirmed));
    // The kill was tried at least once, yet the answer has to admit that the exit is not
    // confirmed.
    EXPECT_GE(control->kills.load(), 1);
    EXPECT_EQ(claude_auth_generation(m_app), before + 2);
    // The sign-in has answered, but the change guard is still held. Letting new work in now would
    // run it beside a process that may still change the credentials.
    EXPECT_EQ(provider_auth::begin_use(*provider_state(), provider_auth::AuthProvider::anthropic),
        std::unexpected(std::string("Anthropic billing or credentials are changing. Try again in a moment.")));

    // From here the process counts as gone. The release happens in the background, so the loop
    // below asks again every 10 ms for up to about ten seconds.
    control->may_exit = true;
    bool admitted = false;
    for (int i = 0; i < 1000 && !admitted; ++i) {
        admitted = provider_auth::begin_use(*provider_state(), provider_auth::AuthProvider::anthropic).has_value();
        if (!admitted)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(admitted) << "the reaper never released the change guard";
    // The late exit moves the generation once more, from before + 2 to before + 3, so checks made
    // while the process lingered are void as well.
    EXPECT_EQ(claude_auth_generation(m_app), before + 3);
}

// The change guard's real wait of 3 seconds.
TEST_F(ClaudeLoginTest, a_second_sign_in_gives_up_while_the_first_waits)
{
    auto first = start_login();
    // Called for its waiting alone: once the process id exists, the first sign-in holds the guard
    // that the second one needs.
    login_pid();
    EXPECT_EQ(run_task(claude_login(m_app)),
        std::unexpected(std::string(
            "Finish active Anthropic work and account requests before changing billing or credentials.")));
    EXPECT_TRUE(cancel_command());
    EXPECT_EQ(first.get(), std::unexpected(std::string(claude_login_cancelled)));
}

TEST_F(ClaudeLoginTest, the_real_claude_sign_in_can_be_cancelled)
{
    ASSERT_TRUE(std::filesystem::exists(tavrin_test::peer_claude())) << "run scripts/setup.sh to install the test peers";
    use_claude(tavrin_test::peer_claude());
    // Points the browser at a program that does nothing, so the real sign-in opens no window.
    m_env.set("BROWSER", "/bin/true");
    auto login = start_login();
    bool cancelled = false;
    // The real program leaves no process id file, so the test repeats the cancel every 10 ms until
    // a sign-in accepts it, for at most about five seconds.
    for (int i = 0; i < 500 && !cancelled; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        cancelled = cancel_command();
    }
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(login.get(), std::unexpected(std::string(claude_login_cancelled)));
    EXPECT_FALSE(check().logged_in);
}

}
}
