/*
 * Exercises the reading, discovery and saving of instruction files for the codex and claude
 * providers, using real files in a temporary folder. Reads give a state with a status and, when
 * the file could be read, its content and a revision; a save must hand that revision back, so the
 * save tests read first and save afterwards. Project tests read a folder's files together under
 * one shared limit, while global tests point HOME at a made-up home and mostly go through the
 * named commands. Two process-wide hooks, one inside the read and one at the save steps, let a
 * test edit a file or force an error midway.
 */
#include <filesystem>
#include <functional>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "instructions/instruction_files.hpp"
#include "support/scoped_env.hpp"
#include "support/services_support.hpp"
#include "support/test_support.hpp"

namespace inst = tavrin_vazi_lib::instruction_files;
namespace fs = std::filesystem;
using inst::InstructionFileStatus;
using nlohmann::json;
using tavrin_test::read_file;
using tavrin_test::write_file;

namespace {

// Gives the same status text as the JSON form, so tables of cases can hold plain strings for both.
std::string status(const inst::InstructionFileState& state)
{
    return std::string(inst::status_name(state.status));
}

class InstructionFilesTest : public ::testing::Test {
protected:
    // The hooks outlive the fixture object, and some of them capture a test's locals by reference.
    // One left in place would run in a later test with those locals gone.
    void TearDown() override
    {
        inst::set_read_hook(nullptr);
        inst::set_save_fault(nullptr);
    }
    // Resolved because the temporary folder may itself be reached through a link, while the paths
    // the tests expect back are compared exactly.
    fs::path root() const { return fs::canonical(temp.path()); }
    tavrin_test::TempDir temp;
    tavrin_test::ScopedEnv env;
};

TEST_F(InstructionFilesTest, reads_within_the_limits_and_refuses_beyond_them)
{
    auto base = root();
    write_file(base / "exact.md", std::string(inst::instruction_limit, 'a'));
    write_file(base / "over.md", std::string(inst::instruction_limit + 1, 'a'));
    write_file(base / "blank.md", " \t\n\n ");
    // Five bytes: "ok " and then 0xff and 0xfe, which occur nowhere in valid UTF-8.
    write_file(base / "bad.md", std::string("ok \xff\xfe", 5));
    fs::create_directory(base / "folder");
    // Nobody writes to this pipe, so an ordinary blocking open for reading would hang the test.
    // The case therefore also shows that the reader does not wait.
    ASSERT_EQ(::mkfifo((base / "pipe").c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string status;
    };
    // The slash counts towards the limit: this path is exactly instruction_limit bytes long and
    // the next one is a byte longer. The first gets as far as the file system, the second is
    // refused beforehand.
    std::string long_path = "/" + std::string(inst::instruction_limit - 1, 'x');
    std::string too_long = "/" + std::string(inst::instruction_limit, 'x');
    for (const auto& row : std::vector<Case> {
             { (base / "exact.md").string(), "ready" },
             { (base / "over.md").string(), "tooLarge" },
             { (base / "blank.md").string(), "empty" },
             { (base / "bad.md").string(), "invalidUtf8" },
             { (base / "folder").string(), "notRegularFile" },
             { (base / "pipe").string(), "notRegularFile" },
             { (base / "absent.md").string(), "missing" },
             { "notes/CLAUDE.md", "invalidPath" },
             { "", "invalidPath" },
             { long_path, "unreadable" }, // within the limit: looked up, its name too long for the system
             { too_long, "invalidPath" },
         }) {
        auto state = inst::read_file_state("claude", row.path, false, std::nullopt);
        EXPECT_EQ(status(state), row.status) << row.path.substr(0, 80);
        // A blank file is a successful read: it has content and a revision, and no error. The
        // other statuses carry an error and neither of the two.
        bool has_content = row.status == "ready" || row.status == "empty";
        EXPECT_EQ(state.content.has_value(), has_content) << row.path.substr(0, 80);
        EXPECT_EQ(state.revision.has_value(), has_content) << row.path.substr(0, 80);
        EXPECT_EQ(state.error.has_value(), !has_content) << row.path.substr(0, 80);
    }
    auto over = inst::read_file_state("claude", (base / "over.md").string(), false, std::nullopt);
    EXPECT_EQ(over.error, "The instruction file exceeds the 32 KiB limit; no content was imported.");
    auto relative = inst::read_file_state("claude", "notes/CLAUDE.md", false, std::nullopt);
    EXPECT_EQ(relative.error, "The instruction-file path must be an absolute UTF-8 path within the path limit.");
    auto json_form = inst::read_file_state("claude", (base / "blank.md").string(), true, std::nullopt).to_json();
    std::vector<std::string> keys;
    for (const auto& [key, value] : json_form.items())
        keys.push_back(key);
    // This order is not alphabetical, so the JSON form has to keep its keys in the order they were
    // added.
    EXPECT_EQ(keys, (std::vector<std::string> { "provider", "path", "name", "content", "revision", "status", "error" }));
    EXPECT_EQ(json_form["name"], "Global blank.md");
}

TEST_F(InstructionFilesTest, revision_follows_identity_path_and_content)
{
    auto base = root();
    write_file(base / "a.md", "same");
    write_file(base / "b.md", "same");
    auto first = inst::read_instruction_file((base / "a.md").string(), std::nullopt);
    auto again = inst::read_instruction_file((base / "a.md").string(), std::nullopt);
    auto other = inst::read_instruction_file((base / "b.md").string(), std::nullopt);
    ASSERT_TRUE(first && again && other);
    // SHA-256 gives 32 bytes, written as 64 hexadecimal digits.
    EXPECT_EQ(first->revision.size(), 64u);
    EXPECT_EQ(first->revision, again->revision);
    // The content is the same in both files; only the path and the file's identity differ.
    EXPECT_NE(first->revision, other->revision);
    // Rewriting identical bytes moves the times, and so the revision.
    ::usleep(20000);
    write_file(base / "a.md", "same");
    auto rewritten = inst::read_instruction_file((base / "a.md").string(), std::nullopt);
    ASSERT_TRUE(rewritten);
    EXPECT_NE(first->revision, rewritten->revision);
}

// The revision as its definition gives it: SHA-256 over the scheme's label, the path's length
// (64 bits, little-endian), the path, the status identity and the content.
std::string expected_revision(const fs::path& file)
{
    struct stat metadata {};
    // The revision is computed over the file's status as it is now, so this must be called after a
    // change and before the next one.
    EXPECT_EQ(::stat(file.c_str(), &metadata), 0);
    auto path = file.string();
    // The label is 37 characters long, and the NUL added next marks its end.
    std::string bytes("tavrin.instruction-file.revision.v001", 37);
    bytes.push_back('\0');
    // Lowest byte first, always eight bytes: a path of 300 bytes (0x012c) gives 2c 01 and then six
    // zeros. With its length in front, the path cannot run into the bytes that follow it.
    for (int shift = 0; shift < 64; shift += 8)
        bytes.push_back(static_cast<char>(static_cast<std::uint64_t>(path.size()) >> shift));
    bytes += path;
    // The fingerprint's own layout comes from the library, so this function pins down how the
    // parts are joined, not what the fingerprint holds.
    auto fingerprint = inst::stat_fingerprint(metadata);
    bytes.append(reinterpret_cast<const char*>(fingerprint.data()), fingerprint.size());
    bytes += read_file(file);
    return tavrin_vazi_lib::sha256_hex(bytes);
}

TEST_F(InstructionFilesTest, a_revision_read_again_is_always_that_of_the_file_as_it_is_now)
{
    auto file = root() / "CLAUDE.md";
    write_file(file, "first text");
    // Reads the file anew on each call and compares the content with the bytes on disk, so an
    // outdated answer fails here as well as in the comparison of revisions.
    auto revision = [&] {
        auto read = inst::read_instruction_file(file.string(), std::nullopt);
        EXPECT_TRUE(read);
        EXPECT_EQ(read->content, read_file(file));
        return read ? read->revision : std::string();
    };
    auto first = revision();
    EXPECT_EQ(first, expected_revision(file));
    EXPECT_EQ(revision(), first);
    // Runs on across the rows and is not reset: 0 to 2 for the first, 3 to 5 for the second, 6 to
    // 8 for the third.
    int round = 0;
    struct Case {
        std::string what;
        std::function<void()> change;
    };
    for (const auto& row : std::vector<Case> {
             // Within the same tick of the file system's clock, so the times may not move.
             { "the same size rewritten in place at once",
                 [&] {
                     int fd = ::open(file.c_str(), O_WRONLY);
                     // Rounds 0, 1 and 2 write "FIRST", "first", "FIRST" over the start of "first
                     // text", so the bytes differ every time while the length stays 10.
                     ASSERT_EQ(::pwrite(fd, round % 2 == 0 ? "FIRST" : "first", 5, 0), 5);
                     ::close(fd);
                 } },
             { "the same size rewritten with its times put back (touch -r)",
                 [&] {
                     struct stat before {};
                     ASSERT_EQ(::stat(file.c_str(), &before), 0);
                     // Rounds 3 to 5 write "other text 3" to "other text 5", 12 bytes each. From
                     // round 4 on, the size and the restored modification time both match the file
                     // before, and the change must be noticed by other means.
                     write_file(file, "other text " + std::to_string(round % 10));
                     struct timespec times[2] = { before.st_atim, before.st_mtim };
                     ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
                 } },
             // The file replaced stays linked elsewhere, so its inode is not used again.
             { "the same bytes swapped in by a rename",
                 [&] {
                     // The round number keeps the link names apart; a repeated name would make
                     // create_hard_link throw.
                     fs::create_hard_link(file, root() / ("kept-" + std::to_string(round)));
                     write_file(root() / "next.md", read_file(file));
                     fs::rename(root() / "next.md", file);
                 } },
         }) {
        for (int repeat = 0; repeat < 3; ++repeat, ++round) {
            // Read right before the change, so that anything the library remembers about the file
            // is as recent as it can be.
            auto before = revision();
            row.change();
            auto after = revision();
            EXPECT_EQ(after, expected_revision(file)) << row.what;
            EXPECT_NE(after, before) << row.what;
            // A second read with no change between must agree with the first, whether or not the
            // answer was remembered.
            EXPECT_EQ(revision(), after) << row.what;
        }
    }
}

TEST_F(InstructionFilesTest, a_change_between_the_two_status_reads_is_reported)
{
    auto file = root() / "CLAUDE.md";
    write_file(file, "before");
    // Runs after the reader has taken its first status, so the appended byte makes the second one
    // differ. The pause lets the file's times move as well.
    inst::set_read_hook([&] {
        ::usleep(5000);
        std::ofstream(file, std::ios::app) << "x";
    });
    auto state = inst::read_file_state("claude", file.string(), false, std::nullopt);
    EXPECT_EQ(status(state), "unreadable");
    EXPECT_EQ(state.error, "The instruction file changed while it was being read. Reload it before editing.");
    // Grown past the limit after the size test: the extra byte shows it.
    write_file(file, std::string(inst::instruction_limit, 'a'));
    // Left in place, the hook would append to the file again during the next read.
    inst::set_read_hook(nullptr);
    int fd = ::open(file.c_str(), O_RDONLY);
    std::ofstream(file, std::ios::app) << "more";
    // The descriptor was opened while the file held exactly the limit, and four bytes were added
    // through another handle before this call. The reader goes by what the file holds when it is
    // read, not when it was opened.
    auto read = inst::read_open_file(fd, file.string());
    ::close(fd);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().status, InstructionFileStatus::TooLarge);
}

TEST_F(InstructionFilesTest, links_are_resolved_first_and_never_followed_while_opening)
{
    auto base = root();
    fs::create_directories(base / "project" / "docs");
    fs::create_directories(base / "outside");
    write_file(base / "outside" / "secret.md", "outside text");
    write_file(base / "project" / "docs" / "real.md", "inside text");
    fs::create_symlink(base / "outside" / "secret.md", base / "project" / "out.md");
    fs::create_symlink(base / "project" / "docs" / "real.md", base / "project" / "in.md");
    std::optional<std::string> project = (base / "project").string();
    // The link lies in the project but its target does not. Membership is decided on the resolved
    // target, so the link's own place does not help.
    auto out = inst::read_file_state("codex", (base / "project" / "out.md").string(), false, project);
    EXPECT_EQ(status(out), "outsideProject");
    auto in = inst::read_file_state("codex", (base / "project" / "in.md").string(), false, project);
    EXPECT_EQ(status(in), "ready");
    EXPECT_EQ(in.content, "inside text");
    // "/work/proj-b" is not inside "/work/proj".
    fs::create_directories(base / "project-b");
    write_file(base / "project-b" / "AGENTS.md", "b");
    EXPECT_EQ(status(inst::read_file_state("codex", (base / "project-b" / "AGENTS.md").string(), false, project)),
        "outsideProject");
    // A folder that became a link after resolution fails the walk.
    fs::create_symlink(base / "project" / "docs", base / "linked");
    // The link here is a folder in the middle of the path. O_NOFOLLOW on the full path would miss
    // it, as that flag looks only at the last part; each part has to be checked.
    auto opened = inst::open_without_symlinks((base / "linked" / "real.md").string(), std::nullopt);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().status, InstructionFileStatus::Unreadable);
    EXPECT_EQ(opened.error().sentence, "The instruction file could not be opened or read.");
    // "/" is a valid absolute path with no file name left to open, so it is answered as a folder
    // and not as a bad path.
    auto root_only = inst::open_without_symlinks("/", std::nullopt);
    ASSERT_FALSE(root_only);
    EXPECT_EQ(root_only.error().status, InstructionFileStatus::NotRegularFile);
    // Joining paths does not tidy them, so the ".." reaches the function as written and is refused
    // there.
    auto dotted = inst::open_without_symlinks((base / ".." / "x").string(), std::nullopt);
    ASSERT_FALSE(dotted);
    EXPECT_EQ(dotted.error().sentence, "The instruction-file path is invalid.");
}

