// Fetch, pull and push from the Git tab against real Git, through the fake ssh to a bare GitHub
// origin on disk: which remote is used, the checks made before and after the network step,
// the compare-and-swap of the tracking refs, and network failures.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git_remote_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using tavrin_test::GitRemoteFixture;

// Runs fetch, pull and push between the work repository and a bare origin, with a second clone
// making the changes of other people. Each test compares the command's answer with the refs on
// both sides: an object for success, a string for a refusal or failure. Files under root() link
// the tests to the fake ssh: markers such as OFFLINE or HANG choose how it behaves, and a missing
// ssh.log is the evidence that a refusal came before any network step. The refusal tables rebuild
// the remote's configuration before each row, so rows do not depend on one another. The last suite
// repeats a push and pull for both of Git's object formats.
constexpr const char* offline_sentence
    = "ssh: Could not resolve hostname github.com: Temporary failure in name resolution";

class GitWorkspaceRemoteTest : public GitRemoteFixture { };

TEST_F(GitWorkspaceRemoteTest, fetch_updates_tracking_refs_prunes_and_skips_tags)
{
    // The first fetch has to bring gone in, or its absence later would say nothing about pruning.
    in_other("git tag v1 && git push -q origin v1 && git push -q origin HEAD:refs/heads/gone");
    ASSERT_TRUE(fetch().is_object());
    ASSERT_FALSE(rev("refs/remotes/origin/gone").empty());
    // A refspec with an empty source deletes the branch on the origin, which leaves the local
    // tracking ref stale until a fetch prunes it.
    in_other("git push -q origin :refs/heads/gone");
    other_pushes("b.txt");

    auto answer = fetch();
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(answer["branch"], "main");
    EXPECT_EQ(rev("refs/remotes/origin/main"), origin_rev("main"));
    EXPECT_EQ(rev("refs/remotes/origin/gone"), "");
    // By default Git also fetches tags that point at commits it receives, so a missing v1 shows
    // that tags were turned off. rev gives an empty string for a ref that does not exist.
    EXPECT_EQ(rev("refs/tags/v1"), "");
    // The working files and the branch stay as they were.
    EXPECT_FALSE(fs::exists(repository() / "b.txt"));
    // The origin is one commit ahead of the local branch: fetch moved only the tracking ref.
    EXPECT_NE(rev("main"), origin_rev("main"));
}

TEST_F(GitWorkspaceRemoteTest, fetch_uses_the_branch_remote_or_origin)
{
    // A second remote of the same repository under another name, with a tracking namespace of its own.
    in_repository(std::string("git config remote.mirror.url ") + origin_url
        + " && git config remote.mirror.fetch '+refs/heads/*:refs/remotes/mirror/*'");
    struct Case {
        const char* setup;
        const char* fetched;
    };
    // The branch's own remote wins when it names a real one. The value "." is Git's way of saying
    // the upstream is in this same repository, and a detached HEAD has no branch configuration at
    // all; both fall back to origin.
    const std::vector<Case> cases {
        { "git config branch.main.remote mirror", "refs/remotes/mirror/main" },
        { "git config branch.main.remote .", "refs/remotes/origin/main" },
        { "git checkout -q --detach", "refs/remotes/origin/main" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setup);
        // Both tracking refs are deleted before the row's setup, so the ref checked afterwards can
        // only come from this row's fetch.
        in_repository("git checkout -q main && git config branch.main.remote origin"
                      " && git update-ref -d refs/remotes/mirror/main; git update-ref -d refs/remotes/origin/main; "
            + std::string(c.setup));
        auto answer = fetch();
        ASSERT_TRUE(answer.is_object()) << answer;
        EXPECT_EQ(rev(c.fetched), origin_rev("main"));
    }
}

