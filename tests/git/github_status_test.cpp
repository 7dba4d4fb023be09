// The GitHub account as the real GitHub CLI reports it from the stand-in of GitHub's API, the
// sentences of each way it can fail, and the sign-in opened in a terminal.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/github/status.hpp"
#include "github_fixture.hpp"
#include "support/async_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin_vazi_lib::github;
using tavrin_test::run_task;

// Runs the account check and the sign-in command with either the installed gh or a shell script in
// its place, and compares the answers and sentences. Each test first sets up its situation through
// sign_in, use_fake_gh or the environment, and only then asks. A failed account check asked
// through status() is still an object, with the sentence under its error key, while github_login
// answers the sentence itself or null. The timeout test runs the underlying task directly and
// reads the error from its result.
class GitHubStatusTest : public tavrin_test::GitHubFixture {
protected:
    nlohmann::ordered_json status() { return call("github_status", nlohmann::json::object()); }
};

// This sentence and the next are openings: when gh printed something on its error output, those
// words follow after one space.
constexpr const char* verify = "Could not verify the active github.com account. Refresh GitHub settings to try again; saved credentials were not changed.";
constexpr const char* rejected = "GitHub rejected the active github.com credentials. Sign in again, then refresh GitHub settings.";

TEST_F(GitHubStatusTest, a_signed_in_account_answers_every_key_in_order)
{
    sign_in();
    auto answer = status();
    // The path and version are those of the installed gh package, so this test is tied to that
    // exact build of the tool.
    nlohmann::ordered_json expected = {
        { "available", true },
        { "authenticated", true },
        { "path", "/usr/bin/gh" },
        { "version", "gh version 2.23.0 (2023-02-27 Debian 2.23.0+dfsg1-1)" },
        { "login", "octocat" },
        { "name", "The Octocat" },
        { "email", "octocat@example.invalid" },
        { "avatarUrl", "https://avatars.example.invalid/u/1" },
        { "profileUrl", "https://github.com/octocat" },
        { "error", nullptr },
    };
    EXPECT_EQ(answer.dump(), expected.dump());
    // The whole answer has to come from one API request; a second lookup, for the email for
    // example, would show up here.
    EXPECT_EQ(operations(), (std::vector<std::string> { "GET /user" }));
}

TEST_F(GitHubStatusTest, no_sign_in_and_a_bad_token_are_rejected_with_the_tools_words)
{
    // Nobody has signed in yet. available stays true because gh itself was found; only the account
    // is missing.
    auto answer = status();
    EXPECT_EQ(answer["authenticated"], false);
    EXPECT_EQ(answer["available"], true);
    EXPECT_EQ(answer["login"], nullptr);
    EXPECT_EQ(answer["error"], std::string(rejected) + " gh: Requires authentication (HTTP 401)");

    // A stored token that the API refuses gets the same opening sentence as no token, and only
    // gh's own words tell the two apart.
    sign_in("gho_revoked");
    answer = status();
    EXPECT_EQ(answer["error"], std::string(rejected) + " gh: Bad credentials (HTTP 401)");
}

TEST_F(GitHubStatusTest, the_account_answer_is_read_strictly)
{
    // script is the shell text that answers the account question, fields the keys expected on
    // success, and error a part of the expected sentence. An empty error marks a case that must
    // succeed.
    struct Case {
        std::string script;
        nlohmann::json fields;
        std::string error;
    };
    // Exit code 0 is not enough: the output must be JSON with a login that is not empty. After a
    // failed exit the error text decides, and a 401 in it selects the rejected sentence while
    // "network down" selects the other. The remaining fields are lenient: an avatar_url of 7 or an
    // absent profile URL becomes null, and an empty email stays empty.
    const Case cases[] {
        { "printf '%s' '{\"login\":\"\",\"name\":\"x\"}'", nullptr, std::string(verify) + " GitHub did not report the active account login." },
        { "printf '%s' '{\"name\":\"x\"}'", nullptr, std::string(verify) + " GitHub did not report the active account login." },
        { "echo 'not json'", nullptr, "invalid account data" },
        { "exit 1", nullptr, verify },
        { "echo '  HTTP 401 something  ' >&2; exit 1", nullptr, std::string(rejected) + " HTTP 401 something" },
        { "echo 'error 401 Unauthorized' >&2; exit 1", nullptr, std::string(rejected) + " error 401 Unauthorized" },
        { "echo 'network down' >&2; exit 1", nullptr, std::string(verify) + " network down" },
        { "printf '%s' '{\"login\":\"mona\",\"name\":null,\"email\":\"\",\"avatar_url\":7}'",
            { { "login", "mona" }, { "name", nullptr }, { "email", "" }, { "avatarUrl", nullptr }, { "profileUrl", nullptr } }, "" },
    };
    for (const auto& c : cases) {
        // "--version" answers its own line; the account question runs the case's script.
        use_fake_gh("if [ \"$1\" = --version ]; then printf 'gh version 9.9\\nsecond\\n'; exit 0; fi\n" + c.script);
        auto answer = status();
        // The script prints two lines and only the first is kept. The version is reported even
        // when the account question fails.
        EXPECT_EQ(answer["version"], "gh version 9.9") << c.script;
        if (c.error.empty()) {
            EXPECT_EQ(answer["error"], nullptr) << c.script;
            if (c.fields.is_object()) {
                for (const auto& [key, value] : c.fields.items())
                    EXPECT_EQ(answer[key], value) << c.script << " " << key;
            }
        } else {
            // Stops the test here if error is null, since reading it as a string on the next line
            // would throw.
            ASSERT_TRUE(answer["error"].is_string()) << c.script;
            EXPECT_NE(answer["error"].get<std::string>().find(c.error), std::string::npos) << answer["error"];
            EXPECT_EQ(answer["authenticated"], false);
        }
    }
}