TEST_F(InstructionFilesTest, names_of_records)
{
    EXPECT_EQ(inst::InstructionFileState::make("claude", "/Users/a/.claude/CLAUDE.md", true).name, "Global CLAUDE.md");
    // A path ending in ".." gives no usable file name, so the codex default stands in. The "Global
    // " prefix is then added as for any other name.
    EXPECT_EQ(inst::InstructionFileState::make("codex", "/x/..", false).name, "AGENTS.md");
    EXPECT_EQ(inst::InstructionFileState::make("codex", "/x/..", true).name, "Global AGENTS.md");
    EXPECT_EQ(inst::InstructionFileState::make("codex", "/x/AGENTS.override.md", true).name, "Global AGENTS.override.md");
}

TEST_F(InstructionFilesTest, codex_precedence_in_a_folder)
{
    auto base = root();
    struct Case {
        // No value means that the file is not created, which is a different case from a file
        // holding only blanks.
        std::optional<std::string> override_text;
        std::optional<std::string> agents_text;
        std::string name;
        std::string status;
    };
    int index = 0;
    // A blank override gives way to AGENTS.md when that file exists, but is itself reported, as
    // empty, when it does not. With neither file, the missing record bears the name AGENTS.md.
    for (const auto& row : std::vector<Case> {
             { std::nullopt, "agents", "AGENTS.md", "ready" },
             { "  \n", "agents", "AGENTS.md", "ready" },
             { "  \n", std::nullopt, "AGENTS.override.md", "empty" },
             { "override", "agents", "AGENTS.override.md", "ready" },
             { std::nullopt, std::nullopt, "AGENTS.md", "missing" },
         }) {
        auto folder = base / std::to_string(index++);
        fs::create_directory(folder);
        if (row.override_text)
            write_file(folder / "AGENTS.override.md", *row.override_text);
        if (row.agents_text)
            write_file(folder / "AGENTS.md", *row.agents_text);
        auto state = inst::read_agents_pair(folder.string(), false, std::nullopt);
        // index has already moved on, so a failure message counts the rows from 1.
        EXPECT_EQ(state.name, row.name) << index;
        EXPECT_EQ(status(state), row.status) << index;
    }
    // An unreadable override wins without "AGENTS.md" being consulted.
    auto folder = base / "dir-override";
    // This makes a folder under the override's file name, so it is present but cannot be read as a
    // file.
    fs::create_directories(folder / "AGENTS.override.md");
    write_file(folder / "AGENTS.md", "agents");
    auto state = inst::read_agents_pair(folder.string(), false, std::nullopt);
    EXPECT_EQ(state.name, "AGENTS.override.md");
    EXPECT_EQ(status(state), "notRegularFile");
}

