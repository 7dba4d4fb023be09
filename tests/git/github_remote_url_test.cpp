// Which remote URLs name a GitHub repository, and the GitHub panel's read of a folder against
// real Git.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/github/remote_url.hpp"
#include "git_workspace_fixture.hpp"

namespace {

using tavrin_vazi_lib::github::github_remote_url;
using tavrin_vazi_lib::github::parse_github_repository;

// Checks which remote URLs reduce to an owner/name pair and what the github_repo_status command
// answers for real folders. The first test is a plain table over parse_github_repository. The
// second drives one repository through successive states, so its steps depend on their order: each
// call sees the config, commits and refs left by the lines before it. Objects are compared as
// dumped text, which makes key order and null values part of the check.
TEST(GitHubRemoteUrl, parses_the_accepted_forms_only)
{
    // The longest owner and name that still parse, 39 and 100 characters. The table uses both at
    // the limit, then adds one character to each in turn, and 40 or 101 gives nullopt.
    const std::string owner39(39, 'o');
    const std::string name100(100, 'r');
    struct Case {
        std::string url;
        std::optional<std::string> repository;
    };
    // Outer whitespace and trailing slashes go first, then a single .git: "widget.git//" gives
    // widget, while "widget.git.git" keeps one suffix. Scheme and host must match in exact case,
    // whereas owner and name keep the case they came with.
    const std::vector<Case> cases {
        { "git@github.com:acme/widget.git", "acme/widget" },
        { "  git@github.com:acme/widget.git\n", "acme/widget" },
        { "ssh://git@github.com/acme/widget", "acme/widget" },
        { "ssh://git@ssh.github.com:443/acme/widget.git", "acme/widget" },
        { "https://github.com/Acme/Widget/", "Acme/Widget" },
        { "https://github.com/acme/widget.git//", "acme/widget" },
        { "http://github.com/acme/widget", "acme/widget" },
        { "https://github.com/acme/widget.git.git", "acme/widget.git" },
        { "https://github.com/a-/b--c", "a-/b--c" },
        { "https://github.com/" + owner39 + "/" + name100, owner39 + "/" + name100 },
        { "https://github.com/" + owner39 + "o/x", std::nullopt },
        { "https://github.com/x/" + name100 + "r", std::nullopt },
        { "https://github.com/-acme/widget", std::nullopt },
        { "https://github.com/ac_me/widget", std::nullopt },
        { "https://github.com/acme/.", std::nullopt },
        { "https://github.com/acme/..", std::nullopt },
        { "https://github.com/acme/.git", std::nullopt },
        { "https://github.com/acme/widget?x=1", std::nullopt },
        { "https://github.com/acme/widget#top", std::nullopt },
        { "https://github.com/acme/widget/tree", std::nullopt },
        { "https://github.com/acme//widget", std::nullopt },
        { "HTTPS://github.com/acme/widget", std::nullopt },
        { "https://GitHub.com/acme/widget", std::nullopt },
        { "https://www.github.com/acme/widget", std::nullopt },
        { "https://user@github.com/acme/widget", std::nullopt },
        { "ssh://git@github.com:22/acme/widget", std::nullopt },
        { "git@github.example.com:acme/widget", std::nullopt },
        { "git@github.com:acme/widget.git\ngit@github.com:acme/widget.git", std::nullopt },
        { "git@github.co", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_github_repository(c.url), c.repository) << c.url;
}

class GitHubRepoStatusTest : public tavrin_test::GitWorkspaceFixture { };

TEST_F(GitHubRepoStatusTest, reads_origin_branch_upstream_and_counts)
{
    // With no origin and no upstream every key is still present: missing text is null and the
    // counts are 0.
    auto status = call("github_repo_status", { { "cwd", cwd() } });
    EXPECT_EQ(status.dump(), R"({"isRepo":true,"remoteUrl":null,"repository":null,"branch":"main","upstream":null,"ahead":0,"behind":0})");

    commit_named("a.txt", "a\n", "first");
    // The tracking ref is made by hand, so no remote is contacted. The fetch refspec has to be set
    // before --set-upstream-to, because Git uses it to map refs/remotes/origin/main to a branch of
    // origin.
    in_repository("git config remote.origin.url https://gitlab.com/acme/widget.git && git config remote.origin.fetch "
                  "'+refs/heads/*:refs/remotes/origin/*' && git update-ref "
                  "refs/remotes/origin/main HEAD && git branch -q --set-upstream-to=origin/main");
    // origin/main stays at the first commit, so this one puts main exactly 1 ahead and 0 behind.
    commit_named("b.txt", "b\n", "second");
    std::filesystem::create_directories(repository() / "sub");
    // Asked from a subfolder, the answer describes the enclosing repository. A remote on another
    // host still shows in remoteUrl; only repository is null.
    status = call("github_repo_status", { { "cwd", (repository() / "sub").string() } });
    EXPECT_EQ(status.dump(), R"({"isRepo":true,"remoteUrl":"https://gitlab.com/acme/widget.git","repository":null,"branch":"main","upstream":"origin/main","ahead":1,"behind":0})");

    // A detached HEAD has no branch and so no upstream to count against: ahead drops to 0 although
    // main itself has not moved.
    in_repository("git config remote.origin.url git@github.com:acme/widget.git && git checkout -q --detach");
    status = call("github_repo_status", { { "cwd", cwd() } });
    EXPECT_EQ(status.dump(), R"({"isRepo":true,"remoteUrl":"git@github.com:acme/widget.git","repository":"acme/widget","branch":null,"upstream":null,"ahead":0,"behind":0})");
    EXPECT_EQ(github_remote_url(repository(), "origin"), "git@github.com:acme/widget.git");
    EXPECT_EQ(github_remote_url(repository(), "none"), std::nullopt);

    // A sibling of the repository, because a folder inside it would resolve to the repository as
    // "sub" did.
    auto outside = repository().parent_path() / "plain";
    std::filesystem::create_directories(outside);
    EXPECT_EQ(call("github_repo_status", { { "cwd", outside.string() } }).dump(),
        R"({"isRepo":false,"remoteUrl":null,"repository":null,"branch":null,"upstream":null,"ahead":0,"behind":0})");
    // A folder that cannot be opened answers a sentence, not an object with isRepo false. rfind
    // from position 0 can match only at the start, so the system's reason may vary.
    auto missing = call("github_repo_status", { { "cwd", (outside / "missing").string() } });
    EXPECT_EQ(missing.get<std::string>().rfind("Could not open the project folder: ", 0), 0u);

    // An upstream whose branch is gone cannot be counted: Git's error is the answer.
    in_repository("git checkout -q main && git update-ref -d refs/remotes/origin/main");
    // Being back on main matters here: with HEAD still detached the answer would be an object with
    // a null upstream.
    EXPECT_TRUE(call("github_repo_status", { { "cwd", cwd() } }).is_string());
}

}