TEST_F(GitWorkspaceRemoteTest, fetch_refusals_run_no_network)
{
    struct Case {
        std::string setup;
        std::string answer;
    };
    // A fetch checks the push URL too. Another repository or another host is refused, and so are
    // two push URLs even when both are the right one, since exactly one is allowed. The last row
    // appends to the config file directly; of two values for the key Git uses the later, so the
    // option-like name is the one in effect.
    const std::vector<Case> cases {
        { "git config remote.origin.pushurl git@github.com:acme/other.git",
            "The configured remote must have exactly one matching GitHub push URL" },
        { "git config remote.origin.pushurl git@gitlab.com:acme/widget.git",
            "The configured remote must have exactly one matching GitHub push URL" },
        { std::string("git config remote.origin.pushurl ") + origin_url + " && git config --add remote.origin.pushurl "
                + origin_url,
            "The configured remote must have exactly one matching GitHub push URL" },
        { "git config remote.origin.url git@example.com:acme/widget.git",
            "The configured Git remote is not a GitHub repository" },
        { "git config --replace-all branch.main.remote nowhere",
            "Git command failed: git config --get remote.nowhere.url" },
        // A configured name that Git would read as an option never reaches its command line.
        { "printf '[branch \"main\"]\\n\\tremote = -upload-pack=touch\\n' >> .git/config",
            "The configured Git remote name is invalid." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setup);
        // --replace-all is needed because a row can leave more than one value for the key.
        // Unsetting a push URL that is not there exits with an error, and "|| true" keeps the
        // chain going to the row's setup.
        in_repository(std::string("git config remote.origin.url ") + origin_url
            + " && git config --replace-all branch.main.remote origin"
              " && (git config --unset-all remote.origin.pushurl || true) && "
            + c.setup);
        // The log of an earlier run must go, or its presence would be blamed on this row.
        fs::remove(root() / "ssh.log");
        EXPECT_EQ(fetch(), ordered_json(c.answer));
        EXPECT_FALSE(fs::exists(root() / "ssh.log"));
    }
    // The counterpart to the table: with a single push URL equal to the fetch URL the same call
    // succeeds, so an explicit push URL is not a problem in itself.
    in_repository(std::string("git config --replace-all branch.main.remote origin && git config remote.origin.pushurl ")
        + origin_url);
    EXPECT_TRUE(fetch().is_object());
}