TEST_F(InstructionFilesTest, project_files_and_their_combined_limit)
{
    auto project = root() / "project";
    fs::create_directories(project / ".claude");
    // With both providers switched off the answer is an empty list, even though the path is
    // unusable.
    EXPECT_TRUE(inst::read_project_sync("", false, false)->empty());
    auto empty_path = inst::read_project_sync("", true, false);
    // An unusable folder is reported in a record for each provider switched on, not as a failure
    // of the call, so callers must look at the status of each record.
    ASSERT_EQ(empty_path->size(), 1u);
    EXPECT_EQ((*empty_path)[0].path, "AGENTS.md");
    EXPECT_EQ(status((*empty_path)[0]), "invalidPath");
    EXPECT_EQ((*empty_path)[0].error, "The selected project folder could not be opened safely.");
    auto absent = inst::read_project_sync((root() / "nowhere").string(), true, true);
    // The order is fixed: codex first, then claude.
    ASSERT_EQ(absent->size(), 2u);
    EXPECT_EQ(status((*absent)[0]), "invalidPath");
    EXPECT_EQ((*absent)[1].provider, "claude");
    // An overlong path is the exception: the call itself fails and there are no records to look
    // at.
    EXPECT_FALSE(inst::read_project_sync("/" + std::string(inst::instruction_limit + 1, 'p'), true, true));
    write_file(root() / "plain-file", "not a folder");
    EXPECT_EQ(status((*inst::read_project_sync((root() / "plain-file").string(), true, false))[0]), "invalidPath");

    // The fallback applies only to a missing CLAUDE.md.
    write_file(project / ".claude" / "CLAUDE.md", "nested");
    auto nested = inst::read_project_sync(project.string(), false, true);
    EXPECT_EQ((*nested)[0].path, (project / ".claude" / "CLAUDE.md").string());
    // The name is only the last part of the path, so a nested file looks like one at the top; the
    // path tells them apart.
    EXPECT_EQ((*nested)[0].name, "CLAUDE.md");
    write_file(project / "CLAUDE.md", "   ");
    // The nested file still has text at this point, but a blank CLAUDE.md is present and therefore
    // wins.
    EXPECT_EQ(status((*inst::read_project_sync(project.string(), false, true))[0]), "empty");

    // Two files of 16384 bytes make 32768, exactly 32 KiB, which is still accepted.
    write_file(project / "CLAUDE.md", std::string(16384, 'c'));
    write_file(project / "AGENTS.md", std::string(16384, 'a'));
    auto exact = inst::read_project_sync(project.string(), true, true);
    EXPECT_EQ(status((*exact)[0]), "ready");
    EXPECT_EQ(status((*exact)[1]), "ready");
    // One byte more brings the sum to 32769. Each file is far below the limit by itself, so only
    // the sum can cause the refusal.
    write_file(project / "AGENTS.md", std::string(16385, 'a'));
    auto over = inst::read_project_sync(project.string(), true, true);
    // Both records lose their content, including the one whose file did not change: no part of the
    // set is let through.
    for (const auto& record : *over) {
        EXPECT_EQ(status(record), "tooLarge");
        EXPECT_FALSE(record.content);
        EXPECT_EQ(record.error, "The selected project instruction files together exceed 32 KiB; no project content "
                                "was imported. Disable one file or reduce their size.");
    }
}

