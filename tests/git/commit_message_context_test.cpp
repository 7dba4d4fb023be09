// The commit-message context against real Git: golden tokens of a fixed repository, what moves
// each token, the previews' cut, and the refusals.

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/commit_message/context.hpp"
#include "git_workspace_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace tavrin_vazi_lib::commit_message;

// Each test starts from a repository holding one commit of a.txt, changes files or the index, and
// asks the command for its context again. An object is a prepared context and a string is a
// refusal, so tests assert is_object() before reading fields. The tests that need no repository
// use the plain suite CommitMessageTokens and call the helper functions directly.
class CommitMessageContextTest : public tavrin_test::GitWorkspaceFixture {
protected:
    void SetUp() override
    {
        GitWorkspaceFixture::SetUp();
        // A commit id hashes both dates along with the identity and contents, so the fixed headOid
        // expected below needs both pinned before the commit is made.
        env().set("GIT_AUTHOR_DATE", "2024-01-02T03:04:05Z");
        env().set("GIT_COMMITTER_DATE", "2024-01-02T03:04:05Z");
        write("a.txt", "a\n");
        commit_all("first");
    }

    ordered_json context(const std::string& folder = {})
    {
        return call("git_commit_message_context", { { "cwd", folder.empty() ? cwd() : folder } });
    }
};

TEST(CommitMessageTokens, the_token_hashes_each_part_with_its_length)
{
    // SHA-256 of eight zero bytes (an empty part), and of 01 00.. 00 "a".
    EXPECT_EQ(context_token({ "" }), "af5570f5a1810b7af78caf4bc70a660f0df51e42baf91d4de5b2328de0e83dfc");
    EXPECT_EQ(context_token({ "a" }), "ae6121c88ba555f64c3d812123eb799d128015541f850c5e9bf1d54c08ad8481");
    // Both lists join to "ab"; only the lengths, 2 and 0 against 1 and 1, keep them apart.
    EXPECT_NE(context_token({ "ab", "" }), context_token({ "a", "b" }));
    EXPECT_EQ(head_and_branch_text(std::nullopt, std::nullopt), "None:None");
    // Quotes and backslashes are escaped inside the quoted form, so a branch name cannot imitate
    // the text around it.
    EXPECT_EQ(head_and_branch_text("abc", "we\"ird\\"), "Some(\"abc\"):Some(\"we\\\"ird\\\\\")");
}

