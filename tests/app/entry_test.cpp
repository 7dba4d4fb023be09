/*
 * Starts the real executable in child processes and compares its exit status, signal and both
 * output streams, then calls the start decision, the configuration builder and the startup line
 * format directly. Together the cases fix an order: the release-QA environment is examined first,
 * and only then does the first argument choose between bridge, disposal and desktop. In these runs
 * a desktop start shows as status 1 with the build-failed line, while a bridge start without a
 * profile gives status 1 and no text, so both values have to be compared.
 */
#include "app/entry.hpp"
#include "desktop/startup_guard/startup_guard.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "release_qa/qa_profile_fixture.hpp"
#include "support/test_support.hpp"

namespace tavrin_vazi_lib {
namespace {

using tavrin_test::run_program;

const std::string app = TAVRIN_APP_EXECUTABLE;

// The real executable, started with a controlled environment: status and the exact bytes
// written to standard error.
TEST(StartModes, exit_status_and_standard_error_bytes)
{
    tavrin_test::TempDir home;
    std::map<std::string, std::string> base {
        { "HOME", home.path().string() },
        { "PATH", "/usr/bin:/bin" },
        { "XDG_DATA_HOME", (home.path() / "data").string() },
    };
    // Copies the base and adds to it. Because insert keeps a key that is already there, a case can
    // add a variable this way but cannot replace HOME, PATH or XDG_DATA_HOME.
    auto with = [&](std::map<std::string, std::string> extra) {
        auto environment = base;
        environment.insert(extra.begin(), extra.end());
        return environment;
    };
    const std::string empty_root = "tavrin.release-qa rejected: TAVRIN_RELEASE_QA_ROOT cannot be empty\n";
    const std::string disposal = "tavrin.release-qa disposal requires an explicit owned QA profile\n";
    // Without a readable session file the bridge ends at once, saying nothing.
    const std::string bridge;
    const std::string build_failed = "tavrin.startup stage=native-build code=build-failed elapsed_ms=0\n";

    struct Case {
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment;
        int status;
        std::string standard_error;
    };
    const Case cases[] = {
        // The environment is examined before the arguments.
        { {}, with({ { "TAVRIN_RELEASE_QA_ROOT", "" } }), 78, empty_root },
        { { "--brenvolt-agent-bridge" }, with({ { "TAVRIN_RELEASE_QA_ROOT", "" } }), 78, empty_root },
        { { "--release-qa-dispose-store" }, base, 78, disposal },
        { { "--release-qa-dispose-store", "--brenvolt-agent-bridge" }, base, 78, disposal },
        { { "--brenvolt-agent-bridge" }, base, 1, bridge },
        { { "--brenvolt-agent-bridge", "/tmp/x", "more" }, base, 1, bridge },
        // Not a flag unless it is the whole first argument.
        { { "--release-qa-dispose-store=1" }, base, 1, build_failed },
        { { "word", "--brenvolt-agent-bridge" }, base, 1, build_failed },
        { { "--brenvolt-agent-bridge\xff" }, base, 1, build_failed },
        { { "--BRENVOLT-AGENT-BRIDGE" }, base, 1, build_failed },
        { {}, base, 1, build_failed },
    };
    for (const auto& c : cases) {
        auto outcome = run_program(app, c.arguments, c.environment);
        std::string label = c.arguments.empty() ? "(no arguments)" : c.arguments[0];
        // A child killed by a signal has no exit status of its own, so a crash is ruled out
        // separately.
        EXPECT_EQ(outcome.signal, 0) << label;
        EXPECT_EQ(outcome.exit_status, c.status) << label;
        EXPECT_EQ(outcome.standard_error, c.standard_error) << label;
        EXPECT_EQ(outcome.standard_output, "") << label;
    }
}

// The real executable with a release-QA profile: a valid one is activated (and leaves its
// "profile-open" record) before the start mode is decided.
TEST(StartModes, release_qa_profile_decides_before_the_arguments)
{
    tavrin_test::TempDir home;
    tavrin_test::QaProfileFolder profile;
    // Mode 0750 lets the group in, which breaks the 0700 rule for profile folders, so starts with
    // this folder must be rejected.
    tavrin_test::QaProfileFolder refused;
    ::chmod(refused.root().c_str(), 0750);
    auto environment = [&](const tavrin_test::QaProfileFolder& folder) {
        return std::map<std::string, std::string> {
            { "HOME", home.path().string() },
            { "PATH", "/usr/bin:/bin" },
            { "TAVRIN_RELEASE_QA_ROOT", folder.root().string() },
        };
    };
    const std::string build_failed = "tavrin.startup stage=native-build code=build-failed elapsed_ms=0\n";
    const std::string not_private = "tavrin.release-qa rejected: QA profile must be owned by the current user and private "
                                    "(0700 directories, 0600 files)\n";
    struct Case {
        std::vector<std::string> arguments;
        // Points at one of the fixtures above, which outlive the table; the case does not own the
        // folder.
        const tavrin_test::QaProfileFolder* folder;
        int status;
        std::string standard_error;
    };
    // The bridge flag with an accepted profile ends with 78 and no text, unlike the status 1 it
    // gives without a profile. With the refused folder, bridge and disposal give the same message,
    // because the profile is judged before the argument is.
    const Case cases[] = {
        { { "--brenvolt-agent-bridge" }, &profile, 78, "" },
        { { "--brenvolt-agent-bridge" }, &refused, 78, not_private },
        { { "--release-qa-dispose-store" }, &refused, 78, not_private },
        // With an owned profile the disposal goes on to the desktop start.
        { { "--release-qa-dispose-store" }, &profile, 1, build_failed },
        { {}, &profile, 1, build_failed },
    };
    for (const auto& c : cases) {
        auto outcome = run_program(app, c.arguments, environment(*c.folder));
        std::string label = c.arguments.empty() ? "(no arguments)" : c.arguments[0];
        EXPECT_EQ(outcome.signal, 0) << label;
        EXPECT_EQ(outcome.exit_status, c.status) << label;
        EXPECT_EQ(outcome.standard_error, c.standard_error) << label;
        EXPECT_EQ(outcome.standard_output, "") << label;
    }

    // One "profile-open" record per accepted start, each with its own process and run.
    std::istringstream lines(tavrin_test::read_file(profile.root() / "events.jsonl"));
    std::vector<nlohmann::json> records;
    for (std::string line; std::getline(lines, line);)
        records.push_back(nlohmann::json::parse(line));
    // Three of the five cases use the accepted folder: the bridge, the disposal and the plain
    // start. Even the bridge start that ended with 78 left its record, so a new case with this
    // folder changes the count.
    ASSERT_EQ(records.size(), 3u);
    for (const auto& record : records) {
        EXPECT_EQ(record["kind"], "profile-open");
        EXPECT_EQ(record["profileId"], tavrin_test::qa_profile_id);
        EXPECT_EQ(record["schemaVersion"], 1);
        EXPECT_EQ(record["details"]["providers"], "blocked");
    }
    // Records 0 and 1 come from the bridge and disposal starts, two processes, so both run and
    // process ids must differ.
    EXPECT_NE(records[0]["runId"], records[1]["runId"]);
    EXPECT_NE(records[0]["pid"], records[1]["pid"]);
    // The web view store belongs to the profile and not to the run, so the first and last starts
    // must name the same one.
    EXPECT_EQ(records[0]["details"]["webviewStoreId"], records[2]["details"]["webviewStoreId"]);
    EXPECT_FALSE(std::filesystem::exists(refused.root() / "events.jsonl"));

    // While another process holds the profile, a start is refused.
    int lock = ::open((profile.root() / "profile.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    // An flock lock belongs to the open file description, so a child that opens the file itself
    // meets it as a conflict. LOCK_NB turns a leftover holder into a failed assertion instead of a
    // hang.
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    auto outcome = run_program(app, {}, environment(profile));
    ::close(lock);
    EXPECT_EQ(outcome.exit_status, 78);
    EXPECT_EQ(outcome.standard_error, "tavrin.release-qa rejected: QA profile is already in use\n");
}

// The argument list passed here leaves out the program name. A bridge start without a second
// argument equals one with an empty path, and arguments after the path are dropped. The disposal
// case expects an early exit because the tests above gave their profiles to child processes only,
// not to this one.
TEST(StartModes, first_argument_decides_the_mode)
{
    using Args = std::vector<std::string_view>;
    EXPECT_EQ(decide_start_mode(Args {}), StartDecision(DesktopStart {}));
    EXPECT_EQ(decide_start_mode(Args { "--brenvolt-agent-bridge" }), StartDecision(BridgeStart { "" }));
    EXPECT_EQ(decide_start_mode(Args { "--brenvolt-agent-bridge", "/p", "ignored" }), StartDecision(BridgeStart { "/p" }));
    EXPECT_EQ(decide_start_mode(Args { "--brenvolt-agent-bridge", "" }), StartDecision(BridgeStart { "" }));
    EXPECT_EQ(decide_start_mode(Args { "x", "--brenvolt-agent-bridge" }), StartDecision(DesktopStart {}));
    EXPECT_EQ(decide_start_mode(Args { "--release-qa-dispose-store" }),
        StartDecision(EarlyExit { 78, "tavrin.release-qa disposal requires an explicit owned QA profile\n" }));
}

TEST(StartModes, configuration_builds_on_a_thread_with_a_large_stack)
{
    // 6 MiB of locals: more than many platforms give a thread by default.
    auto context = build_configuration([] {
        // Volatile keeps the compiler from dropping the array. Writing index 0 and index 6291455
        // touches both ends, so a stack that is too small fails here and does not go unnoticed.
        volatile char big[6 * 1024 * 1024];
        big[0] = 1;
        big[sizeof big - 1] = big[0];
        return app_context();
    });
    EXPECT_EQ(context.product_name, "Tavrin Zedi");
    ASSERT_EQ(context.windows.size(), 1u);
    EXPECT_EQ(context.windows[0].label, "main");
    EXPECT_EQ(context.windows[0].width, 1380);
    EXPECT_EQ(context.windows[0].min_height, 680);
}

TEST(StartModesDeathTest, configuration_failure_ends_with_status_101)
{
    // The process is ended by the failure, so the call runs in a death-test child. The pattern is
    // anchored at both ends, so the exception's own text, "broken", must not appear in the output.
    EXPECT_EXIT(build_configuration([]() -> AppContext { throw std::runtime_error("broken"); }),
        ::testing::ExitedWithCode(101), "^tavrin.startup the built-in configuration failed during creation\n$");
}

TEST(StartModes, startup_line_format)
{
    // The newline at the end is part of the returned line.
    EXPECT_EQ(startup_line("native-build", "build-failed", 0), "tavrin.startup stage=native-build code=build-failed elapsed_ms=0\n");
}

}
}
