/*
 * Checks replace_file_contents on a real temporary folder: contents, permissions, links at the
 * destination, and what a failure leaves behind. The fixture lists the folder by name, so a
 * leftover temporary shows up as an extra entry. Two scope classes change settings that belong to
 * the whole process, the creation mask and the file size limit, and put them back on destruction.
 * Failures are compared by the step that failed as well as by errno.
 */
#include "base/atomic_file.hpp"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tavrin_vazi_lib {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
protected:
    // A set makes the comparison independent of the order in which the directory is read. Entries
    // inside subfolders are not listed.
    std::set<std::string> names() const
    {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder))
            found.insert(entry.path().filename().string());
        return found;
    }

    static unsigned mode_of(const fs::path& path)
    {
        struct stat info {};
        // lstat does not follow a link, so the mode is that of the entry itself. The mask drops
        // the file type and keeps the permission and special bits: 0100640 becomes 0640.
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }

    // Must stay above `folder`, whose initializer reads it; members are initialized in declaration
    // order.
    tavrin_test::TempDir temp;
    fs::path folder = temp.path();
};

// The process's creation mask for one test.
class UmaskScope {
public:
    // umask() returns the mask it replaces, which is the only way it reports the old value.
    explicit UmaskScope(::mode_t mask)
        : m_old(::umask(mask))
    {
    }
    ~UmaskScope() { ::umask(m_old); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    ::mode_t m_old;
};

TEST_F(AtomicFileTest, replaces_an_existing_file_whole_and_leaves_nothing_beside_it)
{
    fs::path target = folder / "notes.txt";
    tavrin_test::write_file(target, "an older text that is longer than the new one");
    std::string contents(3 * 1024 * 1024, 'n');
    // A distinct ending makes a copy cut short or misplaced at the tail visible in 3,145,731
    // bytes.
    contents += "end";

    ASSERT_TRUE(replace_file_contents(target, contents));
    EXPECT_EQ(tavrin_test::read_file(target), contents);
    ASSERT_TRUE(replace_file_contents(folder / "fresh.txt", ""));
    EXPECT_EQ(tavrin_test::read_file(folder / "fresh.txt"), "");
    EXPECT_EQ(names(), (std::set<std::string> { "fresh.txt", "notes.txt" }));
}

TEST_F(AtomicFileTest, permissions_are_private_unless_asked_otherwise)
{
    // A mask that would show if it were applied where it must not be (0755 → 0750).
    UmaskScope mask(027);
    struct Case {
        const char* name;
        std::optional<unsigned> existing;
        FileReplaceOptions options;
        unsigned expected;
    };
    // Under mask 027 the last row gives 0666 & ~027 = 0640. The rows that keep 0666 or ask for
    // 0755 would come out lower if the mask were applied to them.
    for (const Case& c : std::initializer_list<Case> {
             { "private by default", std::nullopt, {}, 0600 },
             { "an existing file's mode is not kept unless asked", 0644, {}, 0600 },
             { "kept when asked", 0640, { .mode = 0755, .keep_existing_mode = true }, 0640 },
             { "kept when asked, and more open than the fallback", 0666, { .mode = 0600, .keep_existing_mode = true }, 0666 },
             { "nothing to keep: the given mode", std::nullopt, { .mode = 0755, .keep_existing_mode = true }, 0755 },
             { "the given mode reduced by the mask", std::nullopt, { .mode = 0666, .masked_by_umask = true }, 0640 },
         }) {
        fs::path target = folder / "file";
        // Clears the previous row's file, so rows without an existing mode really start with none;
        // removing an absent file is not an error.
        fs::remove(target);
        if (c.existing) {
            tavrin_test::write_file(target, "old");
            // The mask also affects files created by the setup, so the mode is set explicitly:
            // chmod ignores the mask, and 0666 stays 0666.
            ASSERT_EQ(::chmod(target.c_str(), *c.existing), 0);
        }
        ASSERT_TRUE(replace_file_contents(target, "new", c.options)) << c.name;
        EXPECT_EQ(mode_of(target), c.expected) << c.name;
        EXPECT_EQ(tavrin_test::read_file(target), "new") << c.name;
    }
}

TEST_F(AtomicFileTest, a_link_at_the_destination_is_replaced_not_followed)
{
    fs::path victim = folder / "victim.txt";
    tavrin_test::write_file(victim, "must stay");
    fs::path target = folder / "report.txt";
    fs::create_symlink(victim, target);
    // A dangling link as well: following it would create the file it names.
    fs::path dangling = folder / "dangling.txt";
    fs::create_symlink(folder / "created-through-link.txt", dangling);

    ASSERT_TRUE(replace_file_contents(target, "new"));
    ASSERT_TRUE(replace_file_contents(dangling, "new"));
    for (const auto& path : { target, dangling }) {
        // symlink_status looks at the entry itself; status would follow a surviving link and
        // report its target.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
        EXPECT_EQ(tavrin_test::read_file(path), "new") << path;
    }
    EXPECT_EQ(tavrin_test::read_file(victim), "must stay");
    EXPECT_EQ(names(), (std::set<std::string> { "dangling.txt", "report.txt", "victim.txt" }));
}

// Writes past a file size limit fail with EFBIG (root is held to it too); the signal the
// system sends for it is ignored meanwhile.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        // Ignored before the limit is lowered, since the default action of SIGXFSZ ends the
        // process.
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = m_old;
        // The hard limit is left alone, so a process without privileges can raise the soft one
        // again.
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    // Undone in reverse: the limit goes up before the signal gets its old handler back, so no
    // write meets the low limit with the default action in force.
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_old {};
    void (*m_handler)(int) = SIG_DFL;
};

TEST_F(AtomicFileTest, a_failure_removes_the_temporary_and_leaves_the_destination_as_it_was)
{
    fs::create_directories(folder / "folder.txt" / "inside");
    // 250 bytes fit the 255-byte name limit usual on Linux, so the file itself can be created, but
    // a temporary name built from it has just five bytes to spare.
    std::string long_name(250, 'l');
    for (const auto& name : { std::string("kept.txt"), long_name })
        tavrin_test::write_file(folder / name, "old contents");
    auto before = names();

    struct Case {
        const char* name;
        fs::path destination;
        FileReplaceError expected;
    };
    for (const Case& c : std::initializer_list<Case> {
             { "the folder is missing", folder / "missing" / "x.txt", { FileReplaceStep::Create, ENOENT } },
             { "no room for the temporary's name", folder / long_name, { FileReplaceStep::Create, ENAMETOOLONG } },
             { "the destination is a folder", folder / "folder.txt", { FileReplaceStep::Rename, EISDIR } },
         }) {
        auto replaced = replace_file_contents(c.destination, "new contents");
        ASSERT_FALSE(replaced) << c.name;
        EXPECT_EQ(replaced.error(), c.expected) << c.name;
        EXPECT_EQ(names(), before) << c.name;
    }
    EXPECT_TRUE(fs::is_directory(folder / "folder.txt" / "inside"));
    EXPECT_EQ(tavrin_test::read_file(folder / long_name), "old contents");

    {
        // The limit holds for the whole process, so the block ends before the files are read back.
        // Four bytes are allowed and 21 are written, so the failure comes after the temporary
        // exists, and the listing below shows that it was removed.
        FileSizeLimit limit(4);
        auto replaced = replace_file_contents(folder / "kept.txt", "longer than the limit");
        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error(), (FileReplaceError { FileReplaceStep::Write, EFBIG }));
    }
    EXPECT_EQ(tavrin_test::read_file(folder / "kept.txt"), "old contents");
    EXPECT_EQ(names(), before);
}

}
}
