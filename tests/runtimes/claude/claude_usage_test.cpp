/*
 * Exercises the Claude usage reader at two levels: plain tests feed text to the line parser and
 * the failure classifier, and fixture tests run whole probes against a fake claude. The fixture
 * steers the fake through small files written with fake_says and reads back the files that record
 * its runs and arguments. Probes run on the shared async runtime while the test thread blocks on
 * futures, so a test can overlap two requests or end one midway. SetUp gives a signed-in
 * subscription account with a good answer, and a test changes only what it needs.
 */
#include "provider_auth/claude_usage.hpp"

#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/process/child_lifetime.hpp"
#include "claude_account_fixture.hpp"
#include "ipc/command_registry.hpp"

namespace tavrin_vazi_lib {
namespace {

using namespace std::chrono_literals;

TEST(ClaudeUsageResult, LineTable)
{
    // Nine lines go in and five windows come out. Dropped are the week without a bracketed name,
    // the session line with no space after its colon, "lots%" and the unknown heading. Indentation
    // and the carriage return do not hurt the first line.
    auto windows = parse_claude_usage_result(
        "  Current session: 23% used · resets 5pm\r\n"
        "Current week (all models): 105% used\n"
        "Current week (Opus): 4.5% used\n"
        "Current week: 10% used\n"
        "Current session:23% used\n"
        "Current session: lots% used\n"
        "Current week (Sonnet): -3% used · resets \n"
        "Something else: 5% used\n"
        "Current session: nan% used · resets Monday 9am (UTC)");
    ASSERT_EQ(windows.size(), 5u);
    // Percentages are clamped to 0..100, so 105 becomes 100 and -3 becomes 0. "nan%" keeps its
    // window but gets a null percentage, and a reset label that is blank after "resets" becomes
    // null too.
    EXPECT_EQ(claude_usage_json(windows).dump(),
        R"({"windows":[{"label":"5h","usedPercent":23.0,"resetLabel":"5pm"},)"
        R"({"label":"Weekly","usedPercent":100.0,"resetLabel":null},)"
        R"({"label":"Weekly Opus","usedPercent":4.5,"resetLabel":null},)"
        R"({"label":"Weekly Sonnet","usedPercent":0.0,"resetLabel":null},)"
        R"json({"label":"5h","usedPercent":null,"resetLabel":"Monday 9am (UTC)"}]})json");
    EXPECT_TRUE(parse_claude_usage_result("no windows here").empty());
}

TEST(ClaudeUsageResult, FailureCodeFromStandardError)
{
    // The wordings differ in case and in where the telling word stands, so a matcher that respects
    // case or expects a fixed prefix fails here.
    for (const char* text : { "Error: Not logged in", "HTTP 401", "OAuth token expired", "Please LOGIN again", "Unauthorized" })
        EXPECT_EQ(claude_usage_failure_vazi(text), "CLAUDE_USAGE_AUTH_REQUIRED") << text;
    // Empty text and bytes that are not valid UTF-8 must fall through to the general code instead
    // of throwing.
    for (const char* text : { "Rate limited", "", "\xff\xfe broken" })
        EXPECT_EQ(claude_usage_failure_vazi(text), "CLAUDE_USAGE_UNAVAILABLE") << text;
}

class ClaudeUsage : public tavrin_test::ClaudeAccountTest {
protected:
    // This override replaces the base SetUp, so the base must be called explicitly, and first.
    void SetUp() override
    {
        ClaudeAccountTest::SetUp();
        set_billing("\"subscription\"");
        fake_says("signed-in", "");
        // In the raw string, \n is a JSON escape: the fake prints one line, and parsing turns the
        // result into two lines.
        fake_says("usage-stdout",
            R"({"type": "result", "result": "Current session: 23% used · resets 5pm\nCurrent week (all models): 105% used"})");
        provider_auth::register_claude_usage_commands(m_registry);
    }

    // Returns at once with the probe running. The arguments are moved into the coroutine, so they
    // outlive this call; an exception in it would come out of get().
    std::future<ClaudeUsageOutcome> start(std::string account, std::optional<std::string> runtime = std::nullopt)
    {
        return boost::asio::co_spawn(AsyncRuntime::shared().executor(),
            read_claude_usage(m_app, std::move(account), std::move(runtime)), boost::asio::use_future);
    }

