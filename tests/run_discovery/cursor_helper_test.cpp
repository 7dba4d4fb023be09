// Helper runs of the Cursor agent, with the fake agent's one-shot mode: the isolated
// configuration and arguments it is started with, its answer, and the failures a real agent
// will not show on demand (a failed exit, a flood of output, a child holding the output).

#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/shared_state.hpp"
#include "run_discovery/discovery_workspace.hpp"
#include "run_discovery/native_helper.hpp"
#include "run_discovery/provider_failures.hpp"
#include "run_discovery/discovery.hpp"
#include "run_discovery/thread_titles.hpp"
#include "runtimes/cursor/cursor_state.hpp"
#include "support/async_support.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

using namespace tavrin_vazi_lib;
using namespace tavrin_vazi_lib::run_discovery;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;
using tavrin_test::run_task;

namespace {

// The directory comes from the build as a string literal, so the test does not depend on the
// directory it is started from.
const std::string fake_agent = std::string(TAVRIN_FAKES_DIR) + "/fake_cursor_agent";

// The fixture moves the temporary, home and data directories under one root and selects the fake
// agent's behaviour with FAKE_CURSOR_PRINT. Tests go either through the public entry points or
// through run(), which calls the native helper directly and lets them shorten its deadlines.
class CursorHelperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(m_temporary);
        fs::create_directories(m_home / ".cursor");
        m_env.set("TMPDIR", m_temporary.string());
        m_env.set("HOME", m_home.string());
        m_env.set("XDG_DATA_HOME", (m_root.path() / "data").string());
        m_env.set("TAVRIN_VAZI_CURSOR_PATH", fake_agent);
        // The log and the configuration copy lie outside m_temporary, so they outlast the
        // workspace and do not disturb the check that the temporary directory is empty.
        m_env.set("FAKE_CURSOR_LOG", (m_root.path() / "runs.log").string());
        m_env.set("FAKE_CURSOR_CONFIG_COPY", (m_root.path() / "config-copy.json").string());
        // A value inherited from the shell that runs the tests would otherwise change how the
        // agent behaves in tests that set none.
        m_env.unset("FAKE_CURSOR_PRINT");
        // The editor setting is there to be left out: the title test compares the whole isolated
        // configuration and fails if anything besides authInfo is carried over.
        std::ofstream(m_home / ".cursor" / "cli-config.json") << R"({"authInfo":{"accessToken":"token-1","email":"a@b.c"},"editor":{"vimMode":true}})";
        m_app.manage(std::make_shared<cursor::CursorState>());
        m_state = std::make_shared<RunDiscoveryState>();
        m_state->set_usage_sink([this](const std::string& text) {
            std::lock_guard lock(m_mutex);
            m_reports.push_back(json::parse(text));
        });
    }

    static RunDiscoveryOptions options(std::string request_id = "cursor-1")
    {
        RunDiscoveryOptions chosen;
        chosen.request_id = std::move(request_id);
        chosen.provider = "cursor";
        chosen.model = "auto";
        chosen.effort = "default";
        return chosen;
    }

    /// One native run of `kind` in a fresh workspace, answering the raw output or a sentence.
    std::expected<std::string, std::string> run(NativeTaskKind kind, HelperDeadlines deadlines = application_deadlines,
        std::string provider = "cursor", std::string prompt = "TITLE:Unused", bool cancelled = false)
    {
        auto reserved = m_state->reserve("direct");
        EXPECT_TRUE(reserved);
        // The flag is set on the reserved entry before the run begins, so a cancelled request is
        // already cancelled when the helper first looks at it.
        reserved->entry()->cancelled = cancelled;
        auto workspace = DiscoveryWorkspace::create(reserved->entry());
        EXPECT_TRUE(workspace);
        auto chosen = options("direct");
        chosen.provider = std::move(provider);
        // The workspace doubles as the project directory, since these runs are about the process
        // and not about any project content.
        chosen.cwd = workspace->path().string();
        std::string output;
        // This parser accepts everything and only copies the text out. It writes to a local by
        // reference, which is sound because run_task delivers the answer before this function
        // returns.
        NativeAnswerParser parser = [&output](std::string_view text) -> std::expected<void, std::string> {
            output = text;
            return {};
        };
        // The reservation and the workspace are locals here and have to outlive the run. The
        // workspace is cleaned up before the answer is examined, so failed runs are tidied as
        // well.
        auto answer = run_task(run_native_helper(m_app, *reserved, chosen, *workspace, parser, std::move(prompt), kind, deadlines));
        (void)workspace->cleanup_after_request();
        if (!answer)
            return std::unexpected(answer.error());
        return output;
    }

    // Returns a copy made under the lock, so callers can index into it without holding m_mutex.
    std::vector<json> reports()
    {
        std::lock_guard lock(m_mutex);
        return m_reports;
    }

    tavrin_test::TempDir m_root;
    fs::path m_temporary = m_root.path() / "tmp";
    fs::path m_home = m_root.path() / "home";
    tavrin_test::ScopedEnv m_env;
    SharedState m_app;
    std::shared_ptr<RunDiscoveryState> m_state;
    std::mutex m_mutex;
    std::vector<json> m_reports;
};

}