TEST_F(InstructionFilesTest, project_files_read_in_the_folder_answer_as_any_instruction_file)
{
    auto base = root();
    auto project = base / "project";
    fs::create_directories(project / "docs");
    fs::create_directories(base / "outside");
    write_file(base / "outside" / "secret.md", "outside text");
    write_file(project / "docs" / "real.md", "inside text");
    fs::create_symlink(project, base / "linked-project");
    struct Case {
        std::string what;
        // Creates AGENTS.md in the form the row describes. It runs again for each spelling of the
        // folder, so it must work from an empty place every time.
        std::function<void(const fs::path&)> make;
        std::string status;
    };
    for (const auto& row : std::vector<Case> {
             { "a plain file", [](const fs::path& file) { write_file(file, "text"); }, "ready" },
             { "a link inside the project", [&](const fs::path& file) { fs::create_symlink(project / "docs" / "real.md", file); }, "ready" },
             { "a link out of the project", [&](const fs::path& file) { fs::create_symlink(base / "outside" / "secret.md", file); }, "outsideProject" },
             { "a dangling link", [&](const fs::path& file) { fs::create_symlink(base / "gone.md", file); }, "missing" },
             { "a folder", [](const fs::path& file) { fs::create_directory(file); }, "notRegularFile" },
             { "a pipe", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "notRegularFile" },
             { "too large", [](const fs::path& file) { write_file(file, std::string(inst::instruction_limit + 1, 'a')); }, "tooLarge" },
             { "not UTF-8", [](const fs::path& file) { write_file(file, std::string("ok \xff", 4)); }, "invalidUtf8" },
         }) {
        // Named through a link, and with repeated "/", "." and ".." parts.
        for (const auto& given : { project, base / "linked-project", fs::path(base.string() + "//project/./"),
                 project / "docs" / ".." }) {
            // Built from the plain project path whichever spelling is being tried, so all four
            // spellings lead to the same file.
            auto file = project / "AGENTS.md";
            // The previous round may have left a folder, a pipe or a link here. For a link,
            // remove_all takes away the link and leaves its target, which later rounds still need.
            fs::remove_all(file);
            row.make(file);
            auto records = inst::read_project_sync(given.string(), true, false);
            ASSERT_TRUE(records && records->size() == 1u) << row.what;
            const auto& record = (*records)[0];
            EXPECT_EQ(status(record), row.status) << row.what << " in " << given;
            // What the general reader answers for the same file: the same revision.
            auto direct = inst::read_file_state("codex", file.string(), false, project.string());
            EXPECT_EQ(status(direct), row.status) << row.what;
            // The path is part of the revision, so equal revisions mean that both readers used the
            // same path, however the folder was spelled. For rows that fail, both sides are
            // without a value.
            EXPECT_EQ(record.revision, direct.revision) << row.what;
            EXPECT_EQ(record.content, direct.content) << row.what;
            // The path is that of AGENTS.md in the resolved folder, even where AGENTS.md is itself
            // a link to another file.
            EXPECT_EQ(record.path, (project / "AGENTS.md").string()) << row.what;
        }
    }
    // A change during the read shows in the status taken after it.
    write_file(project / "AGENTS.md", "before");
    // The same hook fires in the project reader, so that reader must compare the status before and
    // after as well.
    inst::set_read_hook([&] {
        ::usleep(5000);
        std::ofstream(project / "AGENTS.md", std::ios::app) << "x";
    });
    auto changed = inst::read_project_sync(project.string(), true, false);
    EXPECT_EQ((*changed)[0].error, "The instruction file changed while it was being read. Reload it before editing.");
}

