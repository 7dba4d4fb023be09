/*
 * Runs run_bounded_git first against a fake git, whose exit, output size and hanging are picked
 * through the environment, and then against the real one. Each call goes through run_in, whose
 * defaults let a test name just the argument it is about. The fake runs check the answer and then
 * that the process group is gone; the real runs check the folder, environment, standard input and
 * program lookup the child gets. The environment has to be set before the call, since it is how
 * the tests reach the child.
 */
#include "git/git_workspace/bounded_git.hpp"

#include <chrono>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "git/git_workspace/git_process_scope.hpp"
#include "git/project_git/git_command.hpp"
#include "git_fixture.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using tavrin_vazi_lib::git_workspace::ClearAskpass;
using tavrin_vazi_lib::git_workspace::DisablePrompts;
using tavrin_vazi_lib::git_workspace::run_bounded_git;
using tavrin_vazi_lib::process::ExitStatus;

constexpr auto generous = std::chrono::seconds(30);

std::expected<tavrin_vazi_lib::git_workspace::GitRunOutput, std::string> run_in(
    const std::filesystem::path& folder, std::vector<std::string> arguments,
    std::chrono::nanoseconds limit = generous, std::size_t cap = 1 << 20,
    DisablePrompts prompts = DisablePrompts::Yes, ClearAskpass askpass = ClearAskpass::Yes,
    std::optional<std::string> input = std::nullopt)
{
    return run_bounded_git(folder, arguments, limit, cap, prompts, askpass, std::move(input));
}

// What a run that ended by itself should answer. There is one truncated flag for both streams:
// 300000 bytes on standard error under a cap of 1000 set it even though standard output stayed
// empty.
struct Answered {
    ExitStatus status;
    std::size_t stdout_size;
    std::size_t stderr_size;
    bool truncated;
};

struct RunnerCase {
    const char* name;
    const char* mode;
    std::size_t bytes;
    std::size_t cap;
    std::chrono::milliseconds limit;
    // Holds an Answered when the run should yield an exit status, or the exact error sentence when
    // it should be stopped.
    std::variant<Answered, std::string> expected;
    /// A run stopped at once may end the fake before it recorded itself.
    bool may_stop_before_start = false;
};

class BoundedGitFakeRuns
    : public tavrin_test::GitFixture
    , public ::testing::WithParamInterface<RunnerCase> { };

TEST_P(BoundedGitFakeRuns, answers_and_leaves_no_member_of_the_group)
{
    const auto& row = GetParam();
    use_fake_git(row.mode);
    env().set("FAKE_GIT_BYTES", std::to_string(row.bytes));

    auto answer = run_in(repository(), { "status" }, row.limit, row.cap);

    if (auto* error = std::get_if<std::string>(&row.expected)) {
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), *error);
    } else {
        const auto& expected = std::get<Answered>(row.expected);
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(answer->status, expected.status);
        EXPECT_EQ(answer->stdout.size(), expected.stdout_size);
        EXPECT_EQ(answer->stderr.size(), expected.stderr_size);
        EXPECT_EQ(answer->truncated, expected.truncated);
    }
    int leader = started_pid();
    // With a limit of 0 ms the fake may be killed before it wrote down its pid, which leaves no
    // group to look up. Rows without the flag go on to the assertion, so a fake that never ran
    // can't pass unnoticed.
    if (leader <= 0 && row.may_stop_before_start)
        return;
    ASSERT_GT(leader, 0) << "the fake git never started";
    EXPECT_TRUE(group_gone(leader));
}

const ExitStatus exit_0 { ExitStatus::Kind::Exited, 0 };

