/*
 * Exercises the helpers that run Git and turn its exit status and output into a value, an empty
 * answer or an error sentence. A scripted fake Git, chosen by mode and steered through FAKE_GIT_
 * variables, produces exact sizes, delays and exit codes, while real Git confirms the same
 * conventions on actual repositories. The budgeted reads take a GitReadBudget, which carries a
 * byte cap and an absolute deadline that several reads can share. The plain runs take no budget
 * and may return more than that cap. Starts of the fake are counted through a mark file, which
 * shows whether a refused read ever launched a process.
 */
#include "git/project_git/git_read.hpp"

#include <chrono>
#include <fstream>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "git_fixture.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavrin_vazi_lib::project_git;

/// How many times the fake git started.
int starts(const std::filesystem::path& mark)
{
    std::ifstream in(mark);
    int count = 0;
    // The mark file holds one process id for each start. If Git never started and there is no
    // file, the first extraction fails and the count stays 0.
    for (int pid = 0; in >> pid;)
        ++count;
    return count;
}

class GitReads : public tavrin_test::GitFixture { };

TEST_F(GitReads, a_passed_deadline_refuses_the_read_without_starting_git)
{
    use_fake_git("exit-1-silent");
    // The deadline already lies one millisecond in the past, so the error must come from the check
    // before the launch. Had the fake run, it would have ended with exit status 1.
    GitReadBudget budget { GitReadBudget::fresh_output_bytes, std::chrono::steady_clock::now() - 1ms };
    auto answer = read_git_output(budget, repository(), { "status" });
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Git read operation timed out");
    EXPECT_EQ(starts(mark()), 0);
}

TEST_F(GitReads, reads_of_one_budget_share_its_deadline)
{
    // Each read needs three seconds; the budget holds five in all.
    use_fake_git("sleep-then-print");
    env().set("FAKE_GIT_SECONDS", "3");
    GitReadBudget budget { GitReadBudget::fresh_output_bytes, std::chrono::steady_clock::now() + 5s };

    auto first = read_git_stdout(budget, repository(), { "status" });
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(*first, "done");

    // The first read used about three of the five seconds, so some two are left for a read that
    // needs three. It is started and then stopped at the deadline, and its process group must be
    // gone afterwards.
    auto second = read_git_stdout(budget, repository(), { "status" });
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "Git operation timed out");
    EXPECT_TRUE(group_gone(started_pid()));

    auto third = read_git_stdout(budget, repository(), { "status" });
    ASSERT_FALSE(third.has_value());
    // The wording tells the two timeouts apart: "Git operation timed out" is a process stopped
    // while running, "Git read operation timed out" a read refused before its start. That is why
    // only two starts are counted for three reads.
    EXPECT_EQ(third.error(), "Git read operation timed out");
    EXPECT_EQ(starts(mark()), 2);
}

struct CapCase {
    const char* mode;
    std::size_t bytes;
    bool refused;
};

class GitReadCap
    : public tavrin_test::GitFixture
    , public ::testing::WithParamInterface<CapCase> { };

TEST_P(GitReadCap, output_over_the_fresh_cap_is_an_error_never_a_short_answer)
{
    const auto& row = GetParam();
    use_fake_git(row.mode);
    env().set("FAKE_GIT_BYTES", std::to_string(row.bytes));
    auto answer = read_git_output(GitReadBudget::fresh(), repository(), { "status" });
    if (row.refused) {
        ASSERT_FALSE(answer.has_value());
        // Output over the cap must not come back shortened, since a caller could take a cut
        // listing for the full state of the repository.
        EXPECT_EQ(answer.error(), "Git read output exceeded its byte limit; repository state is unknown");
    } else {
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(answer->stdout.size() + answer->stderr.size(), row.bytes);
    }
}