// ---- Global files ------------------------------------------------------------------------

class GlobalFilesTest : public InstructionFilesTest {
protected:
    // Keeps the tests away from the real home of whoever runs them: HOME moves into the temporary
    // folder, and the two variables that could point elsewhere are removed. Tests that need these
    // variables set them afterwards.
    void SetUp() override
    {
        home = root() / "home";
        fs::create_directories(home / ".claude");
        fs::create_directories(home / ".codex");
        env.set("HOME", home.string());
        env.unset("CLAUDE_CONFIG_DIR");
        env.unset("CODEX_HOME");
    }
    // Folds the possible results of a command into one JSON value. An error becomes an object with
    // the single key "failure", a key made up here for the tests; JSON text is parsed, and a JSON
    // value is returned as it is. Looking up "failure" in a successful answer does not find the
    // sentence, so such comparisons fail.
    json call(std::string_view name, const json& arguments)
    {
        auto result = tavrin_test::run_command(name, arguments);
        if (!result)
            return json { { "failure", result.error() } };
        if (auto* text = std::get_if<tavrin_vazi_lib::JsonText>(&*result))
            return json::parse(text->text);
        return std::get<json>(*result);
    }
    // Sends back the provider, path and revision exactly as the record has them. To test an
    // outdated save, keep an old record; to test a current one, read again first.
    json save(const json& record, const std::string& content)
    {
        return call("instruction_files_save_global",
            { { "provider", record["provider"] }, { "path", record["path"] }, { "content", content },
                { "expectedRevision", record["revision"] } });
    }
    // Lists the temporary files that a save puts beside its target, recognised by their prefix.
    // After a save, whether it succeeded or not, the list should be empty.
    std::vector<std::string> leftovers(const fs::path& folder)
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            auto name = entry.path().filename().string();
            if (name.starts_with(".tavrin-instructions-"))
                names.push_back(name);
        }
        return names;
    }
    fs::path home;
};