TEST_F(CursorHelperTest, a_title_from_the_agent_with_only_the_sign_in_and_no_tools)
{
    // Only the rest of the TITLE: line is expected back; the second line of the prompt must not
    // end up in the title.
    auto title = run_task(run_thread_title(m_app, m_state, options(), "TITLE:Tidy the release script\nIt is slow."));
    ASSERT_TRUE(title) << title.error();
    EXPECT_EQ(*title, "Tidy the release script");

    // Only the account's sign-in reached the isolated configuration, with every tool denied.
    auto config = json::parse(tavrin_test::read_file(m_root.path() / "config-copy.json"));
    // The comparison covers the whole document, so one extra key, such as the planted editor
    // setting, fails the test.
    EXPECT_EQ(config, (json { { "authInfo", { { "accessToken", "token-1" }, { "email", "a@b.c" } } }, { "permissions", text_only_cursor_permissions() } }));
    auto runs = tavrin_test::read_file(m_root.path() / "runs.log");
    // The log separates arguments with tabs, and the tabs at both ends make this match whole
    // arguments in this exact order. The match stops at --workspace because the path after it
    // differs from run to run.
    EXPECT_NE(runs.find("\t-p\t--output-format\tjson\t--mode\task\t--sandbox\tenabled\t--trust\t--workspace\t"), std::string::npos) << runs;
    // The line feed directly after the value shows that the model is the last argument.
    EXPECT_NE(runs.find("\t--model\tauto\n"), std::string::npos) << runs;

    auto usage = reports();
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0]["provider"], "cursor");
    EXPECT_EQ(usage[0]["purpose"], "thread-title");
    EXPECT_EQ(usage[0]["outcome"], "completed");
    EXPECT_EQ(usage[0]["usage"]["inputTokens"], 40);
    EXPECT_TRUE(fs::is_empty(m_temporary));
}

TEST_F(CursorHelperTest, an_agent_that_asks_to_inspect_instead_of_using_its_tools_is_refused)
{
    m_env.set("FAKE_CURSOR_PRINT", "inspect");
    auto project = m_root.path() / "project";
    // The project has a dev script to find, so the refusal comes from the agent's reply and not
    // from an empty project.
    tavrin_test::write_file(project / "package.json", R"({"scripts":{"dev":"vite"}})");
    auto chosen = options("discover-cursor");
    chosen.cwd = project.string();
    auto found = run_task(run_discovery_start(m_app, m_state, chosen, DiscoveryPurpose::Run));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "The provider requested inspection instead of using its project tools. Please retry discovery.");
    // The reservation has to be released on the failure path too, or the request would go on
    // counting as active.
    EXPECT_EQ(m_state->active_count(), 0u);
    // Only names with the workspace prefix are refused here; other entries in the temporary
    // directory would not fail this test.
    for (const auto& entry : fs::directory_iterator(m_temporary))
        EXPECT_FALSE(entry.path().filename().string().starts_with("tavrin-run-discovery-")) << entry.path();
}

