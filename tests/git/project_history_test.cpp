// git_project_history on real repositories: pages pinned to one start commit, the page and
// commit ID rules, and output past the 256 KiB cap.

#include <filesystem>
#include <algorithm>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/git_inspection/history.hpp"
#include "inspection_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Requests go through the fixture's repository. As with the diffs, an object means a page and a
// bare string means a refusal.
class ProjectHistoryTest : public tavrin_test::InspectionFixture {
protected:
    // The extra arguments are merged over cwd by key. With none given, the tool's own defaults
    // apply: offset 0, 30 commits, and the current HEAD as the start.
    ordered_json history(const nlohmann::json& extra = nlohmann::json::object())
    {
        nlohmann::json arguments { { "cwd", repository().string() } };
        arguments.update(extra);
        return call("git_project_history", arguments);
    }

    /// A commit whose message is `bytes` (given through a file: it may be long).
    void commit_message(const std::string& bytes)
    {
        auto file = home() / "message.txt";
        tavrin_test::write_file(file, bytes);
        // Verbatim cleanup stops Git from trimming or rewriting the message, so its size stays
        // what the cap tests count on. Nothing is staged, hence --allow-empty.
        in_repository("git commit -q --allow-empty --cleanup=verbatim -F '" + file.string() + "'");
    }
};

TEST_F(ProjectHistoryTest, a_repository_without_commits_answers_the_empty_page)
{
    // With no commits the offset is handed back unchanged as nextOffset, and headOid is null
    // instead of an error.
    EXPECT_EQ(history({ { "offset", 7 } }).dump(),
        R"({"entries":[],"hasMore":false,"nextOffset":7,"headOid":null,"truncated":false})");
}

TEST_F(ProjectHistoryTest, pages_stay_on_their_start_commit_while_a_commit_lands)
{
    // One commit more than the default page of 30, so the first page is full and exactly one
    // commit remains.
    import_commits(31);
    auto first = history();
    ASSERT_TRUE(first.is_object()) << first.dump();
    EXPECT_EQ(first["entries"].size(), 30u);
    EXPECT_EQ(first["hasMore"], true);
    EXPECT_EQ(first["nextOffset"], 30);
    EXPECT_EQ(first["headOid"], head());
    EXPECT_EQ(first["truncated"], false);
    const auto& newest = first["entries"][0];
    EXPECT_EQ(newest["oid"], head());
    EXPECT_EQ(newest["subject"], "commit 31");
    EXPECT_EQ(newest["authorName"], "Fixture Author");
    // Unix time 1700000000 is 22:13:20 UTC on that day, so commit 31 is stamped 31 seconds after
    // it.
    EXPECT_EQ(newest["authoredAt"], "2023-11-14T22:13:51+00:00");
    EXPECT_TRUE(newest["oid"].get<std::string>().starts_with(newest["shortOid"].get<std::string>()));
    // Position 1 comes right after the opening brace, so this checks that oid is the first key of
    // an entry.
    EXPECT_EQ(ordered_json(newest).dump().find("\"oid\""), 1u);

    commit_file("late.txt", "late\n", "landed meanwhile");
    // The returned headOid pins the second page. Counted from the new HEAD, offset 30 would skip
    // the late commit and commits 31 to 3, then list commit 2 a second time before commit 1.
    auto second = history({ { "offset", 30 }, { "headOid", first["headOid"] } });
    ASSERT_TRUE(second.is_object()) << second.dump();
    ASSERT_EQ(second["entries"].size(), 1u);
    EXPECT_EQ(second["entries"][0]["subject"], "commit 1");
    EXPECT_EQ(second["hasMore"], false);
    EXPECT_EQ(second["nextOffset"], 31);
    EXPECT_EQ(second["headOid"], first["headOid"]);

    // Exactly `limit` commits left: nothing more to ask for.
    auto exact = history({ { "offset", 29 }, { "limit", 2 }, { "headOid", first["headOid"] } });
    EXPECT_EQ(exact["entries"].size(), 2u);
    EXPECT_EQ(exact["hasMore"], false);
}

