// Locating the GitHub CLI: the override variables, the candidates in order, the login shell
// as the last resort, and the one-minute cache on an injected clock.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "git/github/cli.hpp"
#include "support/async_support.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin_vazi_lib::github;
using tavrin_test::run_task;

// Checks how the path of gh is found and how long it is remembered, without depending on the
// machine's own gh or clock. SetUp clears both override variables and points PATH at a private
// folder; lookup() supplies a clock, a home folder and a login shell that the test controls.
// locate() runs the search against one cache shared by the whole test. A test that changes the
// files therefore has to empty the cache or move m_now, or it may get the earlier answer back.
class GitHubCliTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(bin());
        fs::create_directories(home());
        // A value from the developer's own environment would otherwise decide each lookup.
        m_env.unset("TAVRIN_VAZI_GH_PATH");
        m_env.unset("BRENVOLT_GH_PATH");
        m_env.set("PATH", bin().string());
    }

    fs::path bin() const { return m_root.path() / "bin"; }
    fs::path home() const { return m_root.path() / "home"; }
    fs::path make_gh(const fs::path& path)
    {
        tavrin_test::write_file(path, "#!/bin/sh\necho gh version 2.23.0\n");
        // Sets the execute bit for the owner, so that the script counts as an executable.
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    /// A lookup on the test's clock whose login shell answers `shell_answer`, counting its calls.
    GitHubCliLookup lookup(std::optional<fs::path> shell_answer = std::nullopt, bool with_home = true)
    {
        // The clock reads m_now at each call, so moving m_now affects lookups made before the
        // change as well as after it.
        return GitHubCliLookup {
            .now = [this] { return m_now; },
            .home = [this, with_home]() -> std::optional<fs::path> { return with_home ? std::optional(home()) : std::nullopt; },
            .login_shell = [this, shell_answer](std::string name) -> boost::asio::awaitable<std::optional<fs::path>> {
                ++m_shell_calls;
                m_shell_asked = name;
                co_return shell_answer;
            },
        };
    }

    // Runs the coroutine to its end and returns its result, so the tests themselves can stay
    // synchronous.
    std::expected<fs::path, std::string> locate(GitHubCliLookup with) { return run_task(locate_github_cli(m_cache, std::move(with))); }

    tavrin_test::TempDir m_root;
    tavrin_test::ScopedEnv m_env;
    GitHubCliCache m_cache;
    // Starts an hour after the clock's zero, which leaves room to turn it back by 30 minutes and
    // stay above zero.
    std::chrono::steady_clock::time_point m_now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    int m_shell_calls = 0;
    std::string m_shell_asked;
};

// The same sentence is expected when the bad value came from the other variable.
constexpr const char* variable_sentence = "TAVRIN_VAZI_GH_PATH does not point to a GitHub CLI executable.";
constexpr const char* missing_sentence = "GitHub CLI is not installed. Install it from cli.github.com, then refresh GitHub settings.";

TEST_F(GitHubCliTest, an_override_decides_alone)
{
    // A decoy: if a bad override fell through to the normal search, this gh would be found instead
    // of the error.
    auto on_path = make_gh(bin() / "gh");
    auto chosen = make_gh(m_root.path() / "chosen-gh");
    fs::create_symlink(chosen, m_root.path() / "link-gh");
    struct Case {
        std::optional<std::string> tavrin;
        std::optional<std::string> brenvolt;
        std::expected<fs::path, std::string> answer;
    };
    // A link is answered as the link, not as its target. An empty value still counts as set and is
    // refused. With both variables set the first one decides, so the missing file in the second
    // does no harm.
    const Case cases[] {
        { chosen.string(), std::nullopt, chosen },
        { (m_root.path() / "link-gh").string(), std::nullopt, m_root.path() / "link-gh" },
        { m_root.path().string(), std::nullopt, std::unexpected(variable_sentence) },
        { (m_root.path() / "missing").string(), std::nullopt, std::unexpected(variable_sentence) },
        { "", std::nullopt, std::unexpected(variable_sentence) },
        { std::nullopt, (m_root.path() / "missing").string(), std::unexpected(variable_sentence) },
        { std::nullopt, chosen.string(), chosen },
        { chosen.string(), (m_root.path() / "missing").string(), chosen },
    };
    for (const auto& c : cases) {
        // Every pass sets or unsets both variables, so nothing carries over from the previous row.
        tavrin_test::ScopedEnv env;
        c.tavrin ? env.set("TAVRIN_VAZI_GH_PATH", *c.tavrin) : env.unset("TAVRIN_VAZI_GH_PATH");
        c.brenvolt ? env.set("BRENVOLT_GH_PATH", *c.brenvolt) : env.unset("BRENVOLT_GH_PATH");
        m_cache.entry.reset();
        EXPECT_EQ(locate(lookup()), c.answer) << c.tavrin.value_or("(unset)") << " / " << c.brenvolt.value_or("(unset)");
    }
    // Not even a refused override leads to the login shell.
    EXPECT_EQ(m_shell_calls, 0);
    (void)on_path;
}

