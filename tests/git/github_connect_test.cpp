// Connecting a project to GitHub with real Git and the real GitHub CLI: attaching an origin,
// creating a repository on the stand-in and attaching it, and cloning through fake ssh from a
// bare origin on disk.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/github/connect.hpp"
#include "git/github/remote_url.hpp"
#include "github_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin_vazi_lib::github;

class GitHubConnectTest : public tavrin_test::GitHubFixture {
protected:
    // An empty folder stands for the fixture's repository.
    nlohmann::ordered_json attach(const std::string& url, const std::string& folder = {})
    {
        return call("github_attach_remote", { { "cwd", folder.empty() ? cwd() : folder }, { "url", url } });
    }
    // Passes the visibility on unchanged, so a test can also send a value that has to be refused.
    nlohmann::ordered_json create(const std::string& name, const std::string& visibility = "private")
    {
        return call("github_create_repository", { { "cwd", cwd() }, { "name", name }, { "visibility", visibility } });
    }
    // Asks for all values, so a second URL added to origin by mistake would show in the
    // comparison.
    std::string origin() { return git_line({ "config", "--get-all", "remote.origin.url" }); }
    bool has_origin() { return git_line({ "remote" }).find("origin") != std::string::npos; }
};

constexpr const char* example = "Enter a GitHub repository URL such as https://github.com/owner/repository.git";

