// Automatic publishing against real Git through the fake ssh: the binding snapshot, one
// publication with and without a lease, its verification before and after the push, the
// tracking record, and the pauses and retries of each way it can fail.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/git_publish/publish_commit.hpp"
#include "git/git_publish/ref_names.hpp"
#include "git_remote_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace git_publish = tavrin_vazi_lib::git_publish;
using nlohmann::ordered_json;
using tavrin_test::GitRemoteFixture;

// Each helper runs one command through call_remote, which hands back the command's parsed JSON on
// success and a JSON string with the error sentence on failure. Tests therefore tell a publication
// from a pause or retry by the type of the answer; an exception means that the command did not
// answer at all or answered something that is not JSON.
class GitPublishTest : public GitRemoteFixture {
protected:
    ordered_json snapshot() { return call_remote("git_publish_snapshot", { { "cwd", cwd() } }); }

    ordered_json binding()
    {
        // EXPECT is used because ASSERT needs a function returning void. The empty object keeps a
        // failed snapshot from throwing here, as indexing a JSON string by key would; the failure
        // is already recorded with the answer's text.
        auto taken = snapshot();
        EXPECT_TRUE(taken.is_object()) << taken;
        return taken.is_object() ? taken["binding"] : ordered_json::object();
    }

    ordered_json publish(const ordered_json& bound, const std::string& head_oid, const nlohmann::json& expected_remote,
        const nlohmann::json& last_published = nullptr, const std::string& branch = "main",
        const std::string& remote_branch = "main")
    {
        // The binding goes in exactly as it was taken, so a test can change the repository or its
        // configuration in between and see whether publishing notices. A null expectedRemoteOid
        // says that the branch is not expected on the remote yet, while an identity says where the
        // remote branch must still stand.
        return call_remote("git_publish_commit",
            { { "cwd", cwd() }, { "binding", bound }, { "branch", branch }, { "headOid", head_oid },
                { "remoteBranch", remote_branch }, { "lastPublishedOid", last_published },
                { "expectedRemoteOid", expected_remote } });
    }

    // Takes the sentence without the quotes that dump() would put around it, since they would
    // break the comparisons with the start of the text. An answer that is not a string falls back
    // to its dump, so the comparison fails and shows it instead of throwing.
    static std::string text(const ordered_json& answer) { return answer.is_string() ? answer.get<std::string>() : answer.dump(); }
};

TEST(GitPublishNames, ref_components_and_identities)
{
    // An @ inside a name is fine, and so are non-ASCII letters; the list below refuses only @
    // alone and the sequence @{.
    for (const char* good : { "origin", "main", "feature/x", "a.b", "ü", "a@b" })
        EXPECT_TRUE(git_publish::is_valid_ref_component(good)) << good;
    // The rules hold for each part between slashes as well as for the whole: a/b.lock/c and a/.b
    // fail on an inner part. HEAD is refused although its characters are ordinary.
    for (const char* bad : { "", "HEAD", "@", "-x", ".x", "x.", "x/", "x.lock", "a/b.lock/c", "a..b", "a@{b", "a//b",
             "a/.b", "a b", "a\tb", "a:b", "a?b", "a[b", "a\\b", "a^b", "a~b", "a*b", "\x7f" })
        EXPECT_FALSE(git_publish::is_valid_ref_component(bad)) << bad;
    // An identity is 40 or 64 hexadecimal digits, the lengths of SHA-1 and SHA-256, in either
    // letter case. Both a wrong length (39) and a wrong digit (g) are refused.
    EXPECT_TRUE(git_publish::is_commit_identity(std::string(40, 'a')));
    EXPECT_TRUE(git_publish::is_commit_identity(std::string(64, 'F')));
    EXPECT_FALSE(git_publish::is_commit_identity(std::string(39, 'a')));
    EXPECT_FALSE(git_publish::is_commit_identity(std::string(40, 'g')));
    // CR and LF each become one space, so the pair leaves two between a and b, and the whitespace
    // at the end is dropped. Long text is cut: 5000 characters come back as 4000.
    EXPECT_EQ(git_publish::summarize_git_error("a\r\nb\n  "), "a  b");
    EXPECT_EQ(git_publish::summarize_git_error(std::string(5000, 'x')).size(), 4000u);
}

