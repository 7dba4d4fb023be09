/*
 * Checks that opening a workspace folder validates the path first, then starts a detached opener
 * program with that path as its last argument. The fixture swaps in a fake opener that writes its
 * arguments and process ids to a log file, so a test learns what was started by waiting for that
 * file. Refusals are checked by their exact sentences and by the log's absence. The choice of the
 * default opener is tested separately by pointing PATH at a temporary folder.
 */
#include "desktop/workspace_folder/workspace_folder.hpp"

#include <chrono>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/services_support.hpp"
#include "support/test_support.hpp"

namespace tavrin_vazi_lib::workspace_folder {
namespace {

namespace fs = std::filesystem;
using tavrin_test::ScopedEnv;

class OpenFolderTest : public ::testing::Test {
protected:
    tavrin_test::TempDir temp;
    // Members are initialised in declaration order: this path needs temp, and log_env below needs
    // this path's characters, so the three must stay in this order.
    fs::path log = temp.path() / "opener.log";
    ScopedEnv log_env { "TAVRIN_FAKE_OPENER_LOG", log.c_str() };
    platform::Opener fake { TAVRIN_FAKES_DIR "/fake_opener", { "open", "--" } };

    // The opener is detached, so its record is awaited by looking for the file.
    std::string opener_record()
    {
        // Polls up to 1000 times at 10 ms, about ten seconds in all, and then reads whether or not
        // the file has appeared.
        for (int i = 0; i < 1000 && !fs::exists(log); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return tavrin_test::read_file(log);
    }
};

TEST_F(OpenFolderTest, the_opener_gets_the_path_as_given_in_a_session_of_its_own)
{
    fs::create_directories(temp.path() / "project");
    // The folder is passed through a symbolic link so that a resolved path would differ from the
    // given one and fail the comparison.
    fs::path link = temp.path() / "link";
    fs::create_symlink(temp.path() / "project", link);
    ASSERT_TRUE(open_folder(link.string(), fake));
    std::string record = opener_record();
    EXPECT_TRUE(record.starts_with("open\n--\n" + link.string() + "\n")) << record;

    int pid = 0;
    int sid = 0;
    int null_stdin = 0;
    // The search runs from the end, so a "pid=" inside the logged path could not be mistaken for
    // the final line.
    auto last_line = record.substr(record.rfind("pid="));
    ASSERT_EQ(std::sscanf(last_line.c_str(), "pid=%d sid=%d null-stdin=%d", &pid, &sid, &null_stdin), 3);
    EXPECT_EQ(pid, sid) << "the opener leads a session of its own";
    // Differing from the test's own session shows that the opener did not stay in the one it was
    // started from.
    EXPECT_NE(sid, static_cast<int>(::getsid(0)));
    EXPECT_EQ(null_stdin, 1);
}

TEST_F(OpenFolderTest, refusals_before_the_opener_starts)
{
    EXPECT_EQ(open_folder("", fake).error(), "This thread does not have an absolute working folder.");
    EXPECT_EQ(open_folder("projects/app", fake).error(), "This thread does not have an absolute working folder.");
    EXPECT_EQ(open_folder((temp.path() / "missing").string(), fake).error(),
        "Could not access the thread's folder: No such file or directory");
    tavrin_test::write_file(temp.path() / "file", "x");
    EXPECT_EQ(open_folder((temp.path() / "file").string(), fake).error(), "The thread's working path is not a folder.");
    // From here the folder itself is valid, so the error comes from starting the program, and the
    // sentence changes from "access" to "open".
    platform::Opener absent { (temp.path() / "no-such-opener").string(), {} };
    EXPECT_EQ(open_folder(temp.path().string(), absent).error(), "Could not open the thread's folder: No such file or directory");
    tavrin_test::write_file(temp.path() / "not-executable", "#!/bin/sh\n");
    platform::Opener unrunnable { (temp.path() / "not-executable").string(), {} };
    EXPECT_EQ(open_folder(temp.path().string(), unrunnable).error(), "Could not open the thread's folder: Permission denied");
    // The system would read the path only up to its NUL and open the folder before it.
    std::string cut = temp.path().string() + std::string("\0/elsewhere", 11);
    // The length 11 covers the NUL and the ten characters of "/elsewhere"; without it the literal
    // would end at its first character and add nothing.
    EXPECT_EQ(open_folder(cut, fake).error(), "This thread's working folder path contains a NUL character.");
    EXPECT_EQ(tavrin_test::run_command("open_workspace_folder", { { "path", cut } }).error(),
        "This thread's working folder path contains a NUL character.");
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(tavrin_test::run_command("open_workspace_folder", { { "path", "relative" } }).error(),
        "This thread does not have an absolute working folder.");
}

TEST(DefaultOpener, prefers_xdg_open_and_falls_back_to_gio)
{
    tavrin_test::TempDir bin;
    {
        // An empty folder as the whole PATH means xdg-open cannot be found. The inner block ends
        // this override before the next one is made.
        ScopedEnv path("PATH", bin.path().c_str());
        auto opener = platform::default_opener();
        EXPECT_EQ(opener.program, "gio");
        EXPECT_EQ(opener.leading_arguments, (std::vector<std::string> { "open", "--" }));
    }
    tavrin_test::write_file(bin.path() / "xdg-open", "#!/bin/sh\n");
    fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
    ScopedEnv path("PATH", bin.path().c_str());
    EXPECT_EQ(platform::default_opener().program, "xdg-open");
}

}
}