TEST(GitHubUrlForms, normalizes_what_the_user_typed)
{
    // The longest name allowed; 101 characters are refused in the name test below.
    const std::string name100(100, 'r');
    struct Case {
        std::string url;
        std::optional<std::string> normalized;
    };
    const Case cases[] {
        { "git@github.com:acme/widget.git", "git@github.com:acme/widget.git" },
        { "https://github.com/acme/widget/", "https://github.com/acme/widget.git" },
        { "http://github.com/acme/widget", "https://github.com/acme/widget.git" },
        { "ssh://git@github.com/acme/widget", "git@github.com:acme/widget.git" },
        { "ssh://git@ssh.github.com:443/acme/widget", "ssh://git@ssh.github.com:443/acme/widget.git" },
        { "  https://github.com/acme/widget?tab=readme  ", "https://github.com/acme/widget.git" },
        { "https://github.com/acme/widget#readme", "https://github.com/acme/widget.git" },
        { "https://github.com/Acme/" + name100, "https://github.com/Acme/" + name100 + ".git" },
        { "https://github.com/acme/wid\tget", std::nullopt },
        { "https://github.com/acme/widget\n", "https://github.com/acme/widget.git" },
        { "https://github.com/acme/wid\x7fget", std::nullopt },
        { "https://github.com/acme/wid\xc2\x85get", std::nullopt },
        { "HTTPS://github.com/acme/widget", std::nullopt },
        { "https://gist.github.com/acme/widget", std::nullopt },
        { "https://github.com/acme/widget/pulls", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalize_github_remote_url(c.url), c.normalized) << c.url;

    // These are texts printed by gh, not typed by a user, and the rule is narrower: the whole text
    // must be one https address, apart from outer whitespace and a final slash. An ending of .git
    // is taken as part of the repository's name, so widget.git becomes widget.git.git.
    const Case created[] {
        { "https://github.com/octocat/widget", "https://github.com/octocat/widget.git" },
        { " https://github.com/octocat/widget/ \r", "https://github.com/octocat/widget.git" },
        { "https://github.com/octocat/widget.git", "https://github.com/octocat/widget.git.git" },
        { "git@github.com:octocat/widget.git", std::nullopt },
        { "Created https://github.com/octocat/widget", std::nullopt },
        { "https://github.com/octocat", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& c : created)
        EXPECT_EQ(github_created_remote_url(c.url), c.normalized) << c.url;
}

TEST(GitHubUrlForms, repository_names_and_clone_destinations)
{
    const char* name_sentence = "Repository name must be 1\u2013100 characters using only letters, numbers, periods, underscores, or "
                                "hyphens, and cannot begin with a hyphen.";
    // Periods are fine as long as the name is not just one or two of them, so ..x passes. A hyphen
    // is refused only at the start, so x- passes too.
    for (const std::string& name : std::vector<std::string> { "widget", "a", "my.repo_x-1", "..x", std::string(100, 'w'), "x-" })
        EXPECT_TRUE(validate_github_repository_name(name)) << name;
    // The accented letter is refused because only ASCII letters count.
    for (const std::string& name : std::vector<std::string> { "", ".", "-", "..", "-widget", "wid get", "wid/get", std::string(101, 'w'), "caf\xc3\xa9" })
        EXPECT_EQ(validate_github_repository_name(name), std::unexpected(std::string(name_sentence))) << name;

    tavrin_test::TempDir root;
    fs::create_directories(root.path() / "taken");
    // The link's target does not exist. A check that follows links would call this place free, so
    // the link itself has to be looked at.
    fs::create_symlink(root.path() / "nowhere", root.path() / "dangling");
    tavrin_test::write_file(root.path() / "file", "x");
    struct Case {
        std::string path;
        std::string refusal;
    };
    // An empty refusal marks a destination that is accepted. In the last row the parent exists but
    // is a file, so the system's own error is passed on instead of the sentence about a missing
    // parent.
    const Case cases[] {
        { (root.path() / "demo").string(), "" },
        { "", "Choose an absolute parent folder using the folder picker." },
        { "relative/demo", "Choose an absolute parent folder using the folder picker." },
        { (root.path() / "taken").string(), "The repository folder already exists in this location. Choose a different parent folder. Nothing was overwritten." },
        { (root.path() / "dangling").string(), "The repository folder already exists in this location. Choose a different parent folder. Nothing was overwritten." },
        { (root.path() / "missing" / "demo").string(), "The clone destination's parent folder does not exist." },
        { (root.path() / "file" / "demo").string(), "Could not check the clone destination: Not a directory" },
    };
    for (const auto& c : cases) {
        auto valid = validate_clone_destination(c.path);
        if (c.refusal.empty())
            EXPECT_TRUE(valid) << c.path;
        else
            EXPECT_EQ(valid, std::unexpected(c.refusal)) << c.path;
    }
}

TEST_F(GitHubConnectTest, attach_stores_the_normal_form_and_answers_the_status)
{
    commit_named("README.md", "hello\n");
    auto answer = attach("ssh://git@github.com/Octo/Demo?x=1");
    EXPECT_EQ(origin(), "git@github.com:Octo/Demo.git");
    // Compares the printed text, so the order of the fields counts too. Without an upstream, ahead
    // and behind are 0 here, not null.
    EXPECT_EQ(answer.dump(), nlohmann::ordered_json({ { "isRepo", true }, { "remoteUrl", "git@github.com:Octo/Demo.git" },
                                  { "repository", "Octo/Demo" }, { "branch", "main" }, { "upstream", nullptr }, { "ahead", 0 },
                                  { "behind", 0 } })
                             .dump());
    // The URL is a valid one, so only the origin attached above can cause this refusal.
    EXPECT_EQ(attach("https://github.com/octo/other"),
        "This project already has an origin remote. Remove or change it in Git before attaching another repository.");
}

TEST_F(GitHubConnectTest, attach_refusals)
{
    fs::create_directories(repository() / "sub");
    // A remote whose name merely begins with origin. It must not be taken for one, which the
    // successful attach at the end of this test shows.
    git_raw({ "remote", "add", "origin-old", "https://example.invalid/x.git" });
    EXPECT_EQ(attach("https://gitlab.com/octo/demo"), example);
    EXPECT_EQ(attach("https://github.com/octo/demo", (repository() / "sub").string()),
        "Open the Git repository root before connecting GitHub. This project folder belongs to an enclosing repository.");
    EXPECT_EQ(attach("https://github.com/octo/demo", (repository() / "missing").string()),
        "Could not open the project folder: No such file or directory");
    tavrin_test::TempDir plain;
    auto refused = attach("https://github.com/octo/demo", plain.path().string());
    ASSERT_TRUE(refused.is_string());
    // The repository's lock is taken first; a folder outside any repository has none.
    EXPECT_NE(refused.get<std::string>().find("not a git repository"), std::string::npos) << refused;
    // A refused attach must not turn the folder into a repository.
    EXPECT_FALSE(fs::exists(plain.path() / ".git"));
    // Through a link to the root: both sides are canonical. "origin-old" is not "origin".
    fs::create_symlink(repository(), home() / "link");
    EXPECT_EQ(attach("http://github.com/octo/demo", (home() / "link").string())["repository"], "octo/demo");
    EXPECT_EQ(origin(), "https://github.com/octo/demo.git");
}

TEST_F(GitHubConnectTest, create_makes_a_private_repository_and_attaches_it)
{
    // The real gh needs an account; the owner octocat in the answer comes from this sign-in, not
    // from the request.
    sign_in();
    auto answer = create("widget");
    EXPECT_EQ(answer["repository"], "octocat/widget") << answer;
    EXPECT_EQ(origin(), "https://github.com/octocat/widget.git");
    auto ops = operations();
    ASSERT_FALSE(ops.empty());
    // The creation is the last request sent, so attaching the origin afterwards asks the server
    // nothing more.
    EXPECT_EQ(ops.back(), "RepositoryCreate");
    // The command takes the visibility in lower case, while the request carries it in capitals.
    EXPECT_EQ(requests().back()["variables"]["input"]["visibility"], "PRIVATE");
    EXPECT_EQ(requests().back()["variables"]["input"]["name"], "widget");
}

TEST_F(GitHubConnectTest, create_attaches_the_ssh_form_when_gh_clones_over_ssh)
{
    // The second argument sets the protocol gh uses for Git. It alone turns the stored origin from
    // the https form into the git@ form.
    sign_in("gho_octocat", "ssh");
    auto answer = create("Widget", "public");
    EXPECT_EQ(origin(), "git@github.com:octocat/Widget.git") << answer;
    EXPECT_EQ(requests().back()["variables"]["input"]["visibility"], "PUBLIC");
}

TEST_F(GitHubConnectTest, create_rows_with_a_scripted_gh)
{
    // An empty answer marks a row that succeeds; origin is compared only for those rows.
    struct Case {
        std::string create_script;
        std::string protocol;
        std::string answer;
        std::string origin;
    };
    // The start and the tail frame the reason for a half-finished creation: the repository exists
    // on GitHub, but the project has no origin.
    const std::string attached_badly = "GitHub repository created at https://github.com/octocat/widget.git, but it could not be "
                                       "attached to this project. ";
    const std::string tail = " Use Attach remote with this URL to finish connecting it. No commits were uploaded.";
    // What gh prints decides as much as its exit code. If it fails but has printed a repository
    // URL, the repository was created, and the answer has to say so along with gh's error. If it
    // fails without a URL, its error text is the whole answer, or a fixed sentence if there is
    // none. If it succeeds without a usable URL, the user is told to look before creating again,
    // and a URL with another name is not attached.
    const Case cases[] {
        // Another letter case of the same name is accepted.
        { "echo https://github.com/octocat/WIDGET", "https", "", "https://github.com/octocat/WIDGET.git" },
        // The protocol question failing chooses HTTPS.
        { "echo https://github.com/octocat/widget", "fail", "", "https://github.com/octocat/widget.git" },
        { "echo https://github.com/octocat/widget", "ssh", "", "git@github.com:octocat/widget.git" },
        { "echo https://github.com/octocat/gadget", "https",
            "GitHub repository created at https://github.com/octocat/gadget.git, but it could not be attached to this project. GitHub "
            "returned a different repository name. The local origin was not changed."
                + tail,
            "" },
        { "echo https://github.com/octocat/widget; echo 'could not set topics' >&2; exit 1", "https",
            attached_badly + "could not set topics" + tail, "" },
        { "echo 'name already exists' >&2; exit 1", "https", "name already exists", "" },
        { "exit 1", "https", "GitHub repository creation failed.", "" },
        { "echo done", "https",
            "GitHub reported creation success but did not return a valid repository URL. Check your GitHub account before trying "
            "Create again.",
            "" },
    };
    for (const auto& c : cases) {
        // Takes away the origin that a successful row attached, because create refuses to start
        // while there is one. The first pass has none to remove.
        git_raw({ "remote", "remove", "origin" }).size();
        // The blanks around the protocol check that it is trimmed before it is compared.
        std::string protocol = c.protocol == "fail" ? "exit 1" : "echo ' " + c.protocol + " '";
        // Answers the protocol question first, then insists on the exact arguments of the
        // creation. The -- keeps the name from being read as an option. Any other call ends with
        // code 9 and a text that matches no expected answer.
        use_fake_gh("if [ \"$1\" = config ]; then " + protocol + "; exit 0; fi\n"
            + "[ \"$1 $2 $3 $4 $5\" = 'repo create --private -- widget' ] || { echo \"unexpected $*\" >&2; exit 9; }\n" + c.create_script);
        auto answer = create("widget");
        if (c.answer.empty()) {
            EXPECT_TRUE(answer.is_object()) << c.create_script << " " << answer;
            EXPECT_EQ(origin(), c.origin) << c.create_script;
        } else {
            EXPECT_EQ(answer, c.answer) << c.create_script;
            // Holds for the rows where the repository was created as well: a failure must leave
            // the project without an origin.
            EXPECT_FALSE(has_origin()) << c.create_script;
        }
    }
}

TEST_F(GitHubConnectTest, create_is_refused_before_gh_when_origin_exists_or_the_input_is_wrong)
{
    // The script leaves a file named ran, so even a call whose failure went unnoticed would be
    // seen at the end.
    use_fake_gh("echo ran >> '" + (fake_bin() / "ran").string() + "'; exit 1");
    // The visibility is compared exactly, so a capital letter is enough to refuse it.
    EXPECT_EQ(create("widget", "Private"), "Repository visibility must be private or public.");
    // The first 24 characters are just the start of the sentence, up to and including the space
    // after "be".
    EXPECT_EQ(create("-widget").get<std::string>().substr(0, 24), "Repository name must be ");
    // Set only now, so that the two refusals above cannot be due to an existing origin.
    set_origin("https://github.com/octo/demo.git");
    EXPECT_EQ(create("widget"),
        "This project already has an origin remote. Remove or change it in Git before attaching another repository.");
    EXPECT_FALSE(fs::exists(fake_bin() / "ran"));
}

TEST_F(GitHubConnectTest, clone_fetches_through_ssh_without_a_terminal)
{
    sign_in();
    // The bare origin as GitHub serves it over ssh.
    auto served = home().parent_path() / "github";
    fs::create_directories(served / "octo");
    // Given its own small environment, with the test's home folder, so the user's Git settings
    // play no part.
    tavrin_test::run_program("/usr/bin/git", { "init", "-q", "--bare", "-b", "main", (served / "octo" / "demo.git").string() },
        { { "HOME", home().string() }, { "PATH", "/usr/bin:/bin" } });
    commit_named("README.md", "demo\n");
    // Pushes straight to the folder on disk, so filling the origin does not involve the fake ssh.
    git_raw({ "push", "-q", (served / "octo" / "demo.git").string(), "main" });
    // Git runs this command in place of ssh. The fake gets the served folder as its first argument
    // and serves the repositories from there.
    env().set("GIT_SSH_COMMAND", std::string(TAVRIN_FAKES_DIR) + "/fake_ssh " + served.string());

    auto parent = home() / "projects";
    fs::create_directories(parent);
    auto answer = call("github_clone_repository", { { "url", "git@github.com:octo/demo" }, { "destination", (parent / "demo").string() } });
    // A clone that worked has nothing to report and answers null, unlike attach and create.
    EXPECT_EQ(answer, nullptr);
    EXPECT_TRUE(fs::exists(parent / "demo" / "README.md"));
    // The URL was given without .git, but the server was asked for octo/demo.git, so the normal
    // form is what reaches Git.
    EXPECT_NE(tavrin_test::read_file(served / "ssh.log").find("git-upload-pack 'octo/demo.git'"), std::string::npos);

    // Again into the same place: refused before anything runs.
    answer = call("github_clone_repository", { { "url", "git@github.com:octo/demo.git" }, { "destination", (parent / "demo").string() } });
    EXPECT_EQ(answer, "The repository folder already exists in this location. Choose a different parent folder. Nothing was overwritten.");
    // Clone has its own sentence for a bad URL, different from the one attach gives.
    EXPECT_EQ(call("github_clone_repository", { { "url", "https://example.invalid/x" }, { "destination", (parent / "x").string() } }),
        "Enter a valid GitHub repository URL.");

    // A host-key question has no terminal to ask on: the clone fails instead of waiting.
    tavrin_test::write_file(served / "TTY", "");
    // A new destination, since demo is taken by now and would be refused before ssh was ever
    // started.
    answer = call("github_clone_repository", { { "url", "git@github.com:octo/demo.git" }, { "destination", (parent / "again").string() } });
    ASSERT_TRUE(answer.is_string()) << answer;
    EXPECT_NE(answer.get<std::string>().find("no terminal"), std::string::npos) << answer;
}

}
