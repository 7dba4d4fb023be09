// Permission cases: root reads everything, so these run as "nobody" (instructions.as_nobody in
// tests/CMakeLists.txt starts this executable through setpriv).
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "instructions/instruction_files.hpp"
#include "instructions/preference_registry.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace inst = tavrin_vazi_lib::instruction_files;
namespace fs = std::filesystem;
using tavrin_test::read_file;
using tavrin_test::write_file;

namespace {

// Each case takes permission bits away and expects the kernel to refuse, which does not happen for
// uid 0. The skip sits in SetUp because a skip there keeps the test body from running at all.
class AsOtherUserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() == 0)
            GTEST_SKIP() << "runs as nobody through setpriv (instructions.as_nobody)";
    }
};

TEST_F(AsOtherUserTest, a_private_file_of_another_owner_is_read_the_plain_way)
{
    // Only a file's owner may read it without moving its access time; the registry reader
    // asks that first and reads any other readable file the plain way.
    fs::path file = "/etc/passwd";
    struct stat metadata {};
    ASSERT_EQ(::stat(file.c_str(), &metadata), 0);
    // Guards the premise of the case: if the process owned this file, the owner's way of reading
    // would succeed and the plain way would go untested.
    ASSERT_NE(metadata.st_uid, ::geteuid());
    auto read = tavrin_vazi_lib::preference_learning::read_private_file(file, 1 << 20);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, read_file(file));
}

TEST_F(AsOtherUserTest, a_file_the_user_may_not_read_is_unreadable)
{
    tavrin_test::TempDir temp;
    auto file = fs::canonical(temp.path()) / "CLAUDE.md";
    write_file(file, "secret");
    ::chmod(file.c_str(), 0000);
    // Mode 0000 denies the owner too, so creating the file here does not help the reader. The
    // refusal comes back as a status and a sentence inside the record.
    auto state = inst::read_file_state("claude", file.string(), false, std::nullopt);
    EXPECT_EQ(inst::status_name(state.status), "unreadable");
    EXPECT_EQ(state.error, "Permission was denied while reading the instruction file.");
    ::chmod(file.c_str(), 0600);
}

TEST_F(AsOtherUserTest, a_project_inside_a_folder_without_search_permission_gives_unreadable_records)
{
    tavrin_test::TempDir temp;
    auto closed = fs::canonical(temp.path()) / "closed";
    fs::create_directories(closed / "project");
    write_file(closed / "project" / "AGENTS.md", "text");
    ::chmod(closed.c_str(), 0600);
    // Mode 0600 on a folder lacks the search bit, so path lookup stops at "closed" although
    // "project" itself is still open. The mode goes back before the first assertion, because a
    // failed ASSERT leaves the test at once and the temporary folder could not be emptied.
    auto records = inst::read_project_sync((closed / "project").string(), true, true);
    ::chmod(closed.c_str(), 0700);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 2u);
    for (const auto& record : *records) {
        EXPECT_EQ(inst::status_name(record.status), "unreadable");
        EXPECT_EQ(record.error, "The selected project folder could not be opened safely.");
    }
}

TEST_F(AsOtherUserTest, a_folder_that_refuses_the_temporary_file_leaves_the_target_as_it_was)
{
    tavrin_test::TempDir temp;
    auto home = fs::canonical(temp.path());
    fs::create_directories(home / ".claude");
    auto file = home / ".claude" / "CLAUDE.md";
    write_file(file, "original");
    tavrin_test::ScopedEnv env;
    env.set("HOME", home.string());
    env.unset("CLAUDE_CONFIG_DIR");
    // Read while the folder is still writable, so the save below carries the current revision and
    // a stale one cannot be what refuses it.
    auto revision = inst::read_instruction_file(file.string(), std::nullopt)->revision;
    ::chmod((home / ".claude").c_str(), 0500);
    std::optional<inst::SelectedGlobalSource> remembered;
    // Mode 0500 still lets the folder be listed and searched but lets no entry be created in it.
    // CLAUDE.md itself stays writable, so finding "original" afterwards also shows that the save
    // did not fall back to writing in place.
    auto saved = inst::save_global_sync("claude", file.string(), "draft", revision, remembered);
    ::chmod((home / ".claude").c_str(), 0700);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "The global instruction file could not be saved safely. Check its permissions and reload it before trying again.");
    EXPECT_EQ(read_file(file), "original");
}

}