TEST_F(ProjectHistoryTest, page_and_commit_id_rules)
{
    import_commits(2);
    auto oid = head();
    std::string upper = oid;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, and char may be signed.
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string page = "History requires a page of 1\u2013100 commits and an offset up to 100000";
    const std::string full_id = "Git history requires a full hexadecimal commit ID";
    struct Case {
        nlohmann::json arguments;
        std::string sentence;
    };
    // Each value lies just past a bound: 0 and 101 around 1 to 100, 100001 above 100000, and IDs
    // of 39 and 41 digits around 40. The "g" case has the right length but is not hexadecimal.
    Case cases[] = {
        { { { "limit", 0 } }, page },
        { { { "limit", 101 } }, page },
        { { { "offset", 100001 } }, page },
        { { { "headOid", oid.substr(0, 39) } }, full_id },
        { { { "headOid", "g" + oid.substr(1) } }, full_id },
        { { { "headOid", oid + "0" } }, full_id },
    };
    for (const auto& c : cases)
        EXPECT_EQ(history(c.arguments), c.sentence) << c.arguments;

    // The highest offset allowed is far past both commits. That gives an empty page, not a
    // refusal, and headOid still names the start commit.
    auto far = history({ { "offset", 100000 } });
    EXPECT_EQ(far.dump(),
        R"({"entries":[],"hasMore":false,"nextOffset":100000,"headOid":")" + oid + R"(","truncated":false})");
    auto upper_case = history({ { "headOid", upper } });
    ASSERT_TRUE(upper_case.is_object()) << upper_case.dump();
    // The ID comes back in the spelling the caller sent, not in Git's lower case.
    EXPECT_EQ(upper_case["headOid"], upper);
    EXPECT_EQ(upper_case["entries"].size(), 2u);

    // Forty "a" digits satisfy the format rule, so the request reaches Git, and Git's own message
    // is what comes back.
    auto unknown = history({ { "headOid", std::string(40, 'a') } });
    ASSERT_TRUE(unknown.is_string());
    EXPECT_TRUE(unknown.get<std::string>().starts_with("fatal: bad object")) << unknown;
}

TEST_F(ProjectHistoryTest, bad_bytes_in_names_and_subjects_become_replacement_characters)
{
    // Git's own commit commands mend bad bytes; an imported history keeps them.
    std::string message = "sub\xfe" "ject";
    // The "data" line of the stream must give the message length in bytes: here 8, with the bad
    // byte counted as one. The stream writes to main, so the unpinned request below finds the
    // commit only while HEAD points there.
    auto stream = home() / "bad.stream";
    tavrin_test::write_file(stream,
        "commit refs/heads/main\nauthor Bad\xffName <bad@fixture.invalid> 1700000000 +0000\n"
        "committer Fixture Author <author@fixture.invalid> 1700000000 +0000\ndata "
            + std::to_string(message.size()) + "\n" + message + "\n\n");
    in_repository("git fast-import --quiet < '" + stream.string() + "'");
    auto answer = history();
    ASSERT_TRUE(answer.is_object()) << answer.dump();
    EXPECT_EQ(answer["entries"][0]["authorName"], "Bad\uFFFDName");
    EXPECT_EQ(answer["entries"][0]["subject"], "sub\uFFFDject");
}