TEST_F(GlobalFilesTest, discovery_lists_codex_then_claude_from_their_folders)
{
    write_file(home / ".claude" / "CLAUDE.md", "claude text");
    auto found = call("instruction_files_discover_globals", json::object());
    // Both providers are listed even though only the claude file exists; the other appears with
    // the status "missing".
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0]["provider"], "codex");
    EXPECT_EQ(found[0]["status"], "missing");
    EXPECT_EQ(found[0]["name"], "Global AGENTS.md");
    EXPECT_EQ(found[1]["status"], "ready");
    EXPECT_EQ(found[1]["content"], "claude text");
    EXPECT_EQ(found[1]["path"], (home / ".claude" / "CLAUDE.md").string());

    // An empty variable counts as unset; a relative one is taken from the working folder.
    env.set("CODEX_HOME", "");
    write_file(home / ".codex" / "AGENTS.md", "codex");
    EXPECT_EQ(inst::discover_globals_sync()[0].status, InstructionFileStatus::Ready);
    auto working = fs::current_path();
    // The working folder belongs to the whole process, so it is put back right after the one call
    // that needs it, before any check can fail and before the temporary folder is removed.
    fs::current_path(root());
    env.set("CLAUDE_CONFIG_DIR", "config");
    auto relative = inst::discover_globals_sync()[1];
    fs::current_path(working);
    EXPECT_EQ(relative.path, (root() / "config" / "CLAUDE.md").string());
    // With HOME gone as well there is no default folder to turn to. The overlong variable is
    // reported as such, and the record's path is just the file name.
    env.unset("HOME");
    env.set("CLAUDE_CONFIG_DIR", std::string(inst::instruction_limit + 1, 'c'));
    auto long_variable = inst::discover_globals_sync()[1];
    EXPECT_EQ(long_variable.error, "The configured instruction directory exceeds the path limit.");
    EXPECT_EQ(long_variable.path, "CLAUDE.md");
}

TEST_F(GlobalFilesTest, reload_checks_the_path_the_owner_and_the_links)
{
    auto file = home / ".claude" / "CLAUDE.md";
    write_file(file, "text");
    // The doubled slashes show that paths are compared after tidying and not as raw text.
    auto reloaded = call("instruction_files_read_global", { { "provider", "claude" }, { "path", home.string() + "//.claude//CLAUDE.md" } });
    EXPECT_EQ(reloaded["status"], "ready");
    EXPECT_EQ(call("instruction_files_read_global", { { "provider", "gemini" }, { "path", file.string() } })["failure"],
        "Unknown global instruction-file provider.");
    EXPECT_EQ(call("instruction_files_read_global", { { "provider", "claude" }, { "path", "CLAUDE.md" } })["failure"],
        "The selected global instruction-file path is invalid.");
    EXPECT_EQ(call("instruction_files_read_global", { { "provider", "claude" }, { "path", (home / "x.md").string() } })["failure"],
        "Only a configured provider's known global instruction file can be reloaded.");
    // This is the right path for codex, but there is no file there, so it gets a different refusal
    // from an unknown path.
    EXPECT_EQ(call("instruction_files_read_global", { { "provider", "codex" }, { "path", (home / ".codex/AGENTS.md").string() } })["failure"],
        "The selected global instruction file could not be reloaded safely.");
    // The file now has two names. A save swaps in a new file under one name, which would leave the
    // other with the old text, so the reload that comes before editing refuses; discovery, which
    // only reads, does not.
    fs::create_hard_link(file, home / "second-link.md");
    EXPECT_EQ(inst::discover_globals_sync()[1].status, InstructionFileStatus::Ready);
    EXPECT_EQ(call("instruction_files_read_global", { { "provider", "claude" }, { "path", file.string() } })["failure"],
        "Only instruction files owned by this user with a single file binding can be edited safely.");
}