TEST_F(GitHubCliTest, the_search_path_wins_then_the_home_folders_then_the_login_shell)
{
    // The files are added from low to high priority, so each lookup has to prefer the newest one.
    // The npm copy is already there for the first lookup and loses to the cargo one.
    auto cargo = make_gh(home() / ".cargo/bin/gh");
    auto npm = make_gh(home() / ".npm-global/bin/gh");
    EXPECT_EQ(locate(lookup()), cargo);
    // The clock stands still in this test, so the kept answer would otherwise hide the file added
    // next.
    m_cache.entry.reset();
    auto local = make_gh(home() / ".local/bin/gh");
    EXPECT_EQ(locate(lookup()), local);
    m_cache.entry.reset();
    auto on_path = make_gh(bin() / "gh");
    EXPECT_EQ(locate(lookup()), on_path);
    EXPECT_EQ(m_shell_calls, 0);
    (void)npm;

    // Without a home folder, the home candidates are left out and the login shell is asked.
    fs::remove(on_path);
    m_cache.entry.reset();
    auto shell_gh = make_gh(m_root.path() / "shell-gh");
    // The copies under the home folder are still on disk. They are passed over only because the
    // lookup reports no home.
    EXPECT_EQ(locate(lookup(shell_gh, false)), shell_gh);
    EXPECT_EQ(m_shell_calls, 1);
    EXPECT_EQ(m_shell_asked, "gh");
    m_cache.entry.reset();
    EXPECT_EQ(locate(lookup(std::nullopt, false)), std::unexpected(std::string(missing_sentence)));
    EXPECT_EQ(m_shell_calls, 2);
}

TEST_F(GitHubCliTest, a_found_gh_is_kept_for_a_minute_and_failures_are_not_kept)
{
    auto shell_gh = make_gh(m_root.path() / "shell-gh");
    // Neither the search path nor the home folder holds a gh here, so the answer has to come from
    // the login shell.
    EXPECT_EQ(locate(lookup(shell_gh)), shell_gh);
    EXPECT_EQ(m_shell_calls, 1);
    m_now += std::chrono::seconds(59);
    // This lookup's shell would answer nothing, so the path can only have come from the cache.
    EXPECT_EQ(locate(lookup(std::nullopt)), shell_gh);
    EXPECT_EQ(m_shell_calls, 1) << "a young entry asks nobody";
    // Brings the age to 59 + 1 = 60 seconds. The limit itself is already too old: an entry serves
    // only while it is younger than a minute.
    m_now += std::chrono::seconds(1);
    EXPECT_EQ(locate(lookup(std::nullopt)), std::unexpected(std::string(missing_sentence)));
    EXPECT_EQ(m_shell_calls, 2) << "at 60 seconds the entry is stale";

    // Installed after a failure: found at once.
    auto installed = make_gh(bin() / "gh");
    // The clock has not moved since the failure, so a remembered failure would be returned here.
    EXPECT_EQ(locate(lookup(std::nullopt)), installed);
    // Deleted within the minute: searched again.
    fs::remove(installed);
    // The entry is still young, but its file is gone, so age alone does not make it usable. The
    // search stores shell_gh in its place.
    EXPECT_EQ(locate(lookup(shell_gh)), shell_gh);
    // A clock that went back counts the entry as new.
    m_now -= std::chrono::hours(1) / 2;
    // The entry now lies 30 minutes in the future. The shell answers nothing this time, so getting
    // the path back shows that the cache was used.
    EXPECT_EQ(locate(lookup(std::nullopt)), shell_gh);
}

TEST_F(GitHubCliTest, two_lookups_at_once_search_once)
{
    auto shell_gh = make_gh(m_root.path() / "shell-gh");
    auto both = [&]() -> boost::asio::awaitable<int> {
        using namespace boost::asio::experimental::awaitable_operators;
        // The && operator runs both lookups together and waits for both. They share the cache, and
        // their shells add to the same counter.
        auto [first, second] = co_await (locate_github_cli(m_cache, lookup(shell_gh)) && locate_github_cli(m_cache, lookup(shell_gh)));
        // Adds two truth values, so 2 means that both callers received the path.
        co_return (first == shell_gh) + (second == shell_gh);
    };
    EXPECT_EQ(run_task(both()), 2);
    EXPECT_EQ(m_shell_calls, 1);
}

TEST(GitHubCommand, sets_the_host_and_no_prompts_and_drops_the_repository)
{
    tavrin_test::ScopedEnv env;
    // Either variable would redirect gh: GH_REPO to another repository, GH_HOST to another server.
    env.set("GH_REPO", "someone/else");
    env.set("GH_HOST", "github.example.invalid");
    env.set("KEPT_VARIABLE", "kept");
    auto command = github_command("/usr/bin/gh");
    EXPECT_EQ(command.program, fs::path("/usr/bin/gh"));
    EXPECT_TRUE(command.arguments.empty());
    auto environment = command.build_environment();
    // Compares the whole entry, so the value is checked along with the name.
    auto has = [&](const std::string& entry) { return std::find(environment.begin(), environment.end(), entry) != environment.end(); };
    EXPECT_TRUE(has("GH_HOST=github.com"));
    EXPECT_TRUE(has("GH_PROMPT_DISABLED=1"));
    EXPECT_TRUE(has("KEPT_VARIABLE=kept"));
    // The inherited entry has to be gone, not merely joined by a second GH_HOST.
    EXPECT_FALSE(has("GH_HOST=github.example.invalid"));
    EXPECT_TRUE(std::none_of(environment.begin(), environment.end(), [](const std::string& entry) { return entry.starts_with("GH_REPO="); }));
}

}