    ClaudeUsageOutcome usage(std::string account = "me@example.com", std::optional<std::string> runtime = std::nullopt)
    {
        return start(std::move(account), std::move(runtime)).get();
    }

    // Counts only runs whose recorded line names /usage, so other calls of the fake do not disturb
    // the number. Without the file nothing has run yet, which is 0.
    std::size_t usage_runs() const
    {
        if (!std::filesystem::exists(fake_file("runs")))
            return 0;
        std::istringstream lines(tavrin_test::read_file(fake_file("runs")));
        std::size_t count = 0;
        for (std::string line; std::getline(lines, line);)
            count += line.find("/usage") != std::string::npos ? 1 : 0;
        return count;
    }

    static ClaudeUsageOutcome failure(const char* code) { return std::unexpected(std::string(code)); }

    CommandRegistry m_registry;
};

TEST_F(ClaudeUsage, TheCommandAnswersWindowsFromClaudeZedi)
{
    CommandInvocation call(
        "claude_usage", "main", nlohmann::json { { "accountKey", "me@example.com" }, { "runtimePath", nullptr } }, m_app);
    auto pending = boost::asio::co_spawn(
        AsyncRuntime::shared().executor(), (*m_registry.task("claude_usage"))(std::move(call)), boost::asio::use_future);
    auto answer = pending.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(std::get<JsonText>(*answer).text,
        R"({"windows":[{"label":"5h","usedPercent":23.0,"resetLabel":"5pm"},{"label":"Weekly","usedPercent":100.0,"resetLabel":null}]})");
    EXPECT_EQ(usage_runs(), 1u);
    // The log holds one argument per line, so the blank line after --setting-sources is an empty
    // argument.
    auto arguments = tavrin_test::read_file(fake_file("args"));
    EXPECT_EQ(arguments, "--setting-sources\n\n--strict-mcp-config\n-p\n/usage\n--output-format\njson\n"
                         "--no-session-persistence\n--max-turns\n1\n--model\nhaiku\n");
    EXPECT_EQ(child_environment()["ENABLE_CLAUDEAI_MCP_SERVERS"], "false");
}

TEST_F(ClaudeUsage, RequestsOfOneScopeShareOneProcess)
{
    // The fake sleeps a second and the second request follows after 200 ms, so it arrives while
    // the first probe is still running.
    fake_says("usage-sleep", "1");
    auto first = start("me@example.com", "/opt/claude");
    std::this_thread::sleep_for(200ms);
    auto second = start("me@example.com", "/opt/claude");
    auto one = first.get();
    auto two = second.get();
    ASSERT_TRUE(one) << one.error();
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ(claude_usage_json(*one), claude_usage_json(*two));
    EXPECT_EQ(usage_runs(), 1u);
    // A request after the probe finished asks again.
    EXPECT_TRUE(usage("me@example.com", "/opt/claude"));
    EXPECT_EQ(usage_runs(), 2u);
}

TEST_F(ClaudeUsage, ANewScopeTurnsTheRunningProbeAway)
{
    fake_says("usage-sleep", "1");
    auto first = start("me@example.com");
    std::this_thread::sleep_for(200ms);
    auto second = start("someone-else@example.com");
    // The older request loses. Its process had already started, which is why two runs are counted
    // below.
    EXPECT_EQ(first.get(), failure("CLAUDE_USAGE_SCOPE_CHANGED"));
    EXPECT_TRUE(second.get());
    EXPECT_EQ(usage_runs(), 2u);
}

TEST_F(ClaudeUsage, MalformedScopesStartNothing)
{
    // An account must have 1 to 1024 characters and a runtime path at most 32,768. These three
    // calls miss by one step and are refused before a process starts; the accepted call below sits
    // exactly on both limits.
    EXPECT_EQ(usage(""), failure("CLAUDE_USAGE_SCOPE_CHANGED"));
    EXPECT_EQ(usage(std::string(1025, 'k')), failure("CLAUDE_USAGE_SCOPE_CHANGED"));
    EXPECT_EQ(usage("me", std::string(32'769, 'p')), failure("CLAUDE_USAGE_SCOPE_CHANGED"));
    EXPECT_EQ(usage_runs(), 0u);
    EXPECT_TRUE(usage(std::string(1024, 'k'), std::string(32'768, 'p')));
    EXPECT_EQ(usage_runs(), 1u);
}

TEST_F(ClaudeUsage, ApiKeyBillingHasNoUsage)
{
    set_billing("\"apiKey\"");
    EXPECT_EQ(usage(), failure("CLAUDE_USAGE_API_BILLING"));
    EXPECT_EQ(fake_runs(), 0u);
}

TEST_F(ClaudeUsage, ASignedOutAccountIsAskedToSignIn)
{
    std::filesystem::remove(fake_file("signed-in"));
    // This failure is a sentence for the user, not a code like the others.
    EXPECT_EQ(usage(),
        failure("Sign in with your Claude subscription in Settings › Models & accounts before starting Claude work."));
    EXPECT_EQ(usage_runs(), 0u);
}

TEST_F(ClaudeUsage, OutcomeTable)
{
    // A null code means the outcome must be a success.
    struct Case {
        const char* stdout_text;
        const char* stderr_text;
        int exit;
        const char* code;
    };
    // A failing exit is judged by standard error, a clean one by standard output. A missing result
    // and a non-text one both count as empty, and a document is still found after a line of plain
    // text.
    for (const auto& each : std::initializer_list<Case> {
             { "", "Error: Not logged in", 1, "CLAUDE_USAGE_AUTH_REQUIRED" },
             { "", "Rate limited", 1, "CLAUDE_USAGE_UNAVAILABLE" },
             { "plain words, no document", "", 0, "CLAUDE_USAGE_UNSUPPORTED" },
             { R"({"type": "result"})", "", 0, "CLAUDE_USAGE_EMPTY" },
             { R"({"result": 5})", "", 0, "CLAUDE_USAGE_EMPTY" },
             { R"({"result": "Nothing to report"})", "", 0, "CLAUDE_USAGE_PARSE_FAILED" },
             { "note\n{\"result\": \"Current session: 1% used\"}\n", "", 0, nullptr },
         }) {
        fake_says("usage-stdout", each.stdout_text);
        fake_says("usage-stderr", each.stderr_text);
        fake_says("usage-exit", std::to_string(each.exit));
        // A new scope each time, so no stored outcome answers.
        auto outcome = usage(each.stdout_text + std::string("|") + each.stderr_text);
        if (each.code == nullptr)
            EXPECT_TRUE(outcome) << each.stdout_text;
        else
            EXPECT_EQ(outcome, failure(each.code)) << each.stdout_text;
    }
    fake_says("usage-exit", "0");
    // Valid JSON of more than 300,000 bytes gets the same code as output without a document.
    fake_says("usage-stdout", "{\"result\": \"" + std::string(300'000, 'x') + "\"}");
    EXPECT_EQ(usage("large"), failure("CLAUDE_USAGE_UNSUPPORTED"));
}

TEST_F(ClaudeUsage, QuittingWhileAProbeRunsEndsIt)
{
    // The exit below lasts as long as the process: no keeper is started after it.
    if (!tavrin_test::in_own_process())
        return;
    fake_says("usage-hang", "");
    auto probe = start("me@example.com", std::nullopt);
    int pid = -1;
    // Waits about ten seconds at most. The file can exist before its text is written, so an empty
    // read is tried again.
    for (int i = 0; i < 1000 && pid <= 0; ++i) {
        if (std::filesystem::exists(fake_file("usage-pid")))
            if (auto text = tavrin_test::read_file(fake_file("usage-pid")); !text.empty())
                pid = std::stoi(text);
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(pid, 0);
    // What the application's ordered exit does first. The keeper's sweep of the process table
    // may outlast the exit's own wait on a busy machine: the probe's end is awaited, and its
    // answer tells the exit's kill from the probe's own deadline.
    process::end_kept_children(std::chrono::seconds(1));
    ASSERT_EQ(probe.wait_for(30s), std::future_status::ready);
    // The probe's own deadline would answer CLAUDE_USAGE_TIMEOUT, as the next test shows.
    EXPECT_EQ(probe.get(), failure("CLAUDE_USAGE_UNAVAILABLE"));
    EXPECT_FALSE(tavrin_test::process_alive(pid));
}

TEST_F(ClaudeUsage, AHangingClaudeZediTimesOutAndIsKilled)
{
    fake_says("usage-hang", "");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(usage(), failure("CLAUDE_USAGE_TIMEOUT"));
    // Only a lower bound is checked: an immediate failure is caught, and a slow machine cannot
    // break the test.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 9s);
}

}
}