// The first two rows pin the edge of the cap: 4096 bytes fit a cap of 4096, and 4097 keep 4096 and
// set the flag. In the third, 3,145,728 bytes meet a cap of 10 and the exit code must still be 0,
// so the output beyond the cap has to be drained rather than the run ended. Rows that are meant to
// time out use 2 s to keep the suite short.
INSTANTIATE_TEST_SUITE_P(Table, BoundedGitFakeRuns,
    ::testing::Values(
        RunnerCase { "exactly_the_cap_is_not_truncated", "stdout-bytes", 4096, 4096, 30s, Answered { exit_0, 4096, 0, false } },
        RunnerCase { "one_byte_over_the_cap_is_truncated", "stdout-bytes", 4097, 4096, 30s, Answered { exit_0, 4096, 0, true } },
        RunnerCase { "much_more_than_the_cap_runs_to_its_end", "stdout-bytes", 3 << 20, 10, 30s, Answered { exit_0, 10, 0, true } },
        RunnerCase { "overflowing_standard_error_keeps_standard_output", "stderr-bytes", 300000, 1000, 30s, Answered { exit_0, 0, 1000, true } },
        RunnerCase { "exit_1_with_text", "exit-1-text", 0, 4096, 30s, Answered { { ExitStatus::Kind::Exited, 1 }, 0, 21, false } },
        RunnerCase { "exit_128_silent", "exit-128-silent", 0, 4096, 30s, Answered { { ExitStatus::Kind::Exited, 128 }, 0, 0, false } },
        RunnerCase { "a_hanging_git_is_stopped", "hang", 0, 4096, 2s, std::string("Git operation timed out") },
        RunnerCase { "sigterm_ignored_is_killed", "ignore-term", 0, 4096, 2s, std::string("Git operation timed out") },
        RunnerCase { "a_background_child_holding_stdout_is_killed", "background", 0, 4096, 2s, std::string("Git operation timed out") },
        RunnerCase { "a_zero_time_limit_stops_at_the_first_check", "hang", 0, 4096, 0ms, std::string("Git operation timed out"), true }),
    [](const ::testing::TestParamInfo<RunnerCase>& row) { return std::string(row.param.name); });

class BoundedGitRealRuns : public tavrin_test::GitFixture { };

TEST_F(BoundedGitRealRuns, runs_git_in_the_folder)
{
    auto answer = run_in(repository(), { "rev-parse", "--is-inside-work-tree" });
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE(answer->status.success());
    EXPECT_EQ(answer->stdout, "true\n");
    EXPECT_FALSE(answer->truncated);
}

TEST_F(BoundedGitRealRuns, variables_pointing_at_another_repository_are_removed)
{
    tavrin_test::TempDir elsewhere;
    // The folder named here does not exist, so a git that still saw the variable would fail
    // instead of finding the repository.
    env().set("GIT_DIR", (elsewhere.path() / "nothing").string());
    env().set("GIT_WORK_TREE", elsewhere.path().string());
    auto answer = run_in(repository(), { "rev-parse", "--show-toplevel" });
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE(answer->status.success()) << answer->stderr;
    // Drops the line break git prints after the path. The expected side is made canonical because
    // git prints a resolved path, while the temporary folder may be reached through a symbolic
    // link.
    EXPECT_EQ(std::filesystem::path(answer->stdout.substr(0, answer->stdout.size() - 1)),
        std::filesystem::canonical(repository()));
}