TEST_F(GitWorkspaceRemoteTest, network_failures_answer_the_network_sentence)
{
    marker("OFFLINE");
    // Both calls run while OFFLINE is in place, before the loop body looks at either answer.
    for (const auto& answer : { fetch(), push(rev("HEAD")) }) {
        ASSERT_TRUE(answer.is_string()) << answer;
        // rfind with position 0 can match only at the start, so this is a prefix test: the
        // sentence must open the answer, with Git's own "fatal:" text somewhere after it.
        EXPECT_EQ(answer.get<std::string>().rfind(offline_sentence, 0), 0u) << answer;
        EXPECT_NE(answer.get<std::string>().find("fatal: Could not read from remote repository."), std::string::npos);
    }
    // OFFLINE has to go before HANG is set, so that the second half meets a silent connection
    // rather than an immediate failure.
    fs::remove(root() / "OFFLINE");

    marker("HANG");
    auto started = std::chrono::steady_clock::now();
    auto hung = call_remote("git_workspace_fetch", { { "cwd", cwd() } }, { std::chrono::seconds(2), 65'536 });
    EXPECT_EQ(hung, ordered_json("Git operation timed out"));
    // The limit is 2 seconds; the bound of 20 leaves room for a slow machine but still fails if
    // the call waits on the hung process.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(GitWorkspaceRemoteTest, an_ssh_question_fails_at_once_without_a_terminal)
{
    // Under a terminal of its own (script), a run that could read it would be stopped there
    // until its time limit; without a controlling terminal ssh gives up at once.
    marker("TTY");
    auto started = std::chrono::steady_clock::now();
    auto answer = fetch();
    ASSERT_TRUE(answer.is_string()) << answer;
    EXPECT_NE(answer.get<std::string>().find("no terminal to confirm the host key"), std::string::npos) << answer;
    // The time matters as much as the text: a run stuck on the question would end much later, at
    // its time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(GitWorkspaceRemoteTest, pull_fast_forwards_and_records_the_tracking_ref)
{
    // The other clone pushes one commit and the local branch has none of its own, so the merge can
    // be a pure fast-forward.
    other_pushes("b.txt");
    auto before = rev("HEAD");
    auto answer = pull(before);
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_NE(answer["stdout"].get<std::string>().find("Fast-forward"), std::string::npos) << answer;
    EXPECT_EQ(rev("HEAD"), origin_rev("main"));
    EXPECT_EQ(rev("refs/remotes/origin/main"), origin_rev("main"));
    EXPECT_TRUE(fs::exists(repository() / "b.txt"));
    // Pull fetches into a private ref below this prefix before touching the branch. An empty
    // listing means that ref was deleted again.
    EXPECT_EQ(git_line({ "for-each-ref", "refs/brenvolt/" }), "");

    // Already up to date: everything succeeds again and nothing is left behind.
    auto again = pull(rev("HEAD"));
    ASSERT_TRUE(again.is_object()) << again;
    EXPECT_EQ(git_line({ "for-each-ref", "refs/brenvolt/" }), "");
}

TEST_F(GitWorkspaceRemoteTest, pull_creates_a_missing_tracking_ref_and_refuses_a_diverged_branch)
{
    // Without the tracking ref, pull has no earlier value to compare with and must create it
    // rather than update it.
    in_repository("git update-ref -d refs/remotes/origin/main");
    other_pushes("b.txt");
    ASSERT_TRUE(pull(rev("HEAD")).is_object());
    EXPECT_EQ(rev("refs/remotes/origin/main"), origin_rev("main"));

    // Each side now has a commit the other lacks, c.txt there and mine.txt here, on top of the
    // shared b.txt. That rules out a fast-forward.
    other_pushes("c.txt", "theirs2");
    commit_named("mine.txt", "mine\n", "mine");
    auto mine = rev("HEAD");
    auto answer = pull(mine);
    ASSERT_TRUE(answer.is_string()) << answer;
    EXPECT_NE(answer.get<std::string>().find("Not possible to fast-forward"), std::string::npos) << answer;
    EXPECT_EQ(rev("HEAD"), mine);
    // The fetch half still counts: the tracking ref follows the origin although the merge was
    // refused and HEAD stayed.
    EXPECT_EQ(rev("refs/remotes/origin/main"), origin_rev("main"));
    EXPECT_EQ(git_line({ "for-each-ref", "refs/brenvolt/" }), "");
}

// Git calls the reference-transaction hook with the state as its argument and the ref changes on
// standard input. When the private ref is committed, the hook moves the tracking ref, between the
// pull's first read of it and its own update. The file ../moved limits this to one time, since
// later ref changes run the hook again. The ref is moved to the very commit being fetched, and the
// pull still refuses, because the value is no longer the one it read.
TEST_F(GitWorkspaceRemoteTest, pull_keeps_a_tracking_ref_another_client_moved)
{
    other_pushes("b.txt");
    auto first = rev("HEAD");
    // While the pull fetches, another client moves the tracking ref (to the first commit's
    // parent-less self: any other value than the one read before).
    hook("reference-transaction",
        "if [ \"$1\" = committed ] && grep -q refs/brenvolt/fetched-pull/ && [ ! -e ../moved ]; then touch ../moved; "
        "git update-ref refs/remotes/origin/main " + origin_rev("main") + "; fi");
    auto answer = pull(first);
    ASSERT_TRUE(answer.is_string()) << answer;
    EXPECT_EQ(answer.get<std::string>().rfind("The upstream was fetched, but its local tracking ref changed or could not "
                                             "be recorded. Nothing was merged; refresh and inspect it before retrying. ",
                  0),
        0u)
        << answer;
    // The private ref had been fetched by now, yet nothing is merged, and the ref is cleaned up on
    // this failure path too.
    EXPECT_EQ(rev("HEAD"), first);
    EXPECT_EQ(git_line({ "for-each-ref", "refs/brenvolt/" }), "");
}

TEST_F(GitWorkspaceRemoteTest, pull_reports_a_private_ref_it_could_not_delete)
{
    other_pushes("b.txt");
    // Each input line holds the old id, the new id and the ref name, and a new id of only zeros is
    // a deletion. Exiting with 1 in the prepared state aborts that transaction, so creating the
    // private ref works and deleting it fails.
    hook("reference-transaction",
        "if [ \"$1\" = prepared ] && grep -q '^[0-9a-f]* 0* refs/brenvolt/fetched-pull/'; then exit 1; fi");
    auto answer = pull(rev("HEAD"));
    ASSERT_TRUE(answer.is_string()) << answer;
    // The answer is a string although the merge went through, and it says so first, so that a
    // reader does not take it for a failed pull.
    EXPECT_EQ(answer.get<std::string>().rfind("The branch update completed.\nThe temporary fetched ref could not be "
                                             "cleaned up: ",
                  0),
        0u)
        << answer;
    EXPECT_EQ(rev("HEAD"), origin_rev("main"));
}

TEST_F(GitWorkspaceRemoteTest, pull_refusals_name_the_first_failed_check)
{
    auto oid = rev("HEAD");
    struct Case {
        std::string setup;
        std::string url;
        std::string repository;
        std::string answer;
    };
    const std::string url = origin_url;
    // The first row has an empty answer, which stands for success: owner and repository are
    // compared without regard to case. The URL is compared exactly, so one trailing space counts
    // as a change. A mapping for x alone leaves main without a tracking ref, and mappings into
    // refs/heads or through a symbolic ref are refused because recording the fetch would write to
    // some other ref.
    const std::vector<Case> cases {
        { "true", url, "ACME/Widget", "" },
        { "touch new.txt", url, "acme/widget", "Commit or remove the working changes before changing branches" },
        { "git remote remove origin", url, "acme/widget", "The GitHub remote no longer exists. Refresh and try again." },
        { "true", url + " ", "acme/widget", "The GitHub remote changed since it was shown. Refresh and try again." },
        { "true", url, "acme/other", "The GitHub remote changed since it was shown. Refresh and try again." },
        { "git config --unset branch.main.remote && git config --unset branch.main.merge", url, "acme/widget",
            "This branch has no origin upstream to pull. Configure its upstream, then refresh the Git tab." },
        { "git config --unset branch.main.merge", url, "acme/widget",
            "This branch's upstream must point to origin before pulling from the Git tab." },
        { "git config branch.main.remote upstream", url, "acme/widget",
            "This branch's upstream must point to origin before pulling from the Git tab." },
        { "git config branch.main.merge refs/tags/v1", url, "acme/widget", "This branch does not track a branch on origin" },
        { "git config branch.main.merge 'refs/heads/a..b'", url, "acme/widget", "The upstream branch name is invalid" },
        { "git config remote.origin.fetch '+refs/heads/x:refs/remotes/origin/x'", url, "acme/widget",
            "This upstream has no local fetch mapping. Configure its mapping and refresh before pulling from the Git "
            "tab." },
        { "git config remote.origin.fetch '+refs/heads/*:refs/heads/theirs/*'", url, "acme/widget",
            "The upstream fetch mapping targets a local branch. Inspect the mapping before pulling from the Git tab." },
        { "git symbolic-ref refs/remotes/origin/main refs/remotes/origin/elsewhere", url, "acme/widget",
            "The upstream tracking ref is symbolic. Inspect the mapping before pulling from the Git tab." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setup);
        // Commands that may fail on an already clean state end in ";", those that must work are
        // joined by "&&", and the row's setup comes last so nothing overwrites it. The symbolic
        // ref is deleted before update-ref, which would otherwise follow it and write to its
        // target.
        in_repository("rm -f new.txt; git remote remove origin 2>/dev/null; git config remote.origin.url " + url
            + " && git config remote.origin.fetch '+refs/heads/*:refs/remotes/origin/*'"
              " && git config branch.main.remote origin && git config branch.main.merge refs/heads/main"
              " && (git symbolic-ref -d refs/remotes/origin/main 2>/dev/null; git update-ref refs/remotes/origin/main "
            + oid + ") && " + c.setup);
        fs::remove(root() / "ssh.log");
        auto answer = pull(oid, "main", c.url, c.repository);
        // The accepted row does use ssh, so it skips the check for a missing log.
        if (c.answer.empty()) {
            EXPECT_TRUE(answer.is_object()) << answer;
            continue;
        }
        EXPECT_EQ(answer, ordered_json(c.answer));
        EXPECT_FALSE(fs::exists(root() / "ssh.log"));
        EXPECT_EQ(git_line({ "for-each-ref", "refs/brenvolt/" }), "");
    }
}

TEST_F(GitWorkspaceRemoteTest, push_sends_head_and_records_tracking)
{
    // One local commit ahead of the origin gives the push something to send.
    commit_named("b.txt", "b\n", "mine");
    auto oid = rev("HEAD");
    auto answer = push(oid);
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_NE(answer["stdout"].get<std::string>().find("refs/heads/main"), std::string::npos) << answer;
    EXPECT_EQ(origin_rev("main"), oid);
    // The tracking ref is brought up to date by the push itself; no fetch runs in between.
    EXPECT_EQ(rev("refs/remotes/origin/main"), oid);
}

TEST_F(GitWorkspaceRemoteTest, push_of_a_new_branch_writes_its_upstream_after)
{
    // topic has no upstream configured and no counterpart on the origin, so the push must create
    // both.
    in_repository("git checkout -q -b topic");
    commit_named("t.txt", "t\n", "topic");
    auto oid = rev("HEAD");
    auto answer = push(oid, "topic");
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(origin_rev("topic"), oid);
    EXPECT_EQ(rev("refs/remotes/origin/topic"), oid);
    // The push leaves the same two settings a branch with an upstream has. The second push below
    // then starts from a configured upstream instead of none.
    EXPECT_EQ(git_line({ "config", "branch.topic.remote" }), "origin");
    EXPECT_EQ(git_line({ "config", "branch.topic.merge" }), "refs/heads/topic");
    commit_named("t2.txt", "t\n", "topic 2");
    ASSERT_TRUE(push(rev("HEAD"), "topic").is_object());
    EXPECT_EQ(origin_rev("topic"), rev("HEAD"));
}

TEST_F(GitWorkspaceRemoteTest, push_refusals_change_nothing)
{
    // The commit gives every row something that could be sent, so an unchanged origin at the end
    // of a row carries meaning.
    commit_named("b.txt", "b\n", "mine");
    auto oid = rev("HEAD");
    auto origin_before = origin_rev("main");
    struct Case {
        std::string setup;
        std::string head;
        std::string url;
        std::string repository;
        std::string answer;
    };
    const std::string url = origin_url;
    std::string upper = oid;
    // toupper needs a value that fits unsigned char, hence the cast before the call.
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The commit id is first checked for its form, then against HEAD. One digit short or a leading
    // "g" is invalid, while the upper-case id has a valid form but is not the same text as HEAD,
    // so it gets the "changed" answer. The URL without its ending is refused although it names the
    // same repository, and one push URL listed twice is refused as well.
    const std::vector<Case> cases {
        { "true", oid.substr(1), url, "acme/widget", "The commit identity is invalid. Refresh and try again." },
        { "true", "g" + oid.substr(1), url, "acme/widget", "The commit identity is invalid. Refresh and try again." },
        { "true", upper, url, "acme/widget", "The repository changed since it was shown. Refresh and try again." },
        { "git remote remove origin", oid, url, "acme/widget",
            "The GitHub remote no longer exists. Refresh and try again." },
        { "true", oid, "git@github.com:acme/widget", "acme/widget",
            "The GitHub remote changed since it was shown. Refresh and try again." },
        { "git config --add remote.origin.pushurl " + url + " && git config --add remote.origin.pushurl " + url, oid,
            url, "acme/widget", "Origin must have exactly one push URL matching this GitHub repository" },
        { "git config remote.origin.pushurl git@github.com:acme/other.git", oid, url, "acme/widget",
            "Origin must have exactly one push URL matching this GitHub repository" },
        { "git config branch.main.remote elsewhere", oid, url, "acme/widget",
            "This branch's upstream must point to origin before pushing from the Git tab" },
        { "git config branch.main.merge refs/tags/v1", oid, url, "acme/widget",
            "This branch does not track a branch on origin" },
        { "git config remote.origin.fetch '+refs/heads/*:refs/tags/*'", oid, url, "acme/widget",
            "The origin fetch mapping targets a local branch or tag. Inspect the mapping before pushing from the Git "
            "tab." },
        { "git config remote.origin.fetch '+refs/heads/x:refs/remotes/origin/x'", oid, url, "acme/widget",
            "This branch has no local origin fetch mapping. Configure its mapping and refresh before pushing from the "
            "Git tab." },
        { "git symbolic-ref refs/remotes/origin/main refs/remotes/origin/elsewhere", oid, url, "acme/widget",
            "This remote tracking ref is symbolic. Inspect its mapping before pushing from the Git tab." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setup);
        // The tracking ref goes back to the origin's commit, not to oid, because the local branch
        // is one commit ahead. As in the pull table, the row's setup runs last.
        in_repository("git remote remove origin 2>/dev/null; git config remote.origin.url " + url
            + " && git config remote.origin.fetch '+refs/heads/*:refs/remotes/origin/*'"
              " && git config branch.main.remote origin && git config branch.main.merge refs/heads/main"
              " && (git symbolic-ref -d refs/remotes/origin/main 2>/dev/null; git update-ref refs/remotes/origin/main "
            + origin_before + ") && " + c.setup);
        fs::remove(root() / "ssh.log");
        EXPECT_EQ(push(c.head, "main", c.url, c.repository), ordered_json(c.answer));
        // No log means the refusal came before ssh was started, and the origin's branch below is
        // where it was.
        EXPECT_FALSE(fs::exists(root() / "ssh.log"));
        EXPECT_EQ(origin_rev("main"), origin_before);
    }
}

TEST_F(GitWorkspaceRemoteTest, a_rejected_push_and_a_tracking_ref_moved_during_the_push)
{
    // The origin gains theirs.txt and the local branch b.txt, so the push is not a fast-forward
    // and Git rejects it.
    other_pushes("theirs.txt");
    commit_named("b.txt", "b\n", "mine");
    auto rejected = push(rev("HEAD"));
    ASSERT_TRUE(rejected.is_string()) << rejected;
    EXPECT_NE(rejected.get<std::string>().find("[rejected]"), std::string::npos) << rejected;
    auto tracking = rev("refs/remotes/origin/main");

    // The origin's pre-receive moves the work repository's tracking ref, as a fetch from a
    // terminal would while the push runs.
    in_repository("git fetch -q origin && git reset -q --hard origin/main");
    // Built on the commit just fetched, so this push is accepted by the origin and only the local
    // record can go wrong.
    commit_named("c.txt", "c\n", "mine again");
    auto oid = rev("HEAD");
    // Git sets these variables for hooks of the receiving repository. They are removed so that
    // update-ref works on the work repository's own objects, and because Git refuses ref updates
    // while the quarantine variable is set. "~1" names the parent of the pushed commit, a value
    // the push neither read nor wants to record.
    origin_hook("pre-receive",
        "env -u GIT_DIR -u GIT_OBJECT_DIRECTORY -u GIT_ALTERNATE_OBJECT_DIRECTORIES -u GIT_QUARANTINE_PATH git --git-dir='"
            + (repository() / ".git").string() + "' update-ref refs/remotes/origin/main " + oid + "~1");
    // The push finds no tracking ref when it starts; the hook then creates one, so the later
    // attempt to record it meets an unexpected value.
    in_repository("git update-ref -d refs/remotes/origin/main");
    auto answer = push(oid);
    ASSERT_TRUE(answer.is_string()) << answer;
    EXPECT_EQ(answer.get<std::string>().rfind("The commit was pushed, but its local tracking could not be recorded: ", 0),
        0u)
        << answer;
    // The commit did reach the origin, which is why the answer begins with that and not with a
    // failure.
    EXPECT_EQ(origin_rev("main"), oid);
    (void)tracking;
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one the fixture already has.
class GitWorkspaceObjectFormatTest : public GitRemoteFixture, public ::testing::WithParamInterface<const char*> {
protected:
    // Passes the format on to the fixture's setup, so the parameter decides how the repositories
    // are made.
    void SetUp() override { SetUp_with(GetParam()); }
};

TEST_P(GitWorkspaceObjectFormatTest, push_and_pull_round_trip)
{
    commit_named("b.txt", "b\n", "mine");
    ASSERT_TRUE(push(rev("HEAD")).is_object());
    // Ids are in hexadecimal, four bits a digit: 160 bits give 40 digits for sha1, 256 bits give
    // 64 for sha256.
    EXPECT_EQ(origin_rev("main").size(), std::string(GetParam()) == "sha1" ? 40u : 64u);
    // The other clone must first take in the commit just pushed, or its own push on the next line
    // would be rejected as not a fast-forward.
    in_other("git pull -q --ff-only origin main");
    other_pushes("c.txt");
    // With the tracking ref gone, the pull has to create it from nothing, which is checked here
    // for both id lengths.
    in_repository("git update-ref -d refs/remotes/origin/main");
    auto pulled = pull(rev("HEAD"));
    ASSERT_TRUE(pulled.is_object()) << pulled;
    EXPECT_EQ(rev("HEAD"), origin_rev("main"));
    EXPECT_EQ(rev("refs/remotes/origin/main"), origin_rev("main"));
}

// The tests of this suite run once for each value, and each run starts with a SetUp of its own.
INSTANTIATE_TEST_SUITE_P(Formats, GitWorkspaceObjectFormatTest, ::testing::Values("sha1", "sha256"));

}