// The runs below share one fixture, so their reports and log lines pile up. The first check can
// expect exactly one report, while later ones look at the last.
TEST_F(CursorHelperTest, failures_a_real_agent_does_not_show_on_demand)
{
    m_env.set("FAKE_CURSOR_PRINT", "exit:3");
    auto failed = run(NativeTaskKind::ThreadTitle);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Cursor Agent could not discover a run command: error: sign in required");
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0]["outcome"], "failed");
    // A title run never writes the failure log; a discovery does.
    auto log = m_root.path() / "data" / "dev.tavrin.zedi" / std::string(failure_log_name);
    // This check has to come before the discovery run below, which creates the very file that must
    // not exist yet.
    EXPECT_FALSE(fs::exists(log));
    EXPECT_FALSE(run(NativeTaskKind::Discovery));
    ASSERT_TRUE(fs::exists(log)) << "no failure log";
    EXPECT_NE(tavrin_test::read_file(log).find("provider: cursor\nmodel: auto\neffort: default\n"), std::string::npos);
    // The 3 from exit:3 reappears as the exit status, and the failure is sorted under
    // authentication.
    EXPECT_NE(tavrin_test::read_file(log).find("status: exit status: 3\ncategory: authentication\n"), std::string::npos);

    m_env.set("FAKE_CURSOR_PRINT", "flood");
    auto flood = run(NativeTaskKind::ThreadTitle);
    ASSERT_FALSE(flood);
    EXPECT_EQ(flood.error(), "Run command discovery exceeded its output limit.");
    EXPECT_EQ(reports().back()["outcome"], "failed");

    m_env.set("FAKE_CURSOR_PRINT", "grandchild");
    HelperDeadlines quick;
    // Only the wait for the output to close is shortened, to half a second instead of the
    // application's five, so the test reaches that limit quickly.
    quick.readers = 500ms;
    auto held = run(NativeTaskKind::ThreadTitle, quick);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error(), "Run command discovery output did not close.");
    // The agent's group (its id is the agent's, first on its log line) goes with the test.
    {
        auto runs = tavrin_test::read_file(m_root.path() / "runs.log");
        // The log ends with a line feed, so the search starts one character before it and finds
        // the end of the previous line; adding 1 gives the start of the last line. With a single
        // line rfind returns npos, and npos + 1 wraps to 0, which is again the right start. The
        // kill then reads the leading number and negates it to signal the whole process group.
        auto last = runs.substr(runs.rfind('\n', runs.size() - 2) + 1);
        ::kill(-std::stoi(last), SIGKILL);
    }

    m_env.set("FAKE_CURSOR_PRINT", "hang");
    // Title runs are bound by the short task limit, 45 seconds in the application. The shortened
    // reader limit from the previous case still applies as well.
    quick.short_task_exit = 500ms;
    auto hung = run(NativeTaskKind::ThreadTitle, quick);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error(), "Run command discovery timed out.");
    // Running out of time has its own outcome, unlike the flood above, which is reported as a
    // plain failure.
    EXPECT_EQ(reports().back()["outcome"], "timed-out");
    EXPECT_EQ(m_state->active_count(), 0u);
}