TEST_F(ProjectHistoryTest, the_cap_ends_the_page_after_whole_commits)
{
    // Each commit prints about 70 KiB: three fit in 256 KiB, the fourth passes it.
    for (int number = 0; number < 5; ++number)
        commit_message(std::string(70'000, static_cast<char>('a' + number)) + "\n");
    // The newest commit comes first, so the page holds the messages of "e", "d" and "c". Three
    // times 70,000 is below 262,144 bytes and four times is above it. nextOffset 3 makes the next
    // page begin at "b", so the commit that was cut off is not lost.
    auto answer = history({ { "offset", 0 } });
    ASSERT_TRUE(answer.is_object()) << answer.dump().substr(0, 200);
    ASSERT_EQ(answer["entries"].size(), 3u);
    EXPECT_EQ(answer["entries"][0]["subject"].get<std::string>().front(), 'e');
    EXPECT_EQ(answer["truncated"], true);
    EXPECT_EQ(answer["hasMore"], true);
    EXPECT_EQ(answer["nextOffset"], 3);
}

TEST_F(ProjectHistoryTest, one_commit_past_the_cap_is_refused)
{
    commit_message(std::string(300'000, 's') + "\n");
    // Not even one whole commit fits here. An empty page would leave nextOffset where it was, and
    // a caller following it would never get past this commit.
    EXPECT_EQ(history(), "A commit exceeds the 256 KiB history preview limit; inspect this history with Git");
}

TEST_F(ProjectHistoryTest, the_first_page_takes_one_git_run_and_answers_as_the_long_way)
{
    import_commits(3);
    fs::create_directories(repository() / "sub");
    auto bare = home() / "bare.git";
    in_repository("git clone -q --bare . '" + bare.string() + "'");
    // A bare repository inside a work tree: Git takes it for a repository's own folder
    // before it looks further up.
    auto inner_bare = repository() / "sub" / "inner.git";
    in_repository("git clone -q --bare . '" + inner_bare.string() + "'");
    auto empty = home() / "empty";
    fs::create_directories(empty);
    shell("git init -q '" + empty.string() + "'");

    // Every Git process the page starts, counted by a "git" first on PATH.
    auto log = home() / "git-starts.log";
    // The script adds one line to the log per start, then runs the real Git by absolute path; a
    // bare "git" would find this script again. The repositories above are set up before PATH
    // changes, so their commands are not counted.
    tavrin_test::write_file(fake_bin() / "git",
        "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec /usr/bin/git \"$@\"\n");
    // A newly written file is normally not executable, and the PATH search would pass over it.
    fs::permissions(fake_bin() / "git", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    env().set("PATH", fake_bin().string() + ":" + (path ? path : "/usr/bin:/bin"));
    // Reading also removes the log, so each call returns the starts since the previous one. A
    // missing log means that Git was not started at all.
    auto starts = [&] {
        auto text = fs::exists(log) ? tavrin_test::read_file(log) : std::string();
        fs::remove(log);
        return std::count(text.begin(), text.end(), '\n');
    };

    // The pages with a start commit take the long way: the root, then the log.
    auto pinned = [&](const fs::path& folder) {
        auto page = call("git_project_history", { { "cwd", folder.string() }, { "limit", 2 }, { "headOid", head() } });
        starts();
        return page.dump();
    };
    const std::string no_work_tree = "Could not find this project's Git repository: fatal: this operation must be run in a work tree";
    struct Case {
        const char* what;
        fs::path folder;
        long runs;
        std::string answer;
    };
    // The expected answers for the first two folders come from the pinned request, so the short
    // way must match the long way byte for byte. An empty repository is allowed three runs, and a
    // missing folder is refused before Git starts.
    Case cases[] = {
        { "the repository", repository(), 1, pinned(repository()) },
        { "a subfolder", repository() / "sub", 1, pinned(repository() / "sub") },
        { "Git's own folder", repository() / ".git", 1, nlohmann::ordered_json(no_work_tree).dump() },
        { "a bare repository", bare, 1, nlohmann::ordered_json(no_work_tree).dump() },
        { "a bare repository inside a work tree", inner_bare, 1, nlohmann::ordered_json(no_work_tree).dump() },
        { "no commit yet", empty, 3, R"({"entries":[],"hasMore":false,"nextOffset":0,"headOid":null,"truncated":false})" },
        { "a missing folder", home() / "missing", 0,
            nlohmann::ordered_json("Could not open the project folder: No such file or directory").dump() },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto page = call("git_project_history", { { "cwd", c.folder.string() }, { "limit", 2 } });
        EXPECT_EQ(starts(), c.runs);
        EXPECT_EQ(page.dump(), c.answer);
    }
    // Comparing two pages would also pass if both were wrong in the same way, so the content is
    // checked once on its own: 2 of 3 commits, with more to come.
    auto first = call("git_project_history", { { "cwd", repository().string() }, { "limit", 2 } });
    EXPECT_EQ(first["headOid"], head());
    EXPECT_EQ(first["entries"].size(), 2u);
    EXPECT_EQ(first["hasMore"], true);
}

TEST(CommitIds, full_commit_id_rule)
{
    using tavrin_vazi_lib::git_inspection::is_full_commit_id;
    // Only the two exact lengths of Git object names pass, 40 digits for SHA-1 and 64 for SHA-256,
    // in either letter case. The failing lengths 39, 41 and 63 show that nothing between or beside
    // them is accepted.
    EXPECT_TRUE(is_full_commit_id(std::string(40, 'a')));
    EXPECT_TRUE(is_full_commit_id(std::string(64, 'F')));
    EXPECT_TRUE(is_full_commit_id("0123456789abcdefABCDEF0123456789abcdef01"));
    for (auto bad : { std::string(39, 'a'), std::string(41, 'a'), std::string(63, 'a'), std::string(40, 'g'),
             std::string(39, 'a') + " ", std::string() })
        EXPECT_FALSE(is_full_commit_id(bad)) << bad;
}

}