TEST_F(GlobalFilesTest, save_replaces_the_file_and_keeps_its_mode_owner_and_acl)
{
    auto file = home / ".claude" / "CLAUDE.md";
    write_file(file, "first");
    ::chmod(file.c_str(), 0640);
    // An entry for a named user is something the mode bits cannot express, so copying the mode
    // alone would lose it. Its read right adds nothing to the group's, so the mode still shows as
    // 0640.
    ASSERT_EQ(tavrin_test::run_program("/usr/bin/setfacl", { "-m", "u:nobody:r", file.string() }, {}).exit_status, 0);
    auto before_acl = tavrin_test::run_program("/usr/bin/getfacl", { "-c", file.string() }, {}).standard_output;
    struct stat before {};
    ::stat(file.c_str(), &before);
    // Taken after the mode and the access list are set, so that the revision describes the file as
    // it is about to be saved.
    auto record = call("instruction_files_discover_globals", json::object())[1];
    auto saved = save(record, "first");
    ASSERT_FALSE(saved.contains("failure")) << saved;
    EXPECT_EQ(saved["status"], "ready");
    // The text saved is the text already there, yet the revision changes, because it covers the
    // file's identity and not only its content.
    EXPECT_NE(saved["revision"], record["revision"]);
    struct stat after {};
    ::stat(file.c_str(), &after);
    // A new inode shows that the file was replaced and not written in place, which is why mode,
    // owner and access list have to be carried over.
    EXPECT_NE(after.st_ino, before.st_ino);
    // The mask drops the file-type bits, which st_mode holds along with the permissions.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(tavrin_test::run_program("/usr/bin/getfacl", { "-c", file.string() }, {}).standard_output, before_acl);
    // Guards the comparison above: without the entry, two plain listings could match and prove
    // nothing.
    EXPECT_NE(before_acl.find("user:nobody:r--"), std::string::npos);
    EXPECT_TRUE(leftovers(home / ".claude").empty());

    // The old revision is stale now; so is one taken before an outside touch.
    EXPECT_EQ(save(record, "again")["failure"], "GLOBAL_INSTRUCTION_CONFLICT: The original instruction file or selected "
                                                "source changed. Reload it before saving; your draft has not been written.");
    ::usleep(20000);
    ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0);
    // Only the times were moved to now; the bytes are the same. The revision from the last save is
    // refused all the same.
    EXPECT_TRUE(save(saved, "touched").contains("failure"));
    EXPECT_EQ(read_file(file), "first");
}