TEST_F(GitHubStatusTest, a_version_that_fails_leaves_the_account_alone)
{
    sign_in();
    // Only the version question fails. Everything else goes to the real gh through exec with its
    // arguments intact, so the account still comes from the API.
    use_fake_gh("if [ \"$1\" = --version ]; then exit 3; fi\nexec /usr/bin/gh \"$@\"");
    auto answer = status();
    EXPECT_EQ(answer["version"], nullptr);
    EXPECT_EQ(answer["authenticated"], true);
    EXPECT_EQ(answer["login"], "octocat");
}

TEST_F(GitHubStatusTest, a_missing_gh_runs_nothing)
{
    // The variable names a file that does not exist. That is answered as an error, with no
    // fallback to the gh in /usr/bin.
    env().set("TAVRIN_VAZI_GH_PATH", (fake_bin() / "nothing").string());
    forget_gh();
    auto answer = status();
    EXPECT_EQ(answer.dump(), nlohmann::ordered_json({ { "available", false }, { "authenticated", false }, { "path", nullptr },
                                  { "version", nullptr }, { "login", nullptr }, { "name", nullptr }, { "email", nullptr },
                                  { "avatarUrl", nullptr }, { "profileUrl", nullptr },
                                  { "error", "TAVRIN_VAZI_GH_PATH does not point to a GitHub CLI executable." } })
                             .dump());
    EXPECT_TRUE(requests().empty());
}

TEST_F(GitHubStatusTest, a_hanging_gh_is_stopped_after_fifteen_seconds_with_its_children)
{
    auto pids = fake_bin() / "pids";
    // Records the process id of a sleeping child ($!) and of the script itself ($$), then waits on
    // the child. Stopping only the script would leave the sleep running, which the loop below
    // would notice.
    use_fake_gh("sleep 600 & echo $! >> '" + pids.string() + "'; echo $$ >> '" + pids.string() + "'; wait");
    auto answer = run_task(github_status_output(github_command(fake_bin() / "gh")));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "GitHub status check timed out");
    std::ifstream in(pids);
    // Each recorded process gets up to 200 rounds of 10 ms, 2 seconds, to disappear, as a killed
    // process can stay visible until it is reaped.
    for (int pid = 0; in >> pid;) {
        for (int round = 0; round < 200 && tavrin_test::process_alive(pid); ++round)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(tavrin_test::process_alive(pid)) << pid;
    }
}

TEST_F(GitHubStatusTest, sign_in_opens_the_terminal_with_the_tools_own_login)
{
    auto log = fake_bin() / "terminal.log";
    fs::path terminal = fake_bin() / "x-terminal-emulator";
    fs::copy_file(fs::path(TAVRIN_FAKES_DIR) / "fake_terminal", terminal);
    // fake_bin comes first so that the copied terminal is found before an installed one.
    env().set("PATH", fake_bin().string() + ":/usr/bin:/bin");
    env().set("FAKE_TERMINAL_LOG", log.string());
    // The program the terminal runs records that it ran, as gh would start its sign-in.
    use_fake_gh("echo \"$@\" > '" + (fake_bin() / "gh-ran").string() + "'");
    auto answer = call("github_login", nlohmann::json::object());
    EXPECT_EQ(answer, nullptr);
    // The terminal may still be starting its program when the command has answered, so wait up to
    // 500 rounds of 10 ms, 5 seconds, for the mark before reading either file.
    for (int round = 0; round < 500 && !fs::exists(fake_bin() / "gh-ran"); ++round)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // One argument per line shows that gh's path and options reach the terminal as separate words
    // after -e, not as one shell string.
    EXPECT_EQ(tavrin_test::read_file(log), "---\n-e\n" + (fake_bin() / "gh").string()
                  + "\nauth\nlogin\n--hostname\ngithub.com\n--git-protocol\nhttps\n--web\n");
    EXPECT_EQ(tavrin_test::read_file(fake_bin() / "gh-ran"), "auth login --hostname github.com --git-protocol https --web\n");

    // No terminal program at all: the command to run by hand.
    env().set("PATH", (fake_bin() / "none").string());
    answer = call("github_login", nlohmann::json::object());
    EXPECT_EQ(answer, "Could not open GitHub sign-in. Run `gh auth login` yourself, then refresh GitHub settings.");
}

}