TEST_F(GitPublishTest, snapshot_reads_the_binding_and_branches)
{
    // The linked worktree has side checked out while the main one stays on main, so both branches
    // must report checkedOut as true.
    in_repository("git branch -q side && git worktree add -q ../linked side");
    auto taken = snapshot();
    ASSERT_TRUE(taken.is_object()) << taken;
    // Comparing dumps fixes the order of the keys as well as their values. The common directory is
    // expected in canonical form, so a symbolic link in the temporary path makes no difference.
    EXPECT_EQ(taken["binding"].dump(), ordered_json({ { "repository", "acme/widget" }, { "remote", "origin" },
                                                        { "remoteUrl", origin_url },
                                                        { "commonDir", fs::canonical(repository() / ".git").string() } })
                                           .dump());
    ASSERT_EQ(taken["branches"].size(), 2u);
    EXPECT_EQ(taken["branches"][0].dump(),
        ordered_json({ { "name", "main" }, { "headOid", rev("main") }, { "remoteBranch", "main" }, { "checkedOut", true } })
            .dump());
    EXPECT_EQ(taken["branches"][1]["name"], "side");
    // No upstream was configured for side, so its remote branch falls back to its own name.
    EXPECT_EQ(taken["branches"][1]["remoteBranch"], "side");
    EXPECT_EQ(taken["branches"][1]["checkedOut"], true);
}

TEST_F(GitPublishTest, snapshot_pauses_name_the_ambiguity)
{
    struct Case {
        std::string setup;
        std::string answer;
    };
    // Each setup makes one thing ambiguous. The two push URLs in the second case are identical and
    // still pause, so entries are counted, not distinct addresses. The last case gives side the
    // upstream main, which main already maps to, and the answer names both branches.
    const std::vector<Case> cases {
        { "git config branch.main.remote .", "PAUSED: The configured Git remote name is invalid." },
        { "git config --add remote.origin.pushurl git@github.com:acme/widget.git && git config --add "
          "remote.origin.pushurl git@github.com:acme/widget.git",
            "PAUSED: Remote origin must have exactly one push URL before automatic publishing can run." },
        { "git config remote.origin.pushurl git@github.com:acme/other.git",
            "PAUSED: The remote fetch and push URLs point to different GitHub repositories." },
        { "git config remote.origin.url git@gitlab.com:acme/widget.git && git config remote.origin.pushurl "
          "git@github.com:acme/widget.git",
            "PAUSED: Automatic publishing requires matching GitHub fetch and push URLs." },
        { "git config remote.other.url x && git config remote.other.fetch '+refs/heads/*:refs/remotes/other/*' && git "
          "branch -q side && git config branch.side.remote other && git config branch.side.merge refs/heads/side",
            "PAUSED: Branch side tracks other, not the pinned remote origin." },
        { "git branch -q side && git config branch.side.remote origin && git config branch.side.merge refs/heads/",
            "PAUSED: Branch side has an invalid upstream branch." },
        // A tag upstream shows only through a fetch mapping of tags.
        { "git config --add remote.origin.fetch '+refs/tags/*:refs/remotes/origin/tags/*' && git branch -q side && git "
          "config branch.side.remote origin && git config branch.side.merge refs/tags/v",
            "PAUSED: Branch side has an invalid upstream." },
        { "git branch -q side && git config branch.side.remote origin && git config branch.side.merge refs/heads/main",
            "PAUSED: Branches main and side both map to origin/main. Give each local branch a distinct upstream before "
            "enabling automatic publishing." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setup);
        // Undoes what earlier cases left: the remote of main, the push URLs, the remote named
        // other, the branch side and the fetch URL. The cleanup commands fail when there is
        // nothing to remove, so they sit in a subshell that ends in true and keeps the && chain
        // going. Anything else a setup changes stays in force, as the added fetch mapping of tags
        // does for the case after it.
        in_repository("git config branch.main.remote origin && (git config --unset-all remote.origin.pushurl; "
                      "git remote remove other; git branch -q -D side; true) 2>/dev/null && git config remote.origin.url "
            + std::string(origin_url) + " && " + c.setup);
        EXPECT_EQ(snapshot(), ordered_json(c.answer));
    }
    // The same repository written in other letter case on the push side is accepted.
    in_repository("git config branch.main.remote origin && git branch -q -D side && git config remote.origin.pushurl "
                  "git@github.com:ACME/widget.git");
    auto taken = snapshot();
    ASSERT_TRUE(taken.is_object()) << taken;
    EXPECT_EQ(taken["binding"]["repository"], "acme/widget");
    // The bound URL is the push URL with its letter case kept, not the fetch URL.
    EXPECT_EQ(taken["binding"]["remoteUrl"], "git@github.com:ACME/widget.git");

    // A new repository drops all the configuration gathered above. Only the URL is set again, so
    // what remains to pause on is the branch without a commit.
    fs::remove_all(repository());
    shell("git init -q -b main '" + repository().string() + "'");
    in_repository(std::string("git config remote.origin.url ") + origin_url);
    EXPECT_EQ(snapshot(), ordered_json("PAUSED: This repository has no commits to publish yet. Create its first commit, "
                                       "then enable automatic publishing."));
}