TEST(CommitMessageTokens, a_preview_ends_on_a_character_boundary)
{
    std::string exact(12'288, 'x');
    EXPECT_EQ(preview_text(exact).size(), 12'288u);
    EXPECT_EQ(preview_text(exact + "y").size(), 12'288u);
    // "é" takes two bytes in UTF-8, here bytes 12,288 and 12,289, so the limit falls inside it and
    // the whole character is dropped.
    std::string straddling = std::string(12'287, 'x') + "é" + "tail";
    EXPECT_EQ(preview_text(straddling), std::string(12'287, 'x'));
    // Here "é" ends exactly at byte 12,288 and stays; only the "z" after it is cut.
    std::string ending = std::string(12'286, 'x') + "é";
    EXPECT_EQ(preview_text(ending + "z"), ending);
}

TEST_F(CommitMessageContextTest, golden_tokens_of_a_fixed_repository)
{
    write("a.txt", "a\nmore\n");
    write("staged.txt", "s\n");
    // The time of an untracked file feeds the tokens, so new.txt gets a fixed one; otherwise the
    // golden values would differ on each run.
    in_repository("git add staged.txt && echo n > new.txt && touch -d '2024-03-04 05:06:07.123456789 UTC' new.txt");
    auto answer = context();
    ASSERT_TRUE(answer.is_object()) << answer;
    std::vector<std::string> keys;
    for (const auto& [key, value] : answer.items())
        keys.push_back(key);
    // ordered_json keeps insertion order, so this checks the order of the keys as well as their
    // names.
    EXPECT_EQ(keys, (std::vector<std::string> { "rootPath", "headOid", "branch", "token", "stagedToken", "changesToken",
                        "hasChanges", "hasStaged", "status", "diff", "stagedDiff", "untrackedPaths", "previewTruncated" }));
    EXPECT_EQ(answer["rootPath"], canonical_root());
    EXPECT_EQ(answer["headOid"], "3a338397b59c82c3889bc0386e4503f206a139cf");
    EXPECT_EQ(answer["branch"], "main");
    // Git's short status gives an unstaged edit as " M a.txt"; the leading blank is missing here
    // because the outer whitespace is trimmed, while the two blanks after "A" remain.
    EXPECT_EQ(answer["status"], "M a.txt\nA  staged.txt\n?? new.txt");
    EXPECT_EQ(answer["untrackedPaths"], ordered_json({ "new.txt" }));
    EXPECT_EQ(answer["hasChanges"], true);
    EXPECT_EQ(answer["hasStaged"], true);
    EXPECT_EQ(answer["previewTruncated"], false);
    EXPECT_EQ(answer["token"], "f8295650a628412c5a33688c8656df59659a5b89ad33245f1855b07c850579dd");
    EXPECT_EQ(answer["stagedToken"], "1a8e73631cf0c70438ce6cde947d4b6c0c2aa4eeed4795044546176f8d8ea2ff");
    EXPECT_EQ(answer["changesToken"], "a9c24632208f12b95c0140b2c646596dece8c4cc31e621bccd71029ad1bc7c80");
}

TEST_F(CommitMessageContextTest, what_moves_each_token)
{
    write("a.txt", "edited\n");
    write("new.txt", "n\n");
    auto first = context();
    ASSERT_TRUE(first.is_object()) << first;

    // Touching a new file: same bytes, a new time.
    in_repository("touch -d '2030-01-01 00:00:00 UTC' new.txt");
    auto touched = context();
    EXPECT_NE(touched["token"], first["token"]);
    EXPECT_NE(touched["changesToken"], first["changesToken"]);
    // An untracked file is not in the index, so the staged token stays put.
    EXPECT_EQ(touched["stagedToken"], first["stagedToken"]);

    // Staging the edit leaves the working files against HEAD as they were.
    in_repository("git add a.txt");
    auto staged = context();
    EXPECT_NE(staged["token"], touched["token"]);
    EXPECT_NE(staged["stagedToken"], touched["stagedToken"]);
    EXPECT_EQ(staged["changesToken"], touched["changesToken"]);
}

TEST_F(CommitMessageContextTest, edge_cases)
{
    // A clean repository.
    auto clean = context();
    ASSERT_TRUE(clean.is_object()) << clean;
    EXPECT_EQ(clean["hasChanges"], false);
    EXPECT_EQ(clean["hasStaged"], false);
    EXPECT_EQ(clean["status"], "");
    EXPECT_EQ(clean["diff"], "");
    EXPECT_EQ(clean["untrackedPaths"], ordered_json::array());

    // A subfolder.
    fs::create_directories(repository() / "sub");
    EXPECT_EQ(context((repository() / "sub").string()), "Open the repository root before preparing a commit message.");

    // A detached HEAD.
    in_repository("git checkout -q --detach");
    EXPECT_EQ(context()["branch"], nullptr);
    // Back on main, so the cases below do not run on a detached HEAD.
    in_repository("git checkout -q main");

    // A status of exactly 12,288 bytes is whole; one byte more is cut.
    for (int at = 0; at < 99; ++at)
        write(fmt::format("{:0>119}", at), "");
    write(std::string(108, 'z'), "");
    auto exact = context();
    EXPECT_EQ(exact["status"].get<std::string>().size(), 12'288u);
    EXPECT_EQ(exact["previewTruncated"], false);
    // One character longer than the name it replaces, so the status comes to 12,289 bytes.
    write(std::string(109, 'y'), "");
    fs::remove(repository() / std::string(108, 'z'));
    auto longer = context();
    EXPECT_EQ(longer["previewTruncated"], true);
    EXPECT_EQ(longer["status"].get<std::string>().size(), 12'288u);
    // Removes the untracked files so that the count below starts from zero.
    in_repository("git clean -fdq");

    // 500 new files are accepted, 501 refused.
    for (int at = 0; at < 500; ++at)
        write("n" + std::to_string(at), "");
    auto five_hundred = context();
    ASSERT_TRUE(five_hundred.is_object()) << five_hundred;
    EXPECT_EQ(five_hundred["untrackedPaths"].size(), 500u);
    write("one-more", "");
    EXPECT_EQ(context(), "There are too many new files to prepare an automatic commit draft. Write the message manually.");
    in_repository("git clean -fdq");

    // A new file deleted after it was listed.
    write("fleeting.txt", "f\n");
    use_fake_git("delete-after-listing");
    env().set("FAKE_GIT_TARGET", (repository() / "fleeting.txt").string());
    EXPECT_EQ(context(), "New files changed while the commit draft was being prepared.");
    // The fake stays first on PATH until the test ends, so the remaining steps run through it in
    // another mode.
    env().set("FAKE_GIT_MODE", "log-hashing");

    // A repository without commits.
    in_repository("rm -rf .git && git init -q -b main && echo s > s.txt && git add s.txt && echo w >> a.txt");
    // The old a.txt survives the removal of .git and is merely untracked in the new repository;
    // s.txt is the only staged file.
    auto empty = context();
    ASSERT_TRUE(empty.is_object()) << empty;
    EXPECT_EQ(empty["headOid"], nullptr);
    auto diff = empty["diff"].get<std::string>();
    // Without a commit there is no HEAD to compare with, so the diff comes in two labelled parts.
    // The second heading appears even though no tracked file has an unstaged edit.
    EXPECT_TRUE(diff.starts_with("Staged changes:\n")) << diff;
    EXPECT_NE(diff.find("\nWorking changes:\n"), std::string::npos) << diff;
}

}