// The cap is 2 × 1024 × 1024 = 2,097,152 bytes and is inclusive: exactly that many pass, and one
// more is refused, on either stream.
INSTANTIATE_TEST_SUITE_P(Table, GitReadCap,
    ::testing::Values(CapCase { "stdout-bytes", 2'097'152, false }, CapCase { "stdout-bytes", 2'097'153, true },
        CapCase { "stderr-bytes", 2'097'152, false }, CapCase { "stderr-bytes", 2'097'153, true }));

// The variant keeps a successful answer apart from an error although both can hold text. An empty
// optional stands for "no".
struct ProbeCase {
    const char* mode;
    /// The answer's value, or the error sentence.
    std::variant<std::optional<std::string>, std::string> expected;
};

class GitProbe
    : public tavrin_test::GitFixture
    , public ::testing::WithParamInterface<ProbeCase> { };

TEST_P(GitProbe, exit_1_means_no_and_other_failures_are_errors)
{
    const auto& row = GetParam();
    use_fake_git(row.mode);
    // With zero bytes the stdout-bytes mode succeeds without printing anything, and with zero
    // seconds the sleeping mode prints at once.
    env().set("FAKE_GIT_BYTES", "0");
    env().set("FAKE_GIT_SECONDS", "0");
    auto answer = probe_git_stdout(GitReadBudget::fresh(), repository(), { "status" });
    if (auto* error = std::get_if<std::string>(&row.expected)) {
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), *error);
    } else {
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(*answer, std::get<std::optional<std::string>>(row.expected));
    }
}

// Exit status 1 means "no" even when text was written, and so does a success with empty output.
// Status 128 is an error, given in Git's own words or, if it was silent, in a sentence naming the
// status. The alternatives are spelled out because a bare literal could convert to either and
// would not compile.
INSTANTIATE_TEST_SUITE_P(Table, GitProbe,
    ::testing::Values(ProbeCase { "exit-1-text", std::optional<std::string> {} },
        ProbeCase { "exit-1-silent", std::optional<std::string> {} },
        ProbeCase { "stdout-bytes", std::optional<std::string> {} },
        ProbeCase { "sleep-then-print", std::optional<std::string>("done") },
        ProbeCase { "exit-128-text", std::string("fatal: not a git repository") },
        ProbeCase { "exit-128-silent", std::string("Git read probe failed with status exit status: 128") }));

TEST_F(GitReads, read_stdout_answers_git_error_text_or_a_sentence_of_its_own)
{
    use_fake_git("exit-128-text");
    auto with_text = read_git_stdout(GitReadBudget::fresh(), repository(), { "status" });
    ASSERT_FALSE(with_text.has_value());
    EXPECT_EQ(with_text.error(), "fatal: not a git repository");

    // Without any text from Git the answer is a fixed sentence, unlike the probe's, which names
    // the exit status.
    use_fake_git("exit-128-silent");
    auto silent = read_git_stdout(GitReadBudget::fresh(), repository(), { "status" });
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error(), "Could not inspect Git repository");
}

TEST_F(GitReads, real_git_probe_of_a_missing_reference_is_no_answer)
{
    // With --verify --quiet, real Git exits with status 1 and prints nothing for a missing
    // reference, which is the case the probe reads as "no".
    auto answer = probe_git_stdout(GitReadBudget::fresh(), repository(),
        { "rev-parse", "--verify", "--quiet", "refs/heads/nothing-here" });
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_FALSE(answer->has_value());
}

TEST_F(GitReads, common_dir_of_a_linked_worktree_is_the_main_repository_git_folder)
{
    // The empty commit gives the linked worktree something to check out.
    shell(with_path("git -C '{}' commit -q --allow-empty -m first", repository()));
    auto linked = repository().parent_path() / "linked";
    shell(with_path("git -C '{}' worktree add -q ", repository()) + "'" + linked.string() + "'");

    auto from_linked = git_common_dir(linked);
    ASSERT_TRUE(from_linked.has_value()) << from_linked.error();
    // Both folders must give the same canonical path, so that it can identify the repository
    // whichever worktree was asked.
    EXPECT_EQ(*from_linked, std::filesystem::canonical(repository() / ".git"));
    auto from_main = git_common_dir(repository());
    ASSERT_TRUE(from_main.has_value()) << from_main.error();
    EXPECT_EQ(*from_main, *from_linked);
}

