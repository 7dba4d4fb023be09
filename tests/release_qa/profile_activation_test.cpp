/*
 * Checks which folders open_profile accepts as a QA profile and the exact sentence it gives when
 * it refuses one. Most tests build a fresh valid folder, spoil one thing in it, and compare the
 * result of refusal() with the expected sentence. Failures that real files cannot easily produce
 * come from a FaultySystem passed in place of the real one. An open profile holds a lock on its
 * folder, so a test that opens the same folder twice must release the first profile before the
 * second can succeed. Installing is process-wide and is tested in a child process.
 */
#include "release_qa/release_qa.hpp"

#include <csignal>
#include <sys/file.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "release_qa/profile_checks.hpp"
#include "release_qa/qa_profile_fixture.hpp"
#include "release_qa/webview_store.hpp"

namespace tavrin_vazi_lib::release_qa {
namespace {

using tavrin_test::FaultySystem;
using tavrin_test::QaProfileFolder;
using tavrin_test::write_private_file;
namespace fs = std::filesystem;

const std::string not_private = "QA profile must be owned by the current user and private (0700 directories, 0600 files)";
const std::string foreign_or_hard_linked = "QA profile contains a foreign-owned or hard-linked entry";
const std::string symlinks = "QA profile symlinks are forbidden";
const std::string marker_values
    = "QA ownership marker must have schemaVersion 1, purpose tavrin-release-qa, and a UUID v4 profileId";

// Turns the outcome into one string, so accepted and refused cases fit the same table. The opened
// profile is destroyed on return, which frees its lock; that is why a test can call this
// repeatedly on one folder.
std::string refusal(const fs::path& root, const ProfileSystem& system = ProfileSystem::real())
{
    auto opened = open_profile(root, system);
    return opened ? "(accepted)" : opened.error();
}

mode_t mode_of(const fs::path& path)
{
    // Zeroed first, so that a path that cannot be examined gives mode 0, which matches neither
    // 0700 nor 0600. The mask 07777 drops the file type bits and keeps the permissions.
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

TEST(ProfileActivation, a_valid_profile_opens_with_its_folders_files_and_ids)
{
    QaProfileFolder folder;
    auto opened = open_profile(folder.root());
    ASSERT_TRUE(opened) << opened.error();
    // One star unwraps the expected value, the other the owning pointer; the reference is valid
    // only while opened keeps the profile.
    const ReleaseQaProfile& profile = **opened;

    EXPECT_EQ(profile.root, fs::canonical(folder.root()));
    EXPECT_EQ(profile.profile_id_text(), tavrin_test::qa_profile_id);
    // The id comes from the stored root text and the profile id, so the same marker under another
    // root names another store.
    EXPECT_EQ(profile.webview_store_id, derive_webview_store_id(profile.root.native(), profile.profile_id));
    EXPECT_EQ(uuid_version(profile.run_id), 4u);
    EXPECT_FALSE(profile.dispose_pending.load());
    // The fixture makes only the root and the marker, so these folders and the two files below
    // must come from opening.
    for (const char* name : { "app-data", "home", "webview" })
        EXPECT_EQ(mode_of(folder.root() / name), 0700u) << name;
    for (const char* name : { "profile.lock", "events.jsonl" })
        EXPECT_EQ(mode_of(folder.root() / name), 0600u) << name;
    // Opening writes no record; the "profile-open" record belongs to installing.
    EXPECT_EQ(tavrin_test::read_file(folder.root() / "events.jsonl"), "");
}

TEST(ProfileActivation, every_process_gets_a_new_run_id_and_keeps_the_store_id)
{
    QaProfileFolder folder;
    auto first = open_profile(folder.root());
    ASSERT_TRUE(first) << first.error();
    // Both ids are copied because reset() destroys the profile they live in. The reset also has to
    // come before the second open, which would otherwise be refused as already in use.
    Uuid first_run = (*first)->run_id;
    Uuid first_store = (*first)->webview_store_id;
    first->reset();
    auto second = open_profile(folder.root());
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE((*second)->run_id, first_run);
    EXPECT_EQ((*second)->webview_store_id, first_store);
}

TEST(ProfileActivation, refusals_of_the_folder_tree)
{
    // One way to spoil a valid profile. prepare receives the fresh folder and may return another
    // path than its root, as the link and missing-root cases do.
    struct Case {
        const char* name;
        std::function<fs::path(const QaProfileFolder&)> prepare;   // answers the root to open
        std::string sentence;
    };
    // Privacy concerns the bits for group and others: 0750 & 0077 is 0050 and is refused, 0500 &
    // 0077 is 0 and is accepted.
    const Case cases[] = {
        { "mode 0750", [&](const QaProfileFolder& f) { ::chmod(f.root().c_str(), 0750); return f.root(); }, not_private },
        { "the owner's own bits do not matter (0500)",
            [&](const QaProfileFolder& f) { ::chmod(f.root().c_str(), 0500); return f.root(); }, "(accepted)" },
        { "relative root", [](const QaProfileFolder&) { return fs::path("relative/profile"); },
            "QA profile paths must be absolute and normalized" },
        { "dot-dot in the root", [](const QaProfileFolder& f) { return f.root() / ".." / "profile"; },
            "QA profile paths must be absolute and normalized" },
        { "missing root", [](const QaProfileFolder& f) { return f.root() / "missing"; }, "QA profile path does not exist" },
        { "root is a file",
            [](const QaProfileFolder& f) {
                write_private_file(f.outside() / "file", "");
                return f.outside() / "file";
            },
            "Invalid QA profile path type" },
        { "root is a symbolic link",
            [](const QaProfileFolder& f) {
                // The link leads to a valid profile, so the link itself is the only thing left to
                // refuse.
                fs::create_directory_symlink(f.root(), f.outside() / "link");
                return f.outside() / "link";
            },
            symlinks },
        { "a symbolic link higher up the path",
            [](const QaProfileFolder& f) {
                // "up" points back to the folder that holds it, so up/profile reaches the real,
                // valid root. Only a check of the parent components can notice the link.
                fs::create_directory_symlink(f.outside(), f.outside() / "up");
                return f.outside() / "up" / "profile";
            },
            symlinks },
        { "a symbolic link inside the tree",
            [](const QaProfileFolder& f) {
                fs::create_symlink("/etc/hostname", f.root() / "link");
                return f.root();
            },
            symlinks },
        { "marker missing",
            [](const QaProfileFolder& f) {
                // A missing marker gives the same sentence as a missing root.
                fs::remove(f.marker());
                return f.root();
            },
            "QA profile path does not exist" },
        { "marker readable by the group", [](const QaProfileFolder& f) { ::chmod(f.marker().c_str(), 0640); return f.root(); },
            not_private },
        { "marker is a folder",
            [](const QaProfileFolder& f) {
                // The file has to go first, since a folder cannot be created under a name that is
                // taken.
                fs::remove(f.marker());
                fs::create_directory(f.marker());
                return f.root();
            },
            "Invalid QA profile path type" },
        { "hard link inside the tree",
            [](const QaProfileFolder& f) {
                // Both names now share one inode with a link count of 2, although each looks like
                // a private regular file.
                write_private_file(f.root() / "a", "x");
                fs::create_hard_link(f.root() / "a", f.root() / "b");
                return f.root();
            },
            foreign_or_hard_linked },
        { "file hard linked from outside",
            [](const QaProfileFolder& f) {
                fs::create_directory(f.root() / "deep");
                write_private_file(f.root() / "deep" / "a", "x");
                // The second name lies outside the tree, where a walk of the profile does not come
                // across it; the link count of the inner file is what gives it away. The extra
                // folder level also shows that the walk descends.
                fs::create_hard_link(f.root() / "deep" / "a", f.outside() / "a");
                return f.root();
            },
            foreign_or_hard_linked },
        { "foreign owner",
            [](const QaProfileFolder& f) {
                write_private_file(f.root() / "theirs", "x");
                // Giving a file to another user takes root privileges, so this case depends on the
                // account running the tests. EXPECT is used because ASSERT returns without a
                // value, which does not compile in a lambda that returns a path.
                EXPECT_EQ(::chown((f.root() / "theirs").c_str(), ::geteuid() + 4242, ::getegid()), 0);
                return f.root();
            },
            foreign_or_hard_linked },
        { "foreign-owned folder",
            [](const QaProfileFolder& f) {
                fs::create_directory(f.root() / "theirs");
                EXPECT_EQ(::chown((f.root() / "theirs").c_str(), ::geteuid() + 4242, ::getegid()), 0);
                return f.root();
            },
            foreign_or_hard_linked },
        { "a FIFO",
            [](const QaProfileFolder& f) {
                // Opening would create app-data itself; it is made here so that the pipe can sit
                // one level down.
                fs::create_directory(f.root() / "app-data");
                ::mkfifo((f.root() / "app-data" / "pipe").c_str(), 0600);
                return f.root();
            },
            "QA profile contains a non-file entry" },
        { "lock file is a folder",
            [](const QaProfileFolder& f) {
                // Folders are allowed in the tree, so this one passes the walk and fails only when
                // it is opened as the lock file.
                fs::create_directory(f.root() / "profile.lock");
                return f.root();
            },
            "Cannot open QA profile file (another process may own it)" },
        { "event log readable by others",
            [](const QaProfileFolder& f) {
                // 0604 & 0077 is 0004: a single read bit for others is enough to refuse the log.
                write_private_file(f.root() / "events.jsonl", "", 0604);
                return f.root();
            },
            not_private },
        { "home is a file",
            [](const QaProfileFolder& f) {
                // A private regular file is a valid tree entry; it is refused because this name
                // has to be a folder.
                write_private_file(f.root() / "home", "");
                return f.root();
            },
            "Invalid QA profile path type" },
        { "webview open to the group",
            [](const QaProfileFolder& f) {
                // The mode is set by chmod afterwards, because the mode create_directory gives is
                // cut down by the umask.
                fs::create_directory(f.root() / "webview");
                ::chmod((f.root() / "webview").c_str(), 0770);
                return f.root();
            },
            not_private },
    };
    // Each case gets its own folder, so damage from one cannot reach the next, and EXPECT lets the
    // remaining cases run after a failure.
    for (const auto& c : cases) {
        QaProfileFolder folder;
        fs::path opened_root = c.prepare(folder);
        EXPECT_EQ(refusal(opened_root), c.sentence) << c.name;
    }
}

TEST(ProfileActivation, marker_size_and_content)
{
    // Valid JSON padded with trailing white space to an exact size.
    std::string marker_4096 = tavrin_test::marker_json();
    // The plain marker is 100 bytes long, so 3996 spaces are added. 4096 bytes is the largest size
    // accepted; the one further space in marker_4097 crosses the limit.
    marker_4096.append(4096 - marker_4096.size(), ' ');
    const std::string marker_4097 = marker_4096 + ' ';
    // The same id with version digit 1 in the third group: well formed, but not a v4.
    const std::string v1_id = "8f14e45f-ceea-167f-a0e6-b2e8f7d2b1c4";
    struct Case {
        std::string marker;
        std::string sentence;
    };
    // Two refusals are kept apart. A marker of the right shape with a wrong value (version 2,
    // another purpose, a v1 id) gets the marker_values sentence. A wrong shape gets "Invalid QA
    // ownership marker": a missing or repeated key, a version given as text, 1.0 or -1, an id
    // without hyphens, a top-level array, or no content. Unknown extra keys are accepted.
    const std::vector<Case> cases {
        { marker_4096, "(accepted)" },
        { marker_4097, "QA ownership marker is too large" },
        { tavrin_test::marker_json(v1_id), marker_values },
        { tavrin_test::marker_json("8F14E45F-CEEA-467F-A0E6-B2E8F7D2B1C4"), "(accepted)" },
        { R"({"schemaVersion":2,"purpose":"tavrin-release-qa","profileId":"8f14e45f-ceea-467f-a0e6-b2e8f7d2b1c4"})", marker_values },
        { R"({"schemaVersion":1,"purpose":"other","profileId":"8f14e45f-ceea-467f-a0e6-b2e8f7d2b1c4"})", marker_values },
        { R"({"schemaVersion":1,"purpose":"tavrin-release-qa","profileId":"8f14e45f-ceea-467f-a0e6-b2e8f7d2b1c4","extra":[1]})", "(accepted)" },
        { R"({"schemaVersion":1,"purpose":"tavrin-release-qa"})", "Invalid QA ownership marker" },
        { R"({"schemaVersion":"1","purpose":"tavrin-release-qa","profileId":"8f14e45f-ceea-467f-a0e6-b2e8f7d2b1c4"})", "Invalid QA ownership marker" },
        { R"({"schemaVersion":1.0,"purpose":"tavrin-release-qa","profileId":"8f14e45f-ceea-467f-a0e6-b2e8f7d2b1c4"})", "Invalid QA ownership marker" },
        { R"({"schemaVersion":-1,"purpose":"tavrin-release-qa","profileId":"8f14e45f-ceea-467f-a0e6-b2e8f7d2b1c4"})", "Invalid QA ownership marker" },
        { R"({"schemaVersion":1,"schemaVersion":1,"purpose":"tavrin-release-qa","profileId":"8f14e45f-ceea-467f-a0e6-b2e8f7d2b1c4"})", "Invalid QA ownership marker" },
        { R"({"schemaVersion":1,"purpose":"tavrin-release-qa","profileId":"8f14e45fceea467fa0e6b2e8f7d2b1c4"})", "Invalid QA ownership marker" },
        { R"([1,2])", "Invalid QA ownership marker" },
        { "", "Invalid QA ownership marker" },
    };
    for (const auto& c : cases) {
        QaProfileFolder folder;
        // Replaces the valid marker that the fixture wrote.
        write_private_file(folder.marker(), c.marker);
        // Cut to 120 characters so that a failure does not print a marker of 4096 bytes.
        EXPECT_EQ(refusal(folder.root()), c.sentence) << c.marker.substr(0, 120);
    }
}

TEST(ProfileActivation, a_second_process_holding_the_lock_refuses_the_profile)
{
    QaProfileFolder folder;
    const fs::path lock = folder.root() / "profile.lock";
    // The child opens the lock file without O_CREAT, so the file must exist before the fork.
    write_private_file(lock, "");
    // The pipe is the handshake: the parent blocks on it until the child has tried to take the
    // lock. Without it the profile could be opened before the lock is held.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // Only async-signal-safe calls in the forked child.
        int fd = ::open(lock.c_str(), O_RDWR);
        // LOCK_NB makes a failed attempt return at once, so the parent receives '0' instead of
        // waiting on a stuck child.
        char status = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? '1' : '0';
        (void)!::write(ready[1], &status, 1);
        // The child must not return into the test runner, and its descriptor must stay open to
        // keep the lock. The loop is there because pause() returns after a handled signal.
        while (true)
            ::pause();
    }
    ::close(ready[1]);
    // The parent has closed its own write end by now, so if the child dies early, read returns 0
    // for end of file and the assertion fails instead of hanging.
    char status = 0;
    ASSERT_EQ(::read(ready[0], &status, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(status, '1');
    // The kernel drops the lock when the holder's descriptor closes. The last check therefore
    // needs both the kill and the waitpid, which returns only after the child has ended.
    EXPECT_EQ(refusal(folder.root()), "QA profile is already in use");
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // Once the holder is gone the profile opens.
    EXPECT_EQ(refusal(folder.root()), "(accepted)");
}

TEST(ProfileActivation, an_open_profile_holds_its_lock_until_released)
{
    QaProfileFolder folder;
    auto first = open_profile(folder.root());
    ASSERT_TRUE(first) << first.error();
    // The refusal also holds within one process, since a flock lock belongs to the open file and
    // not to the process. With fcntl record locks this second open would get through.
    EXPECT_EQ(refusal(folder.root()), "QA profile is already in use");
    first->reset();
    EXPECT_EQ(refusal(folder.root()), "(accepted)");
}

TEST(ProfileActivation, entry_limit_counts_every_entry_of_the_tree)
{
    QaProfileFolder folder;
    // The marker and "many" are two entries; the files inside make up the rest.
    const fs::path many = folder.root() / "many";
    fs::create_directory(many);
    // Together with the two entries above this makes max_profile_entries + 1, one too many.
    const std::size_t files = max_profile_entries - 2 + 1;
    for (std::size_t i = 0; i < files; ++i) {
        // O_EXCL turns a name that already exists into an error, so each pass adds exactly one
        // entry.
        int fd = ::open((many / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    EXPECT_EQ(refusal(folder.root()), "QA profile contains too many entries to validate");
    // Leaves exactly the maximum, which is accepted. That holds only if the refused attempt added
    // nothing to the tree, so entries are counted before the lock, log and folders are created.
    fs::remove(many / "0");
    EXPECT_EQ(refusal(folder.root()), "(accepted)");
}

TEST(ProfileActivation, failures_the_system_reports)
{
    // Names the call that fails, the path it fails for and the sentence that must result.
    struct Case {
        std::string operation;
        std::string relative;   // "" for any path; "." for the root itself
        std::string sentence;
    };
    const Case cases[] = {
        { "stat", ".", "QA profile metadata unavailable" },
        { "canonical", ".", "Cannot canonicalize QA root" },
        { "list-open", "", "Cannot inspect QA profile contents" },
        { "list-entry", "", "Cannot inspect QA profile entry" },
        { "read", "", "Cannot read QA ownership marker" },
        { "mkdir", "home", "Cannot create QA directory" },
    };
    for (const auto& c : cases) {
        QaProfileFolder folder;
        FaultySystem system;
        system.operation = c.operation;
        // FaultySystem compares paths part by part, so root / "." would not equal the root and the
        // fault would not fire. An empty relative leaves system.path empty, which matches any
        // path.
        if (c.relative == ".")
            system.path = folder.root();
        else if (!c.relative.empty())
            system.path = folder.root() / c.relative;
        EXPECT_EQ(refusal(folder.root(), system), c.sentence) << c.operation;
    }
}

TEST(ProfileActivation, the_web_view_engine_must_keep_stores_apart)
{
    QaProfileFolder folder;
    // With operation left empty no call fails; only the reported engine version is replaced.
    FaultySystem system;
    // An outer value holding an empty inner one means that the version is unknown. Assigning
    // std::nullopt would clear the outer one and bring back the real version.
    system.version = std::optional<platform::WebViewRuntimeVersion> {};
    EXPECT_EQ(refusal(folder.root(), system), "Cannot verify WebKitGTK WebView isolation support");
    // Just below the bound, whatever the last number; 2.32.0 below is the first version accepted.
    system.version = platform::WebViewRuntimeVersion { 2, 31, 9 };
    EXPECT_EQ(refusal(folder.root(), system), "Release QA requires WebKitGTK 2.32 or later for a separate persistent WebView store");
    system.version = platform::WebViewRuntimeVersion { 2, 32, 0 };
    EXPECT_EQ(refusal(folder.root(), system), "(accepted)");
    // The engine this process runs against passes.
    EXPECT_EQ(refusal(folder.root()), "(accepted)");
}

TEST(ProfileActivation, refused_profile_keeps_what_was_created_before_the_refusal)
{
    QaProfileFolder folder;
    // The mode 0640 makes the log the entry that is refused. The fixture made neither the lock
    // file nor webview, so finding them afterwards shows that they are created before the log is
    // checked and are not rolled back.
    write_private_file(folder.root() / "events.jsonl", "", 0640);
    EXPECT_EQ(refusal(folder.root()), not_private);
    EXPECT_TRUE(fs::exists(folder.root() / "profile.lock"));
    EXPECT_TRUE(fs::is_directory(folder.root() / "webview"));
}

// Installing changes the whole process for good, so it runs in a death-test child.
TEST(ProfileActivationDeathTest, installing_sets_the_mode_once_and_moves_the_folders)
{
    QaProfileFolder folder;
    // Code 3 means that every condition held, 4 that one failed. The second install is given a
    // throwaway profile; it must be refused and must leave the first one active. The tests for
    // installed and profile come first in the chain, so a null profile is not dereferenced.
    EXPECT_EXIT(
        {
            auto first = open_profile(folder.root());
            bool installed = first && install_profile(std::move(*first));
            auto* profile = active_profile();
            auto twice = install_profile(std::unique_ptr<ReleaseQaProfile>(
                new ReleaseQaProfile { "/", {}, {}, {}, {}, EventLog({}, {}), false }));
            bool ok = installed && profile && is_active() && app_data_dir() == profile->root / "app-data"
                && home_dir() == profile->root / "home"
                && require_providers().error()
                    == "Providers, authentication, credentials, and external commands are disabled in release QA"
                && !twice && twice.error() == "QA profile was initialized twice" && active_profile() == profile;
            std::_Exit(ok ? 3 : 4);
        },
        ::testing::ExitedWithCode(3), "");
    // The parent reads what the child wrote, so both must use the same folder. That works when the
    // child is forked in place; a child that starts the test again would make a folder of its own.
    // The search text stops before the store id, which depends on the temporary root.
    std::string log = tavrin_test::read_file(folder.root() / "events.jsonl");
    EXPECT_NE(log.find(R"("details":{"closeFailureVersion":1,"contractVersion":1,"persistentWebview":true,)"
                       R"("providers":"blocked","webviewStoreId":")"),
        std::string::npos)
        << log;
}

}
}