TEST_F(GitPublishTest, publishes_first_without_and_then_with_a_lease)
{
    in_repository("git checkout -q -b topic");
    commit_named("t.txt", "t\n", "topic");
    // One binding serves all three publications, although the first one adds upstream settings for
    // topic to the configuration.
    auto bound = binding();
    auto first = rev("topic");
    // Topic is not on the origin yet, so null is passed both for the expected remote identity and
    // for the last published one.
    auto answer = publish(bound, first, nullptr, nullptr, "topic", "topic");
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(answer.dump(), ordered_json({ { "publishedOid", first } }).dump());
    EXPECT_EQ(origin_rev("topic"), first);
    // The test sets neither the tracking ref nor the upstream itself; both must be there once the
    // publication has answered.
    EXPECT_EQ(rev("refs/remotes/origin/topic"), first);
    EXPECT_EQ(git_line({ "config", "branch.topic.remote" }), "origin");
    EXPECT_EQ(git_line({ "config", "branch.topic.merge" }), "refs/heads/topic");

    commit_named("t2.txt", "t\n", "topic 2");
    auto second = rev("topic");
    // This time the remote branch must still stand at the first commit for the push to go through.
    answer = publish(bound, second, first, first, "topic", "topic");
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(origin_rev("topic"), second);
    EXPECT_EQ(rev("refs/remotes/origin/topic"), second);

    // Already on the remote (an earlier answer lost): no push, the answer is the commit.
    fs::remove(root() / "ssh.log");
    answer = publish(bound, second, first, first, "topic", "topic");
    ASSERT_TRUE(answer.is_object()) << answer;
    // The log was removed before this call, so it holds only this call's connections. The single
    // upload-pack is the lookup; a push would have added a receive-pack line.
    EXPECT_EQ(tavrin_test::read_file(root() / "ssh.log"), "git-upload-pack 'acme/widget.git'\n");
}

