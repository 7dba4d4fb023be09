// Automatic Git initialisation: when it creates a repository, and every way it steps back.

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async_mutex.hpp"
#include "base/async_runtime.hpp"
#include "git/project_git/auto_initialize.hpp"
#include "git/project_git/commands.hpp"
#include "git/project_git/git_read.hpp"
#include "git_fixture.hpp"
#include "support/services_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tavrin_test::GitFixture;
using namespace tavrin_vazi_lib;

constexpr const char* unreadable = "Existing Git metadata could not be read. Automatic initialization was skipped; "
                                   "inspect the repository before initializing it manually.";

/// The command's answer, or its sentence as a string.
json auto_initialize(const std::string& cwd, bool enabled = true)
{
    // An error becomes a JSON string and a success stays an object, so a single comparison covers
    // both kinds of answer.
    auto result = tavrin_test::run_command("workspace_git_auto_initialize", { { "cwd", cwd }, { "enabled", enabled } });
    if (!result)
        return json(result.error());
    return std::get<json>(*result);
}

const json initialized = { { "initialized", true } };
const json not_initialized = { { "initialized", false } };

class AutoInitializeTest : public GitFixture {
protected:
    // Codex's sandbox can leave an empty ".git" in the temporary folder (another test stopping a
    // sandboxed command), which rightly blocks automatic set-up below it: these folders lie
    // elsewhere.
    AutoInitializeTest()
        : GitFixture("/var/tmp")
    {
    }

    // Every test begins with an existing project folder that has no ".git". The data folder is
    // moved below the test's home, so that normal_chats() names a place inside it.
    void SetUp() override
    {
        GitFixture::SetUp();
        env().set("XDG_DATA_HOME", (home() / "data").string());
        fs::create_directories(project());
    }
    fs::path project() const { return home() / "project"; }
    fs::path normal_chats() const { return home() / "data" / "dev.tavrin.zedi" / "normal-chats"; }
    // In a repository without commits HEAD names a branch that doesn't exist yet, so rev-parse
    // --verify fails and this returns false.
    static bool has_commit(const fs::path& folder)
    {
        return project_git::git_stdout(folder, { "rev-parse", "--verify", "--quiet", "HEAD" }).has_value();
    }
};

TEST_F(AutoInitializeTest, creates_a_repository_without_a_commit_once)
{
    EXPECT_EQ(auto_initialize(project().string()), initialized);
    // The "objects" folder shows that Git itself ran; creating an empty ".git" wouldn't be enough.
    EXPECT_TRUE(fs::is_directory(project() / ".git" / "objects"));
    EXPECT_FALSE(has_commit(project()));
    // No template: no sample hooks or other files are copied in.
    EXPECT_FALSE(fs::exists(project() / ".git" / "hooks"));
    // The second call finds the repository made by the first, which is a normal answer and not an
    // error.
    EXPECT_EQ(auto_initialize(project().string()), not_initialized);
}