TEST_F(GitReads, common_dir_outside_a_repository_is_git_own_error)
{
    tavrin_test::TempDir outside;
    // Stops Git from searching the parent folders, where a repository around the temporary folder
    // would otherwise be found.
    env().set("GIT_CEILING_DIRECTORIES", outside.path().parent_path().string());
    auto answer = git_common_dir(outside.path());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().rfind("fatal: not a git repository", 0), 0u) << answer.error();
}

class PlainGitRuns : public tavrin_test::GitFixture { };

TEST_F(PlainGitRuns, a_silent_failure_names_the_command)
{
    tavrin_test::write_file(repository() / "file.txt", "one\n");
    shell(with_path("git -C '{}' add file.txt", repository()));
    shell(with_path("git -C '{}' commit -q -m first", repository()));
    // The tracked file now differs from the index, so diff --quiet exits with status 1 and prints
    // nothing: a failure without text. git_stdout then builds its error from the command line,
    // while optional_git_stdout drops the error.
    tavrin_test::write_file(repository() / "file.txt", "two\n");

    auto answer = git_stdout(repository(), { "diff", "--quiet" });
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Git command failed: git diff --quiet");
    EXPECT_EQ(optional_git_stdout(repository(), { "diff", "--quiet" }), std::nullopt);
    EXPECT_EQ(optional_git_stdout(repository(), { "rev-parse", "--abbrev-ref", "HEAD" }), "main");
}

TEST_F(PlainGitRuns, a_failure_with_text_answers_git_text)
{
    auto answer = git_stdout(repository(), { "rev-parse", "--verify", "refs/heads/nothing-here" });
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "fatal: Needed a single revision");
}

TEST_F(PlainGitRuns, an_index_file_leaves_the_user_index_alone)
{
    tavrin_test::write_file(repository() / "file.txt", "one\n");
    auto index = repository().parent_path() / "private-index";
    // The index is given as the third argument and lies beside the repository. The file is added
    // there only, so the listing through the repository's own index stays empty.
    auto added = run_git(repository(), { "update-index", "--add", "file.txt" }, index);
    ASSERT_TRUE(added.has_value()) << added.error();
    EXPECT_TRUE(added->status.success()) << added->stderr;

    EXPECT_EQ(git_stdout(repository(), { "ls-files" }, index), "file.txt");
    EXPECT_EQ(git_stdout(repository(), { "ls-files" }), "");
}

TEST_F(PlainGitRuns, both_streams_are_drained_together_whole)
{
    // Far more than a pipe holds on each stream: reading one after the other would hang.
    use_fake_git("stderr-bytes");
    // 3 << 20 is 3,145,728 bytes, which is also above the cap of the budgeted reads, so that cap
    // must not apply to plain runs. The value stays set for the stdout run below.
    env().set("FAKE_GIT_BYTES", std::to_string(3 << 20));
    auto err = run_git(repository(), { "status" });
    ASSERT_TRUE(err.has_value()) << err.error();
    EXPECT_EQ(err->stderr.size(), std::size_t(3 << 20));

    use_fake_git("stdout-bytes");
    auto out = run_git(repository(), { "status" });
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->stdout.size(), std::size_t(3 << 20));
    EXPECT_TRUE(out->status.success());
}

TEST_F(PlainGitRuns, a_folder_with_a_nul_byte_is_refused)
{
    // The NUL is added as a counted string because a literal would end at it. For the same reason
    // the system would read this path as the real repository and Git would run there, so the
    // refusal has to come before the launch.
    std::string folder = repository().string() + std::string(1, '\0') + "x";
    auto answer = run_git(std::filesystem::path(folder), { "status" });
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Could not open the project folder: file name contained an unexpected NUL byte");
    auto common = git_common_dir(std::filesystem::path(folder));
    ASSERT_FALSE(common.has_value());
    EXPECT_EQ(common.error(), answer.error());
}

}