TEST_F(GlobalFilesTest, save_refusals)
{
    auto file = home / ".claude" / "CLAUDE.md";
    write_file(file, "text");
    auto record = inst::discover_globals_sync()[1].to_json();
    auto revision = record["revision"].get<std::string>();
    // Passes its arguments on unchanged, so that each case can spoil one of them and keep the
    // others valid.
    auto answer = [&](std::string provider, std::string path, std::string content, std::string expected) {
        return call("instruction_files_save_global",
            { { "provider", provider }, { "path", path }, { "content", content }, { "expectedRevision", expected } })["failure"];
    };
    const std::string conflict = "GLOBAL_INSTRUCTION_CONFLICT: The original instruction file or selected source changed. "
                                 "Reload it before saving; your draft has not been written.";
    EXPECT_EQ(answer("x", file.string(), "a", revision), "Unknown global instruction-file provider.");
    EXPECT_EQ(answer("claude", file.string(), std::string(inst::instruction_limit + 1, 'a'), revision),
        "Global instruction files must be 32 KiB or smaller; the original file was not changed.");
    // One digit short, 63 instead of 64; the next case has the right length but starts with "g",
    // which is not hexadecimal. Both are answered as a conflict and not as a malformed request.
    EXPECT_EQ(answer("claude", file.string(), "a", revision.substr(1)), conflict);
    EXPECT_EQ(answer("claude", file.string(), "a", "g" + revision.substr(1)), conflict);
    EXPECT_EQ(answer("claude", "relative", "a", revision), "The selected global instruction-file path is invalid.");
    EXPECT_EQ(answer("claude", (home / "other.md").string(), "a", revision),
        "Only the selected provider's discovered global instruction file can be edited.");
    ::chmod(file.c_str(), 0444);
    // The revision is read again after the mode change, so a conflict cannot hide the refusal
    // being tested. Replacing a file needs write permission on its folder and not on the file, so
    // the read-only mode has to be checked explicitly.
    EXPECT_EQ(answer("claude", file.string(), "a", inst::discover_globals_sync()[1].revision.value()),
        "The original global instruction file is read-only; its permissions were not changed.");
    ::chmod(file.c_str(), 0600);
    fs::create_hard_link(file, home / "hard.md");
    EXPECT_EQ(answer("claude", file.string(), "a", inst::discover_globals_sync()[1].revision.value()),
        "Only instruction files owned by this user with a single file binding can be edited safely.");
    // The link count has to be back to one before the saves below can get past that check.
    fs::remove(home / "hard.md");
    // Exactly the limit is accepted; a missing file is never created.
    auto fresh = inst::discover_globals_sync()[1].to_json();
    EXPECT_EQ(save(fresh, std::string(inst::instruction_limit, 'z'))["status"], "ready");
    fs::remove(file);
    // The file is gone, so no revision can match it; the answer is a conflict, not a new file.
    EXPECT_EQ(answer("claude", file.string(), "a", revision), conflict);
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(GlobalFilesTest, each_failing_step_leaves_the_target_and_no_temporary_file)
{
    using Step = inst::SaveStep;
    auto file = home / ".claude" / "CLAUDE.md";
    write_file(file, "original");
    // Fails the save once at each listed step, from opening the target to the final rename, with
    // the target expected to come through untouched every time.
    for (auto step : { Step::OpenTarget, Step::CreateTemporary, Step::ChangeOwner, Step::ChangeMode, Step::CopyAcl,
             Step::Write, Step::ChangeModeAgain, Step::Flush, Step::Recheck, Step::OpenFolderAgain, Step::ReadTargetAgain,
             Step::StatTemporaryName, Step::Rename }) {
        // The hook returns the error number a step should fail with, and 0 lets it go ahead. The
        // step is captured by value, so the hook does not depend on the loop variable.
        inst::set_save_fault([step](Step now) { return now == step ? EIO : 0; });
        auto record = inst::discover_globals_sync()[1].to_json();
        auto answer = save(record, "draft");
        EXPECT_TRUE(answer.contains("failure")) << static_cast<int>(step);
        EXPECT_EQ(read_file(file), "original") << static_cast<int>(step);
        // Equal revisions say more than equal bytes: the file was not replaced by an identical
        // copy along the way.
        EXPECT_EQ(inst::discover_globals_sync()[1].revision, record["revision"].get<std::string>()) << static_cast<int>(step);
        EXPECT_TRUE(leftovers(home / ".claude").empty()) << static_cast<int>(step);
    }
}

TEST_F(GlobalFilesTest, an_outside_edit_just_before_the_swap_is_put_back)
{
    auto file = home / ".claude" / "CLAUDE.md";
    write_file(file, "original");
    auto record = inst::discover_globals_sync()[1].to_json();
    // Uses the fault hook for its timing: at the rename step it edits the file and returns 0, so
    // the swap still goes ahead. The edit comes too late for the earlier rechecks, and only a look
    // at what was swapped out can find it.
    inst::set_save_fault([&](inst::SaveStep step) {
        if (step == inst::SaveStep::Rename)
            std::ofstream(file, std::ios::app) << " and an outside edit";
        return 0;
    });
    auto answer = save(record, "draft");
    EXPECT_EQ(answer["failure"], "GLOBAL_INSTRUCTION_CONFLICT: The original instruction file or selected source changed. "
                                 "Reload it before saving; your draft has not been written.");
    // The outside text is back under the file's name and the draft is not, which matches the
    // promise in the conflict message.
    EXPECT_EQ(read_file(file), "original and an outside edit");
    EXPECT_TRUE(leftovers(home / ".claude").empty());
}

TEST_F(GlobalFilesTest, codex_override_is_remembered_only_after_its_reload)
{
    auto override_file = home / ".codex" / "AGENTS.override.md";
    auto agents_file = home / ".codex" / "AGENTS.md";
    // A blank override does not take effect, so discovery picks AGENTS.md.
    write_file(override_file, "   ");
    write_file(agents_file, "agents");
    auto found = call("instruction_files_discover_globals", json::object())[0];
    EXPECT_EQ(found["path"], agents_file.string());
    // The revision is current, so the refusal that follows is about which file is selected and not
    // about an outdated read.
    auto override_revision = inst::read_instruction_file(override_file.string(), std::nullopt)->revision;
    json override_record { { "provider", "codex" }, { "path", override_file.string() }, { "revision", override_revision } };
    EXPECT_TRUE(save(override_record, "override text")["failure"].get<std::string>().starts_with("GLOBAL_INSTRUCTION_CONFLICT"));
    // Reloading the override by its path is what makes it acceptable to the save below. The choice
    // is kept between the two calls, so their order matters.
    auto reloaded = call("instruction_files_read_global", { { "provider", "codex" }, { "path", override_file.string() } });
    EXPECT_EQ(reloaded["status"], "empty");
    auto saved = save(reloaded, "override text");
    EXPECT_EQ(saved["status"], "ready") << saved;
    // Non-blank now: it is in effect, so "AGENTS.md" is no longer the file to save.
    auto agents_revision = inst::read_instruction_file(agents_file.string(), std::nullopt)->revision;
    json agents_record { { "provider", "codex" }, { "path", agents_file.string() }, { "revision", agents_revision } };
    EXPECT_TRUE(save(agents_record, "x")["failure"].get<std::string>().starts_with("GLOBAL_INSTRUCTION_CONFLICT"));
}

TEST_F(GlobalFilesTest, project_command_reads_the_folder)
{
    auto project = root() / "project";
    fs::create_directories(project);
    write_file(project / "CLAUDE.md", "project rules");
    auto records = call("instruction_files_read_project", { { "projectPath", project.string() }, { "agentsEnabled", true }, { "claudeEnabled", true } });
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["provider"], "codex");
    // The absent AGENTS.md still gets its record, so the claude record is at index 1 whether or
    // not the codex file exists.
    EXPECT_EQ(records[0]["status"], "missing");
    EXPECT_EQ(records[1]["content"], "project rules");
    EXPECT_EQ(records[1]["name"], "CLAUDE.md");
    // At the command level the overlong path arrives as a failure sentence instead of a list of
    // records.
    EXPECT_EQ(call("instruction_files_read_project", { { "projectPath", "/" + std::string(inst::instruction_limit + 1, 'p') }, { "agentsEnabled", true }, { "claudeEnabled", false } })["failure"],
        "The project-folder path exceeds the path limit.");
}

}