TEST_F(AutoInitializeTest, steps_back_where_a_repository_must_not_be_created)
{
    fs::create_directories(repository() / "sub");
    fs::create_directories(normal_chats() / "thread");
    fs::create_directories(home() / "garbage-file");
    tavrin_test::write_file(home() / "garbage-file" / ".git", "garbage\n");
    fs::create_directories(home() / "dangling");
    fs::create_symlink(home() / "nowhere", home() / "dangling" / ".git");
    // A bare repository whose HEAD Git no longer recognises.
    fs::create_directories(home() / "bare" / "objects");
    fs::create_directories(home() / "bare" / "refs");
    fs::create_directories(home() / "bare" / "inside");
    tavrin_test::write_file(home() / "bare" / "HEAD", "garbage\n");
    tavrin_test::write_file(home() / "a-file", "x");

    // The answer is either an object or an error sentence. "created" names the ".git" that must
    // not exist afterwards; it stays empty where one was put there beforehand or where there is no
    // project folder to hold it.
    struct Case {
        std::string cwd;
        json answer;
        std::string created = {};
    };
    // The sub, thread and inside cases have nothing unusual in the folder itself, so their answers
    // depend on what lies above it. The dangling link must count as metadata that exists, although
    // its target doesn't.
    Case cases[] = {
        { (repository() / "sub").string(), not_initialized, (repository() / "sub" / ".git").string() },
        { normal_chats().string(), not_initialized, (normal_chats() / ".git").string() },
        { (normal_chats() / "thread").string(), not_initialized, (normal_chats() / "thread" / ".git").string() },
        { (home() / "dangling").string(), unreadable },
        { (home() / "bare" / "inside").string(), unreadable, (home() / "bare" / "inside" / ".git").string() },
        { (home() / "garbage-file").string(),
            "Could not inspect the project's Git repository: fatal: invalid gitfile format: "
                + (home() / "garbage-file" / ".git").string() },
        { "/", "Automatic Git initialization requires a project folder" },
        { " \t", "Automatic Git initialization requires a project folder" },
        { (home() / "a-file").string(), "Automatic Git initialization requires a project folder" },
        { (home() / "missing").string(), "Could not open the project folder: No such file or directory" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(auto_initialize(c.cwd), c.answer) << c.cwd;
        if (!c.created.empty()) {
            EXPECT_FALSE(fs::exists(c.created)) << c.created;
        }
    }
    // Switched off, nothing at all happens, not even for a folder that does not exist.
    EXPECT_EQ(auto_initialize((home() / "missing").string(), false), not_initialized);
    // This folder would be initialised if the switch were on, as the first test shows, so the
    // answer here comes from the switch alone.
    EXPECT_EQ(auto_initialize(project().string(), false), not_initialized);
    EXPECT_FALSE(fs::exists(project() / ".git"));
}

// Both folders get a sentence of their own: the home folder because it holds all the user's files,
// its parent because it contains the home folder.
TEST_F(AutoInitializeTest, refuses_the_home_folder_and_the_folders_above_it)
{
    auto above = home().parent_path();
    EXPECT_EQ(auto_initialize(home().string()),
        "Git will not be initialized in your home folder (" + home().string()
            + "): it would take in all your files. Open a project folder instead.");
    EXPECT_EQ(auto_initialize(above.string()),
        "Git will not be initialized in " + above.string()
            + ": it contains your home folder and would take in all your files. Open a project folder instead.");
    EXPECT_FALSE(fs::exists(home() / ".git"));
    EXPECT_FALSE(fs::exists(above / ".git"));
}

TEST_F(AutoInitializeTest, an_interrupted_initialisation_is_taken_back_here_and_named_above)
{
    // What a call that died between claiming the folder and running Git leaves behind.
    fs::create_directory(project() / ".git");
    // An empty ".git" in the requested folder itself doesn't block the call; Git fills it in.
    EXPECT_EQ(auto_initialize(project().string()), initialized);
    EXPECT_TRUE(fs::is_directory(project() / ".git" / "objects"));

    auto parent = home() / "parent";
    fs::create_directories(parent / ".git");
    fs::create_directories(parent / "child");
    EXPECT_EQ(auto_initialize((parent / "child").string()),
        "An empty Git metadata folder at " + (parent / ".git").string()
            + " blocks automatic initialization; an earlier initialization was probably interrupted. Remove that "
              "empty folder, then try again.");
    // An empty ".git" in a folder above is only reported. Nothing may be created below it, and it
    // must still be there afterwards, since removing it is left to the user.
    EXPECT_FALSE(fs::exists(parent / "child" / ".git"));
    EXPECT_TRUE(fs::is_directory(parent / ".git"));
    // Once the user removed it, the folder below is initialised.
    fs::remove(parent / ".git");
    EXPECT_EQ(auto_initialize((parent / "child").string()), initialized);
}

TEST_F(AutoInitializeTest, gits_own_pointers_at_other_repositories_are_ignored)
{
    // The user's environment must not hide the enclosing repository or point elsewhere.
    fs::create_directories(repository() / "sub");
    // Each variable would change the result if it reached Git: the ceiling stops the upward search
    // before the repository, GIT_DIR names a folder that isn't there, and the last one injects a
    // setting.
    env().set("GIT_CEILING_DIRECTORIES", repository().string());
    env().set("GIT_DIR", (home() / "elsewhere").string());
    env().set("GIT_CONFIG_PARAMETERS", "'core.bare'='true'");
    EXPECT_EQ(auto_initialize((repository() / "sub").string()), not_initialized);
    EXPECT_FALSE(fs::exists(repository() / "sub" / ".git"));
}

TEST_F(AutoInitializeTest, a_parent_that_became_a_repository_releases_the_reserved_folder)
{
    use_fake_git("repository-only-in");
    env().set("FAKE_GIT_REPOSITORY", fs::canonical(home()).string());
    EXPECT_EQ(auto_initialize(project().string()), not_initialized);
    // The answer alone isn't enough: a ".git" that was reserved before the parent turned out to be
    // a repository must be gone too.
    EXPECT_FALSE(fs::exists(project() / ".git"));
}

TEST_F(AutoInitializeTest, unexpected_git_answers)
{
    // "bytes" is handed to the fake Git through the environment and is empty for the modes that
    // need no size.
    struct Case {
        const char* mode;
        std::string bytes;
        json answer;
    };
    // The cap is 16384 bytes and applies to standard output and standard error alike: 16385 is
    // refused on either.
    Case cases[] = {
        { "exit-128-silent", "", "Could not determine whether this folder belongs to a Git repository" },
        { "exit-1-text", "", "Could not inspect the project's Git repository: fatal: no such thing" },
        { "stdout-bytes", "16385", "Git output exceeded its byte limit; repository state is unknown" },
        { "stderr-bytes", "16385", "Git output exceeded its byte limit; repository state is unknown" },
        // Exactly the cap is a whole answer: a repository, so nothing is done.
        { "stdout-bytes", "16384", not_initialized },
    };
    use_fake_git("exit-1-text");
    for (const auto& c : cases) {
        env().set("FAKE_GIT_MODE", c.mode);
        env().set("FAKE_GIT_BYTES", c.bytes);
        EXPECT_EQ(auto_initialize(project().string()), c.answer) << c.mode << " " << c.bytes;
        // No case may leave a ".git" behind, which also means that the next one starts from the
        // same untouched folder.
        EXPECT_FALSE(fs::exists(project() / ".git"));
    }
}

TEST_F(AutoInitializeTest, a_hanging_git_is_stopped_at_the_shared_deadline)
{
    use_fake_git("hang");
    EXPECT_EQ(auto_initialize(project().string()), "Git operation timed out");
    // Asserted first, because the check of the process group means something only if the fake Git
    // really started. The whole group must be gone, not just the process itself.
    ASSERT_GT(started_pid(), 0);
    EXPECT_TRUE(group_gone(started_pid()));
}

TEST_F(AutoInitializeTest, a_passed_deadline_starts_no_git)
{
    use_fake_git("exit-1-text");
    // The deadline is the current moment, so it has passed by the time the function looks at it.
    // The message differs from the one for a Git stopped while running, and a pid of -1 shows that
    // none was started.
    auto answer = project_git::run_auto_init_git(
        project(), { "rev-parse", "--absolute-git-dir" }, std::chrono::steady_clock::now());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Automatic Git initialization timed out");
    EXPECT_EQ(started_pid(), -1);
}

TEST_F(AutoInitializeTest, waits_for_the_running_initialisation_and_gives_up_after_five_seconds)
{
    // Takes the same lock as the command, on the shared runtime, and blocks the test until it is
    // granted. The lock stays taken for as long as the returned guard lives.
    auto hold = [] {
        auto held = boost::asio::co_spawn(AsyncRuntime::shared().executor(),
            project_git::auto_initialization_lock().lock(), boost::asio::use_future);
        return held.get();
    };
    {
        // The guard outlives the call, so the command can only give up. Leaving the block releases
        // the lock for the second half.
        auto guard = hold();
        EXPECT_EQ(auto_initialize(project().string()), "Automatic Git initialization is busy; try again later");
        EXPECT_FALSE(fs::exists(project() / ".git"));
    }
    {
        auto guard = hold();
        // Runs on another thread because the call blocks. Still waiting after 200 ms shows that it
        // neither failed at once nor ignored the lock; after the unlock it must complete normally.
        auto waiting = std::async(std::launch::async, [&] { return auto_initialize(project().string()); });
        EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        guard.unlock();
        EXPECT_EQ(waiting.get(), initialized);
    }
}

// The lock takes no folder and so is common to both calls. Whichever comes second has to wait its
// turn and then succeed, not report that initialization is busy.
TEST_F(AutoInitializeTest, two_folders_at_once_are_both_initialised)
{
    fs::create_directories(home() / "second");
    auto first = std::async(std::launch::async, [&] { return auto_initialize(project().string()); });
    auto second = std::async(std::launch::async, [&] { return auto_initialize((home() / "second").string()); });
    EXPECT_EQ(first.get(), initialized);
    EXPECT_EQ(second.get(), initialized);
}

}