TEST_F(CursorHelperTest, the_account_file_is_read_within_its_bounds)
{
    auto file = m_root.path() / "cli-config.json";
    struct Case {
        std::string text;
        std::string expected;
    };
    std::string padded = R"({"authInfo":{}})";
    // The JSON takes 15 bytes, so 65,521 spaces bring the file to exactly 65,536, the largest size
    // accepted. The spaces do not change the parsed value, and the second case goes over the limit
    // by a single byte.
    std::string exact = padded + std::string(65'536 - padded.size(), ' ');
    for (const auto& c : {
             // Valid JSON of the wrong shape counts as not being signed in, while text that is not
             // JSON is called malformed. The two sentences must stay apart because they ask the
             // user for different things.
             Case { exact, R"({"authInfo":{}})" },
             Case { exact + " ", "Cursor account configuration is unexpectedly large." },
             Case { "[1]", "Cursor is not signed in. Sign in with Cursor Agent, then try again." },
             Case { R"({"authInfo":"x"})", "Cursor is not signed in. Sign in with Cursor Agent, then try again." },
             Case { "{nope", "Cursor account configuration is malformed." },
         }) {
        // Each case replaces the previous content, and the temporary stream closes at the end of
        // the statement, so the read below sees the complete file.
        std::ofstream(file, std::ios::trunc) << c.text;
        auto read = read_cursor_account_file(file);
        EXPECT_EQ(read ? read->dump() : read.error(), c.expected);
    }
    // A missing file gives the same sentence as a file without a usable sign-in.
    EXPECT_EQ(read_cursor_account_file(m_root.path() / "missing").error(), "Cursor is not signed in. Sign in with Cursor Agent, then try again.");
}

TEST_F(CursorHelperTest, refusals_before_anything_starts_and_an_agent_that_never_reads)
{
    // The chat-completions providers never reach the native run; a cancelled request starts nothing.
    for (const char* provider : { "openrouter", "lmstudio" }) {
        auto refused = run(NativeTaskKind::ThreadTitle, application_deadlines, provider);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Run command discovery does not support this provider.");
    }
    auto cancelled = run(NativeTaskKind::ThreadTitle, application_deadlines, "cursor", "TITLE:Unused", true);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "Run command discovery was cancelled.");
    // The missing log proves that none of the runs so far started the agent. This and the check
    // for no reports have to stay above the last run, whose expected count of one report relies on
    // them.
    EXPECT_FALSE(fs::exists(m_root.path() / "runs.log"));
    EXPECT_TRUE(reports().empty());

    // A prompt larger than the pipe holds, to an agent that never reads it.
    m_env.set("FAKE_CURSOR_PRINT", "no-read");
    HelperDeadlines quick;
    quick.input_write = 500ms;
    // A pipe on Linux holds 65,536 bytes by default, so 300,000 bytes cannot all be written while
    // nobody reads. The write stalls and the half-second input limit ends the run.
    auto stuck = run(NativeTaskKind::Preferences, quick, "cursor", std::string(300'000, 'p'));
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error(), "Run command discovery timed out while sending project metadata.");
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0]["outcome"], "timed-out");
    EXPECT_EQ(reports()[0]["purpose"], "preference-learning");
    EXPECT_EQ(m_state->active_count(), 0u);
}

// Other tests shorten their own copies of the deadlines, so none of them would notice a changed
// application limit. This one fails on such a change and makes it a deliberate step.
TEST(HelperDeadlinesPinned, the_application_runs_with_these_limits)
{
    constexpr HelperDeadlines limits = application_deadlines;
    EXPECT_EQ(limits.input_write, 30s);
    EXPECT_EQ(limits.discovery_exit, 300s);
    EXPECT_EQ(limits.short_task_exit, 45s);
    EXPECT_EQ(limits.readers, 5s);
    EXPECT_EQ(limits.reap, 5s);
    EXPECT_EQ(limits.http_connect, 8s);
    EXPECT_EQ(limits.http_exchange, 90s);
    EXPECT_EQ(limits.key_read, 4s);
    EXPECT_EQ(limits.tombstone_age, 120s);
    EXPECT_EQ(limits.cancel_wait, 10s);
}
