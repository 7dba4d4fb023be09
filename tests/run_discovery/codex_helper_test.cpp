// A Codex helper run as the application starts `codex exec`, with a small script in its place
// that notes what it was given: the account check through the app server first, the private
// Codex home, no inherited OpenAI credentials, the prompt on standard input without a line
// feed, and the answer and usage read from its event stream.

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/shared_state.hpp"
#include "provider_auth/provider_auth_state.hpp"
#include "run_discovery/thread_titles.hpp"
#include "run_discovery/user_text_inputs.hpp"
#include "runtimes/common/runtime_state.hpp"
#include "support/async_support.hpp"
#include "support/fake_codex_runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

using namespace tavrin_vazi_lib;
using namespace tavrin_vazi_lib::run_discovery;
namespace fs = std::filesystem;
using json = nlohmann::json;
using tavrin_test::run_task;

namespace {

/// Answers --version as codex does; otherwise notes its arguments, environment and input, and
/// prints an exec event stream whose message is the title in FAKE_TITLE.
constexpr const char* codex_script = R"(#!/bin/sh
if [ "$1" = "--version" ]; then echo "codex-cli 0.169.0"; exit 0; fi
notes="$FAKE_CODEX_NOTES"
printf '%s\n' "$@" > "$notes/argv"
env > "$notes/env"
pwd > "$notes/cwd"
cat > "$notes/stdin"
echo '{"type":"thread.started","thread_id":"t1"}'
echo '{"type":"item.completed","item":{"id":"i0","type":"error","message":"`multi_agent_mode` is ignored"}}'
echo '{"type":"turn.started"}'
printf '{"type":"item.completed","item":{"id":"i1","type":"agent_message","text":"{\\"title\\":\\"%s\\"}"}}\n' "$FAKE_TITLE"
echo '{"type":"turn.completed","usage":{"input_tokens":200,"cached_input_tokens":50,"cache_write_input_tokens":0,"output_tokens":12,"reasoning_output_tokens":4}}'
)";

// The fixture builds a whole fake installation under one temporary root and points the application
// at it through environment variables, so a test only has to start a run and read what was left
// behind. Tests change m_codex or the environment before they start a run.
class CodexHelperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // All three directories have to exist first: the script's redirections into the notes
        // directory and the stream that writes the billing file create files but no directories.
        fs::create_directories(m_temporary);
        fs::create_directories(m_notes);
        fs::create_directories(m_data / "dev.tavrin.zedi");
        auto executable = m_root.path() / "codex";
        // The stream is a temporary, so the script is flushed and closed at the end of this
        // statement, before anything tries to run it.
        std::ofstream(executable) << codex_script;
        // A newly written file has no execute permission, and without it the script could not be
        // started.
        fs::permissions(executable, fs::perms::owner_all);
        m_env.set("TMPDIR", m_temporary.string());
        m_env.set("XDG_DATA_HOME", m_data.string());
        m_env.set("TAVRIN_VAZI_CODEX_PATH", executable.string());
        m_env.set("FAKE_CODEX_NOTES", m_notes.string());
        m_env.set("FAKE_TITLE", "Trim the build cache");
        // Both keys are planted in the parent environment so that finding neither in the helper's
        // environment proves they were removed.
        m_env.set("OPENAI_API_KEY", "sk-inherited");
        m_env.set("CODEX_API_KEY", "sk-inherited-too");
        // The billing choice for openai has to agree with the account type set on the fake runtime
        // just below. Here both say apiKey; the second test breaks the match by changing only the
        // account.
        std::ofstream(m_data / "dev.tavrin.zedi" / "provider-billing.json") << R"({"openai":"apiKey","claude":"subscription"})";
        m_codex->account = { { "account", { { "type", "apiKey" } } } };
        auto runtime = std::make_shared<RuntimeState>();
        // The runtime state and the fixture share the same fake, so a test can change its account
        // or count its requests after the state has been handed to m_app.
        runtime->codex = m_codex;
        m_app.manage(runtime);
        m_app.manage(std::make_shared<provider_auth::ProviderAuthState>());
        m_state = std::make_shared<RunDiscoveryState>();
        // Reports are added under m_mutex, and tests take the same lock before they look at
        // m_reports. A report that is not valid JSON makes the parse throw.
        m_state->set_usage_sink([this](const std::string& text) {
            std::lock_guard lock(m_mutex);
            m_reports.push_back(json::parse(text));
        });
    }

    // The fast flag is what the first test later looks for as the service_tier="priority" argument
    // and as the priority tier in the usage report.
    static RunDiscoveryOptions options()
    {
        RunDiscoveryOptions chosen;
        chosen.request_id = "codex-1";
        chosen.provider = "openai";
        chosen.model = "gpt-5.4";
        chosen.effort = "low";
        chosen.fast = true;
        return chosen;
    }

    // Reads one of the files the script writes. They exist only after a real run, because a
    // --version call exits before the first note.
    std::string note(const char* name) const { return tavrin_test::read_file(m_notes / name); }

    tavrin_test::TempDir m_root;
    // These paths are built from m_root by their initializers, which run in declaration order, so
    // m_root has to stay above them.
    fs::path m_temporary = m_root.path() / "tmp";
    fs::path m_notes = m_root.path() / "notes";
    fs::path m_data = m_root.path() / "data";
    tavrin_test::ScopedEnv m_env;
    SharedState m_app;
    std::shared_ptr<tavrin_test::FakeCodexRuntime> m_codex = std::make_shared<tavrin_test::FakeCodexRuntime>();
    std::shared_ptr<RunDiscoveryState> m_state;
    std::mutex m_mutex;
    std::vector<json> m_reports;
};

}