TEST_F(GitPublishTest, pauses_and_retries)
{
    auto bound = binding();
    auto base = rev("main");
    commit_named("b.txt", "b\n", "mine");
    // mine is one commit ahead of base. The cases move the origin, the other clone or the local
    // branch relative to these two.
    auto mine = rev("main");
    struct Case {
        std::string name;
        std::string setup;
        nlohmann::json expected_remote;
        std::string answer;
        // When set, only the start of the answer is compared, because Git's own message goes on
        // after it.
        bool prefix = false;
    };
    const std::string other_git = std::string(fixture_git) + " -C ../other";
    // In the case with two identities, Git matches a pattern against the end of a ref name, so a
    // lookup of refs/heads/main also finds refs/heads/p1/refs/heads/main. In the case of a first
    // publication, the origin's new commit and mine both grow from base, so the push is no
    // fast-forward. The changed push URL differs only in letter case: a snapshot accepts it, but
    // it no longer equals the bound one.
    const std::vector<Case> cases {
        { "bad expected", "true", "xyz", "PAUSED: The expected remote commit identity is invalid." },
        { "offline", "touch ../OFFLINE", base,
            "RETRY: ssh: Could not resolve hostname github.com: Temporary failure in name resolution", true },
        { "deleted", "git -C ../acme/widget.git update-ref -d refs/heads/main", base,
            "PAUSED: The previously published remote branch was deleted. Automatic publishing will not recreate it." },
        { "moved ahead", other_git + " commit -q --allow-empty -m x && git -C ../other push -q origin HEAD:main", base,
            "PAUSED: The remote branch changed since the last successful publication." },
        { "two identities", "git -C ../acme/widget.git update-ref refs/heads/p1/refs/heads/main refs/heads/main", base,
            "PAUSED: Git returned more than one remote branch identity." },
        { "first over an existing branch", other_git + " commit -q --allow-empty -m y && git -C ../other push -q origin "
                                                       "HEAD:main",
            nullptr, "PAUSED: error: failed to push some refs to ", true },
        { "rewritten", "git update-ref refs/heads/main " + base, base,
            "PAUSED: Branch main was rewritten after this commit was queued." },
        { "remote changed", "git config remote.origin.pushurl git@github.com:ACME/widget.git", base,
            "PAUSED: The configured Git remote changed since automatic publishing was enabled." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the origin at `base` and the work repository at `mine`.
        shell("cd '" + root().string() + "' && rm -f OFFLINE && git -C acme/widget.git update-ref refs/heads/main " + base
            + " && (git -C acme/widget.git update-ref -d refs/heads/p1/refs/heads/main; true) && git -C other reset -q "
              "--hard " + base);
        // The rewritten case leaves main at base, so the branch is put back to mine, and the hard
        // reset brings index and files along. Removing a push URL that is not set fails, hence the
        // true.
        in_repository("git update-ref refs/heads/main " + mine + " && git reset -q --hard && (git config --unset "
                      "remote.origin.pushurl; true) && " + c.setup);
        auto answer = publish(bound, mine, c.expected_remote, base);
        if (c.prefix)
            EXPECT_EQ(text(answer).rfind(c.answer, 0), 0u) << answer;
        else
            EXPECT_EQ(answer, ordered_json(c.answer));
    }
}

TEST_F(GitPublishTest, a_lease_stops_a_writer_that_came_after_the_lookup)
{
    auto bound = binding();
    auto base = rev("main");
    commit_named("b.txt", "b\n", "mine");
    // Between the lookup and the push another writer moves the origin's branch.
    marker("MOVE", std::string(fixture_git) + " -C '" + other().string() + "' commit -q --allow-empty -m late && git -C '"
            + other().string() + "' push -q origin HEAD:main\n");
    // The lookup still finds base, as expected, so the check that answers "The remote branch
    // changed" cannot catch this. The refusal has to come from git push itself, which the start of
    // the answer shows.
    auto answer = publish(bound, rev("main"), base, base);
    ASSERT_TRUE(answer.is_string()) << answer;
    EXPECT_EQ(text(answer).rfind("PAUSED: error: failed to push some refs", 0), 0u) << answer;
    EXPECT_NE(origin_rev("main"), rev("main"));
}

TEST_F(GitPublishTest, a_verification_failing_after_the_push_says_the_commit_went_out)
{
    auto bound = binding();
    auto base = rev("main");
    commit_named("b.txt", "b\n", "mine");
    auto mine = rev("main");
    // The hook runs on the origin in the middle of the push and moves the work repository's main
    // back to base. Git gives hooks variables that point at the receiving repository and its
    // quarantined objects, and it refuses ref updates while the quarantine variable is set, so
    // they are removed first.
    origin_hook("pre-receive",
        "env -u GIT_DIR -u GIT_OBJECT_DIRECTORY -u GIT_ALTERNATE_OBJECT_DIRECTORIES -u GIT_QUARANTINE_PATH git --git-dir='"
            + (repository() / ".git").string() + "' update-ref refs/heads/main " + base);
    auto answer = publish(bound, mine, base, base);
    // The inner pause is quoted whole, with its own PAUSED prefix and full stop, which is why two
    // full stops follow "queued".
    EXPECT_EQ(answer, ordered_json("PAUSED: The commit was pushed, but local verification could not finish: PAUSED: "
                                   "Branch main was rewritten after this commit was queued.. Refresh and inspect the "
                                   "remote before retrying."));
    EXPECT_EQ(origin_rev("main"), mine);
}

TEST_F(GitPublishTest, a_tracking_ref_that_moved_elsewhere_is_not_rewritten)
{
    auto bound = binding();
    auto base = rev("main");
    commit_named("b.txt", "b\n", "mine");
    auto mine = rev("main");
    in_other(std::string(fixture_git) + " commit -q --allow-empty -m side");
    // Fetching by path brings the other clone's commit into the work repository, so the tracking
    // ref can point at a commit that is neither base nor mine. The origin is untouched, so the
    // lookup still finds base and the push goes through; only the local record is in doubt.
    in_repository("git fetch -q '" + other().string() + "' HEAD && git update-ref refs/remotes/origin/main FETCH_HEAD");
    auto answer = publish(bound, mine, base, base);
    EXPECT_EQ(answer, ordered_json("PAUSED: The commit was published, but the local remote-tracking ref advanced or "
                                   "changed. Refresh before continuing automatic publication."));
    EXPECT_EQ(origin_rev("main"), mine);
}

TEST_F(GitPublishTest, a_push_past_its_time_limit_is_retried)
{
    auto bound = binding();
    commit_named("b.txt", "b\n", "mine");
    marker("HANG");
    auto answer = publish(bound, rev("main"), nullptr, nullptr);
    // A timeout is a retry because the commit may have arrived all the same; a later attempt that
    // finds it on the remote answers success without pushing. The limit must end the push within
    // the 60 seconds that call_remote waits.
    EXPECT_EQ(answer, ordered_json("RETRY: Git push timed out; the remote outcome may be unknown, so refresh before "
                                   "retrying."));
}

}