TEST_F(BoundedGitRealRuns, standard_input_is_the_null_device_unless_bytes_are_given)
{
    auto empty = run_in(repository(), { "hash-object", "--stdin" });
    ASSERT_TRUE(empty.has_value()) << empty.error();
    // The id of the empty blob: git read end of file at once, having received no bytes.
    EXPECT_EQ(empty->stdout, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\n");

    auto fed = run_in(repository(), { "hash-object", "--stdin" }, generous, 1 << 20, DisablePrompts::Yes,
        ClearAskpass::Yes, std::string("hello\n"));
    ASSERT_TRUE(fed.has_value()) << fed.error();
    EXPECT_EQ(fed->stdout, "ce013625030ba8dba906f756967f9e9ca394464a\n");
}

struct PromptCase {
    DisablePrompts prompts;
    ClearAskpass askpass;
    // Covers two variables, GIT_TERMINAL_PROMPT and GCM_INTERACTIVE, which are expected to be set
    // together or not at all.
    bool terminal_prompt_off;
    bool askpass_empty;
};

class BoundedGitPromptSwitches
    : public tavrin_test::GitFixture
    , public ::testing::WithParamInterface<PromptCase> { };

TEST_P(BoundedGitPromptSwitches, set_only_the_variables_they_promise)
{
    const auto& row = GetParam();
    // Values inherited from whoever runs the tests would otherwise show up in the output and be
    // taken for ones the runner set.
    env().unset("GIT_TERMINAL_PROMPT");
    env().unset("GCM_INTERACTIVE");
    env().unset("GIT_ASKPASS");
    // An alias starting with "!" is run as a shell command, so env lists the variables as a child
    // of git sees them.
    auto answer = run_in(repository(), { "-c", "alias.showenv=!env", "showenv" }, generous, 1 << 20, row.prompts, row.askpass);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    ASSERT_TRUE(answer->status.success()) << answer->stderr;
    auto has_line = [&](const std::string& line) {
        // Line breaks on both sides make it match whole lines, the first included. "GIT_ASKPASS="
        // therefore means an empty value and is not found in "GIT_ASKPASS=/some/tool".
        return ("\n" + answer->stdout).find("\n" + line + "\n") != std::string::npos;
    };
    EXPECT_EQ(has_line("GIT_TERMINAL_PROMPT=0"), row.terminal_prompt_off);
    EXPECT_EQ(has_line("GCM_INTERACTIVE=Never"), row.terminal_prompt_off);
    EXPECT_EQ(has_line("GIT_ASKPASS="), row.askpass_empty);
}

// The third row shows that the switches are not independent: ClearAskpass::Yes has no effect while
// prompts stay enabled.
INSTANTIATE_TEST_SUITE_P(Table, BoundedGitPromptSwitches,
    ::testing::Values(PromptCase { DisablePrompts::Yes, ClearAskpass::Yes, true, true },
        PromptCase { DisablePrompts::Yes, ClearAskpass::No, true, false },
        PromptCase { DisablePrompts::No, ClearAskpass::Yes, false, false },
        PromptCase { DisablePrompts::No, ClearAskpass::No, false, false }));

TEST_F(BoundedGitRealRuns, a_git_planted_in_the_project_folder_never_runs)
{
    auto planted = repository() / "git";
    tavrin_test::write_file(planted, "#!/bin/sh\ntouch '" + mark().string() + "'\nexit 0\n");
    std::filesystem::permissions(planted, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    // Empty entries, "." and the relative "git-less" are all looked up from the current folder, so
    // a plain search of PATH inside the project could find the planted script. The real entries
    // come after them and still lead to git.
    env().set("PATH", std::string("::.:git-less:") + (path ? path : "/usr/bin:/bin") + ":");

    auto answer = run_in(repository(), { "--version" });
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->stdout.rfind("git version", 0), 0u) << answer->stdout;
    EXPECT_FALSE(std::filesystem::exists(mark()));
}

TEST_F(BoundedGitRealRuns, a_folder_with_a_nul_byte_is_refused_before_any_start)
{
    use_fake_git("exit-1-silent");
    std::string folder = repository().string();
    // The NUL is appended as a character because a string literal would be cut off at it when
    // converted.
    folder.push_back('\0');
    folder += "x";
    auto answer = run_in(std::filesystem::path(folder), { "status" });
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Could not open the project folder: file name contained an unexpected NUL byte");
    EXPECT_FALSE(std::filesystem::exists(mark()));
}

TEST_F(BoundedGitRealRuns, a_missing_folder_fails_to_start)
{
    auto answer = run_in(repository() / "missing", { "status" });
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().rfind("Could not start command: ", 0), 0u) << answer.error();
}

TEST_F(BoundedGitRealRuns, a_stop_after_the_exit_was_recorded_answers_the_reason)
{
    use_fake_git("exit-1-silent");
    auto command = tavrin_vazi_lib::project_git::git_command(repository());
    auto scope = tavrin_vazi_lib::git_workspace::spawn_scoped_git(command);
    ASSERT_TRUE(scope.has_value()) << scope.error();
    // Reaping first means the exit code 1 is already recorded when stop is called. The stop must
    // then hand back its reason and leave the recorded status as it was.
    auto reaped = scope->reap();
    ASSERT_TRUE(reaped.has_value()) << reaped.error();
    EXPECT_EQ(scope->stop("given reason"), "given reason");
    EXPECT_EQ(scope->exit_status(), (ExitStatus { ExitStatus::Kind::Exited, 1 }));
}

}