TEST_F(CodexHelperTest, a_title_from_codex_exec_in_its_private_home_without_inherited_keys)
{
    auto title = run_task(run_thread_title(m_app, m_state, options(), "Please trim the build cache"));
    ASSERT_TRUE(title) << title.error();
    EXPECT_EQ(*title, "Trim the build cache");
    // The account is asked for exactly once for each title. The fake counts requests by method
    // name.
    EXPECT_EQ(m_codex->requests["account/read"], 1);

    auto environment = note("env");
    // The line feed at the end makes the whole value match, so a longer path that merely begins
    // with the private home would not pass.
    EXPECT_NE(environment.find("CODEX_HOME=" + (m_data / "dev.tavrin.zedi" / "codex-home").string() + "\n"), std::string::npos);
    EXPECT_EQ(environment.find("OPENAI_API_KEY="), std::string::npos);
    EXPECT_EQ(environment.find("CODEX_API_KEY="), std::string::npos);
    // The prompt as it is, no line feed added; the run works in its workspace, which is gone.
    EXPECT_EQ(note("stdin"), title_prompt("Please trim the build cache"));
    EXPECT_TRUE(note("cwd").starts_with((m_temporary / "tavrin-run-discovery-").string()));
    // By the time the title is returned the workspace has been removed, which is why the checks on
    // its content use the copies in the notes directory.
    EXPECT_TRUE(fs::is_empty(m_temporary));
    // The script prints one argument per line, so each line feed in the expected texts below marks
    // the end of an argument.
    auto argv = note("argv");
    EXPECT_TRUE(argv.starts_with("exec\n--ephemeral\n--json\n")) << argv;
    EXPECT_NE(argv.find("service_tier=\"priority\"\n"), std::string::npos);
    EXPECT_NE(argv.find("features.shell_tool=false\n"), std::string::npos);
    // The title run's settings come between the schema and the closing "-" (standard input).
    auto workspace = note("cwd").substr(0, note("cwd").size() - 1);
    EXPECT_NE(argv.find("--output-schema\n" + workspace + "/result-schema.json\n--config\nfeatures.shell_tool=false\n"), std::string::npos) << argv;
    EXPECT_TRUE(argv.ends_with("web_search=\"disabled\"\n-\n")) << argv;

    std::lock_guard lock(m_mutex);
    ASSERT_EQ(m_reports.size(), 1u);
    EXPECT_EQ(m_reports[0]["provider"], "openai");
    EXPECT_EQ(m_reports[0]["serviceTier"], "priority");
    EXPECT_EQ(m_reports[0]["outcome"], "completed");
    // The script's final event includes a cache write count, even though it is 0, and that makes
    // the counts complete. Without that field a Codex run is only partial.
    EXPECT_EQ(m_reports[0]["tokenAvailability"], "reported");
    EXPECT_EQ(m_reports[0]["usage"]["inputTokens"], 200);
    EXPECT_EQ(m_reports[0]["usage"]["reasoningOutputTokens"], 4);
}

TEST_F(CodexHelperTest, an_account_that_does_not_fit_the_billing_starts_nothing)
{
    // The billing file still says apiKey while the account is now a chatgpt one. The change is
    // seen because the runtime holds this same object.
    m_codex->account = { { "account", { { "type", "chatgpt" } } } };
    auto title = run_task(run_thread_title(m_app, m_state, options(), "Please trim the build cache"));
    ASSERT_FALSE(title);
    EXPECT_EQ(title.error(), title_failure_sentence);
    // The argument list is the first note the script writes, so its absence shows that no exec run
    // began. A --version call would leave no trace here.
    EXPECT_FALSE(fs::exists(m_notes / "argv"));
    std::lock_guard lock(m_mutex);
    EXPECT_TRUE(m_reports.empty());
}
