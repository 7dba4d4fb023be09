/*
 * Checks how a publisher skill package is recognised by its receipt, compared with a catalogue
 * entry, written, read back and copied into the runtime folders. A Fixture derives its entry from
 * files held in memory, and install() puts those files and a receipt on disk; the tests then
 * disturb the disk, the receipt or the text and compare exact answers. Most tests pass the
 * catalogue in as an argument. The scan and runtime tests use the process's own catalogue instead,
 * so use_catalog_of() has to run there before anything reads it.
 */
#include "official_skills/publisher_packages.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "skills/skill_fixture.hpp"
#include "skills/skill_runtime.hpp"
#include "skills/skill_scan.hpp"
#include "support/test_support.hpp"

namespace tavrin_vazi_lib::official_skills {
namespace {

namespace fs = std::filesystem;
using tavrin_test::SkillsFolder;

// These texts are compared in full with the library's errors, so rewording a message there means
// changing it here as well.
const char* const changed = "This publisher skill has changed on disk. Install an original copy before using it.";
const char* const added = "This file was added to a publisher skill package. Install an original copy before using it.";
const char* const invalid_receipt = "This publisher skill's installation receipt is invalid. Install an original copy before using it.";
const char* const read_only = "Publisher skills are read-only. Create a custom skill to edit your own instructions.";

/// A catalogue entry of the test's own whose bytes are the fixture's files.
struct Fixture {
    // Declared before `package`, whose initialiser calls folder.root(): members are initialised in
    // the order of their declaration.
    SkillsFolder folder;
    // Runs parallel to entry.files: install() pairs the two by index, so a test that adds a file
    // has to append to both.
    std::vector<std::pair<std::string, std::string>> contents = {
        { "SKILL.md", "# Sample\n\nSee [guide](docs/guide.md).\n" },
        { "docs/guide.md", "Guide.\n" },
        { "scripts/run.py", "print('hi')\n" },
    };
    OfficialSkillCatalogEntry entry;
    // Just a path at first; the folder exists once install() has run.
    fs::path package = folder.root() / "sample";

    Fixture()
    {
        entry.id = "anthropic-sample";
        entry.publisher = "anthropic";
        entry.title = "Sample";
        entry.repository = "anthropics/skills";
        entry.path = "skills/sample";
        entry.revision = std::string(40, 'c');
        entry.license = "Apache-2.0";
        // Hash and size are computed from the text, so entry and contents agree from the start:
        // "Guide.\n" is listed with 7 bytes. Of the three files, the script alone is marked
        // executable.
        for (const auto& [path, text] : contents)
            entry.files.push_back({ path, sha256_hex(text), text.size(), path == "scripts/run.py" });
    }

    /// The package as an installation leaves it: the listed files and the receipt.
    void install(const Receipt* receipt = nullptr)
    {
        // A failed ASSERT in here returns from install() alone, before the receipt is written; the
        // calling test carries on.
        fs::create_directories(package);
        for (std::size_t i = 0; i < contents.size(); ++i)
            ASSERT_TRUE(write_package_file(package, entry.files[i], contents[i].second));
        // Without an argument the receipt is the one that matches the entry. A test passes its own
        // to put a deviating receipt beside files that are intact.
        auto text = receipt_text(receipt ? *receipt : receipt_for(entry));
        folder.write("sample/.tavrin-official-skill.json", text);
    }

    std::vector<OfficialSkillCatalogEntry> catalog() const { return { entry }; }
    bool modified() const { return package_modified(package, entry); }
};

TEST(PublisherPackages, a_package_as_installed_is_recognised_and_unmodified)
{
    Fixture f;
    f.install();
    // The path asked about lies one folder below the package, while the folder found is the
    // package itself: the search climbs from the file towards the skills folder.
    auto found = find_publisher_package(f.folder.root(), f.package / "docs/guide.md", f.catalog());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->folder, f.package);
    EXPECT_EQ(found->entry.id, "anthropic-sample");
    // The receipt lies inside the package but is not in the entry's list, so this also shows that
    // it does not count as an added file.
    EXPECT_FALSE(f.modified());
    EXPECT_TRUE(check_publisher_document(f.folder.root(), f.package / "docs/guide.md", "Guide.\n", f.catalog()));
    // This check takes no catalogue: a receipt above the file is enough to refuse an edit, as the
    // tests with broken receipts show.
    EXPECT_EQ(ensure_not_publisher_skill(f.folder.root(), f.package / "SKILL.md").error(), read_only);
    // Modes as written: listed files 0600, the executable one 0700.
    struct ::stat status {};
    ::stat((f.package / "scripts/run.py").c_str(), &status);
    EXPECT_EQ(status.st_mode & 0777, 0700u & ~0u);
    ::stat((f.package / "SKILL.md").c_str(), &status);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // The receipt is compact JSON, keys in order.
    EXPECT_EQ(SkillsFolder::read(f.package / ".tavrin-official-skill.json").rfind(R"({"schema":1,"catalogId":"anthropic-sample","publisher":)", 0), 0u);
}

TEST(PublisherPackages, what_counts_as_a_change)
{
    // One disturbance of a freshly installed package and the verdict expected. The lambdas capture
    // nothing, which lets them convert to plain function pointers.
    struct Case {
        const char* name;
        void (*change)(Fixture&);
        bool modified;
    };
    // The first two cases are leftovers that the system and Python create by themselves, and they
    // are tolerated; the __pycache__ exception ends as soon as the folder holds something other
    // than .pyc files. Of the three edits to the guide, "Guide." has 6 bytes and "Guide.\n\n" has
    // 8 against the 7 listed, but "Guidf.\n" keeps the length, so a size check cannot tell it. The
    // pipe must be refused without a plain open for reading, which would wait for a writer and
    // hang the test.
    const Case cases[] = {
        { ".DS_Store anywhere", [](Fixture& f) { f.folder.write("sample/docs/.DS_Store", "x"); }, false },
        { "__pycache__ of .pyc", [](Fixture& f) { f.folder.write("sample/scripts/__pycache__/run.cpython-311.pyc", "x"); }, false },
        { "another file", [](Fixture& f) { f.folder.write("sample/extra.md", "x"); }, true },
        { "an empty folder", [](Fixture& f) { fs::create_directory(f.package / "empty"); }, true },
        { "__pycache__ with another file", [](Fixture& f) { f.folder.write("sample/__pycache__/x.txt", "x"); }, true },
        { "__pycache__ with a folder", [](Fixture& f) { fs::create_directories(f.package / "__pycache__/sub"); }, true },
        { "a link to a listed file", [](Fixture& f) { fs::create_symlink(f.package / "SKILL.md", f.package / "alias.md"); }, true },
        { "a pipe", [](Fixture& f) { ::mkfifo((f.package / "pipe").c_str(), 0600); }, true },
        { "a missing file", [](Fixture& f) { fs::remove(f.package / "docs/guide.md"); }, true },
        { "one byte shorter", [](Fixture& f) { f.folder.write("sample/docs/guide.md", "Guide."); }, true },
        { "one byte longer", [](Fixture& f) { f.folder.write("sample/docs/guide.md", "Guide.\n\n"); }, true },
        { "one byte changed", [](Fixture& f) { f.folder.write("sample/docs/guide.md", "Guidf.\n"); }, true },
        { "a listed folder replaced by a link", [](Fixture& f) {
             // The listed files still resolve to their original bytes through the link, so the
             // link itself has to be what gives the change away.
             fs::rename(f.package / "docs", f.folder.outside() / "docs");
             fs::create_directory_symlink(f.folder.outside() / "docs", f.package / "docs");
         }, true },
    };
    for (const auto& c : cases) {
        // Each case starts from a new folder, so one disturbance cannot hide the effect of the
        // next.
        Fixture f;
        f.install();
        c.change(f);
        EXPECT_EQ(f.modified(), c.modified) << c.name;
    }
}

TEST(PublisherPackages, receipts_that_are_not_recognised)
{
    struct Case {
        const char* name;
        void (*change)(Fixture&, Receipt&);
    };
    const Case cases[] = {
        { "schema 2", [](Fixture&, Receipt& r) { r.schema = 2; } },
        { "a file twice", [](Fixture&, Receipt& r) { r.files.push_back(r.files.front()); } },
        { "executable flipped", [](Fixture&, Receipt& r) { r.files[0].executable = true; } },
        { "another revision", [](Fixture&, Receipt& r) { r.revision = std::string(40, 'd'); } },
    };
    for (const auto& c : cases) {
        Fixture f;
        // Starts from the matching receipt, so each case differs from a recognised one in a single
        // respect.
        auto receipt = receipt_for(f.entry);
        c.change(f, receipt);
        f.install(&receipt);
        // The three answers differ on purpose. An unrecognised receipt yields no package, yet
        // checking a document reports the receipt as invalid and editing stays refused: damaging a
        // receipt does not turn a publisher skill into an ordinary one.
        EXPECT_FALSE(find_publisher_package(f.folder.root(), f.package / "SKILL.md", f.catalog())) << c.name;
        EXPECT_EQ(check_publisher_document(f.folder.root(), f.package / "docs/guide.md", "Guide.\n", f.catalog()).error(), invalid_receipt) << c.name;
        EXPECT_EQ(ensure_not_publisher_skill(f.folder.root(), f.package / "SKILL.md").error(), read_only) << c.name;
    }
    // An extra key, a receipt beyond its limit, and a receipt that is a link.
    const std::string valid = receipt_text(receipt_for(Fixture().entry));
    // Both texts drop the closing brace and put it back after an addition. The second stays valid
    // JSON, as the padding is spaces, but is longer than the limit by the length of the valid
    // receipt: size - 1 + limit + 1.
    const std::string texts[] = {
        valid.substr(0, valid.size() - 1) + R"(,"extra":1})",
        valid.substr(0, valid.size() - 1) + std::string(receipt_byte_limit, ' ') + "}",
    };
    for (const auto& text : texts) {
        Fixture f;
        f.install();
        // Replaces the good receipt that install() wrote; the listed files stay as they were, so
        // the receipt alone decides.
        f.folder.write("sample/.tavrin-official-skill.json", text);
        EXPECT_FALSE(find_publisher_package(f.folder.root(), f.package / "SKILL.md", f.catalog()));
    }
    Fixture linked;
    linked.install();
    // The receipt's bytes are still reachable and correct through the link, so it is refused for
    // being a link and not for its content.
    fs::rename(linked.package / ".tavrin-official-skill.json", linked.folder.outside() / "receipt.json");
    fs::create_symlink(linked.folder.outside() / "receipt.json", linked.package / ".tavrin-official-skill.json");
    EXPECT_FALSE(find_publisher_package(linked.folder.root(), linked.package / "SKILL.md", linked.catalog()));
}

TEST(PublisherPackages, a_valid_receipt_further_up_is_found_past_an_unrecognised_one)
{
    Fixture f;
    f.install();
    // Lies nearer to the guide than the package's own receipt, so the climb from docs/ meets it
    // first and has to go on to sample/.
    f.folder.write("sample/docs/.tavrin-official-skill.json", "{not json");
    auto found = find_publisher_package(f.folder.root(), f.package / "docs/guide.md", f.catalog());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->folder, f.package);
    // A receipt in the skills folder itself makes every skill read-only.
    SkillsFolder other;
    // The file and the receipt are side by side in the skills folder, with no package folder
    // between them. The receipt is an empty object, so its mere presence decides, not what it
    // says.
    auto loose = other.write("loose.md", "# Loose\n");
    other.write(".tavrin-official-skill.json", "{}");
    EXPECT_EQ(ensure_not_publisher_skill(other.root(), loose).error(), read_only);
}

TEST(PublisherPackages, documents_are_checked_against_the_entry)
{
    Fixture f;
    f.install();
    // Present on disk but missing from the entry, which gets a message of its own rather than the
    // general one for a change.
    f.folder.write("sample/docs/new.md", "New.\n");
    EXPECT_EQ(check_publisher_document(f.folder.root(), f.package / "docs/new.md", "New.\n", f.catalog()).error(), added);
    // Removed again, since an extra file makes the whole package count as modified and would give
    // the next check another ground for the same error.
    fs::remove(f.package / "docs/new.md");
    // The disk is intact here; the text handed in is what differs. The caller's text is therefore
    // compared with the entry too, not just the files.
    EXPECT_EQ(check_publisher_document(f.folder.root(), f.package / "docs/guide.md", "Guidf.\n", f.catalog()).error(), changed);
    // Now the guide's text and file are both right and another file differs: one changed file is
    // enough to refuse each document of the package.
    f.folder.write("sample/scripts/run.py", "print('changed')\n");
    EXPECT_EQ(check_publisher_document(f.folder.root(), f.package / "docs/guide.md", "Guide.\n", f.catalog()).error(), changed);
    // An ordinary skill passes.
    auto loose = f.folder.write("loose.md", "# Loose\n");
    // No receipt lies above this file, so the changed package next to it has no effect.
    EXPECT_TRUE(check_publisher_document(f.folder.root(), loose, "# Loose\n", f.catalog()));
}

TEST(PublisherPackages, files_are_written_new_below_their_root_and_read_back_checked)
{
    SkillsFolder folder;
    // The root exists beforehand; the folders a/b below it are left for write_package_file() to
    // create.
    auto root = folder.root() / "stage";
    fs::create_directory(root);
    PackageFile file { "a/b/c.md", sha256_hex("abc"), 3, false };
    ASSERT_TRUE(write_package_file(root, file, "abc"));
    struct ::stat status {};
    ::stat((root / "a/b").c_str(), &status);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    // The second write must fail and leave the first content alone, so an existing file is not
    // overwritten. Just the start of the message is compared, because the rest depends on the
    // system's reason.
    auto again = write_package_file(root, file, "xyz");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().rfind("Could not save a/b/c.md: ", 0), 0u);
    EXPECT_EQ(SkillsFolder::read(root / "a/b/c.md"), "abc");
    // The last path looks as if it stays inside but climbs out: a, back to the root, then one
    // level above it.
    for (const char* unsafe : { "../x", "/etc/x", "a/../../x" }) {
        // Hash and size are right for "x", which leaves the path as the one reason to refuse.
        auto refused = write_package_file(root, { unsafe, sha256_hex("x"), 1, false }, "x");
        ASSERT_FALSE(refused) << unsafe;
        EXPECT_EQ(refused.error(), std::string("Unsafe official package path: ") + unsafe);
    }
    // A folder on the way replaced by a link is not followed.
    fs::create_directory(folder.outside() / "elsewhere");
    // The link lies inside the root while its target does not, so comparing path texts would let
    // linked/x.md through. The check below on the target folder shows that nothing was written
    // before the refusal.
    fs::create_directory_symlink(folder.outside() / "elsewhere", root / "linked");
    EXPECT_FALSE(write_package_file(root, { "linked/x.md", sha256_hex("x"), 1, false }, "x"));
    EXPECT_FALSE(fs::exists(folder.outside() / "elsewhere/x.md"));

    // The last argument is a byte limit that includes its own value: 3 admits the three bytes of
    // "abc", 2 does not.
    EXPECT_EQ(read_package_file(root, root / "a/b/c.md", 3).value(), "abc");
    EXPECT_EQ(read_package_file(root, root / "a/b/c.md", 2).error(), "Official skill file exceeds its size limit: " + (root / "a/b/c.md").string());
    // No file was created at this path, and the error still speaks of the escape: the place is
    // judged before the file is looked for.
    EXPECT_EQ(read_package_file(root, folder.outside() / "x", 3).error(), "Official skill path escapes its package.");
    // The error names the link met on the way, not the file asked for.
    EXPECT_EQ(read_package_file(root, root / "linked/x.md", 3).error(),
        "Official skill path contains a symbolic link or reparse point: " + (root / "linked").string());

    EXPECT_TRUE(verify_download(file, "abc"));
    // "abd" has the listed length and fails by its hash, "abcd" is one byte too long; both give
    // the same message, which names the file.
    EXPECT_EQ(verify_download(file, "abd").error(), "Publisher download integrity check failed for a/b/c.md.");
    EXPECT_EQ(verify_download(file, "abcd").error(), "Publisher download integrity check failed for a/b/c.md.");
}

}
}

namespace tavrin_vazi_lib::official_skills {
namespace {

/// Makes the process's catalogue (read once per process) one of the fixture's entry.
void use_catalog_of(Fixture& f, const OfficialSkillCatalogEntry& entry)
{
    // The ordered variant keeps keys in the order they were inserted, where plain json would sort
    // them.
    nlohmann::ordered_json record = catalog_entry_json(entry);
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const auto& file : entry.files)
        files.push_back(package_file_json(file));
    record["files"] = files;
    // Kept outside the skills folder so that a scan does not come across it.
    auto source = f.folder.outside() / "catalog.json";
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before the environment variables point to it.
    std::ofstream(source) << nlohmann::ordered_json { { "catalog", nlohmann::ordered_json::array({ record }) }, { "recognized", nlohmann::ordered_json::array() } }.dump();
    ::setenv("TAVRIN_TEST_AUTOMATION", "1", 1);
    ::setenv("TAVRIN_TEST_OFFICIAL_SKILLS", source.c_str(), 1);
}

// Runs in a process of its own: the catalogue is read once per process, here from a file of
// the test's own.
TEST(PublisherPackageScan, a_scanned_package_carries_its_source_and_its_changes)
{
    if (!tavrin_test::in_own_process())
        return;
    Fixture f;
    // A copy gains a description and notes for the catalogue, while install() builds the receipt
    // from f.entry, which has neither. The package is recognised all the same, so the two need not
    // agree on these fields.
    auto entry = f.entry;
    entry.title = "Sample";
    entry.description = "A sample.";
    entry.notes = "Notes.";
    // Has to come before reviewed_catalog(): whatever the first read finds stays for the rest of
    // the process.
    use_catalog_of(f, entry);
    ASSERT_TRUE(reviewed_catalog()) << reviewed_catalog().error();
    f.install();

    // front() is enough, as the folder holds a single skill.
    auto scan = [&] {
        auto skills = skills::scan_local_skills(f.folder.root());
        EXPECT_TRUE(skills);
        return skills->front();
    };
    auto installed = scan();
    ASSERT_TRUE(installed.source);
    EXPECT_EQ(installed.source->catalog_id, "anthropic-sample");
    EXPECT_EQ(installed.source->url, "https://github.com/anthropics/skills/tree/" + std::string(40, 'c') + "/skills/sample");
    EXPECT_FALSE(installed.source->modified);
    // Compared as text, which fixes the order of the keys along with their values.
    EXPECT_EQ(skills::to_json(installed)["source"].dump(),
        R"({"catalogId":"anthropic-sample","publisher":"anthropic","repository":"anthropics/skills","url":"https://github.com/anthropics/skills/tree/)"
            + std::string(40, 'c') + R"(/skills/sample","revision":")" + std::string(40, 'c') + R"(","license":"Apache-2.0","modified":false})");

    // SKILL.md stays untouched. An edit to a script alone must set the flag and also change the
    // fingerprint, so the latter cannot rest on SKILL.md alone.
    f.folder.write("sample/scripts/run.py", "print('changed')\n");
    auto changed = scan();
    ASSERT_TRUE(changed.source);
    EXPECT_TRUE(changed.source->modified);
    EXPECT_NE(changed.content_fingerprint, installed.content_fingerprint);
}

// Runs in a process of its own, as the test above.
TEST(PublisherPackageRuntime, both_runtime_copies_hold_the_verified_package_and_a_changed_one_is_left_out)
{
    if (!tavrin_test::in_own_process())
        return;
    Fixture f;
    // Added to both lists before the catalogue and the receipt are made from them, so all agree on
    // four files. The text is 14 bytes long, newline included.
    f.contents.emplace_back("nested/SKILL.md", "Nested entry.\n");
    f.entry.files.push_back({ "nested/SKILL.md", sha256_hex("Nested entry.\n"), 14, false });
    use_catalog_of(f, f.entry);
    ASSERT_TRUE(reviewed_catalog()) << reviewed_catalog().error();
    f.install();
    auto runtime = f.folder.outside() / "app-data" / "skill-runtime";
    std::vector<skills::SkillBridgeConfig> list { { (f.package / "SKILL.md").string(), "sample", true } };
    auto built = skills::build_skill_runtime(runtime, f.folder.root(), list);
    ASSERT_TRUE(built) << built.error();
    // One build leaves the package in two places, and both must pass the same checks.
    for (const auto& copy : { runtime / "sample", runtime / "skills" / "sample" }) {
        SCOPED_TRACE(copy);
        EXPECT_EQ(SkillsFolder::read(copy / "docs/guide.md"), "Guide.\n");
        EXPECT_EQ(SkillsFolder::read(copy / "scripts/run.py"), "print('hi')\n");
        EXPECT_EQ(SkillsFolder::read(copy / "nested/SKILL.md"), "Nested entry.\n");
        // The top SKILL.md is the one listed file that differs from its original: the fixture's
        // text starts with "# Sample" and the copy gains front matter with the skill's name. The
        // nested SKILL.md above is copied as it is.
        EXPECT_TRUE(SkillsFolder::read(copy / "SKILL.md").starts_with("---\nname: \"sample\"\n"));
        EXPECT_FALSE(fs::exists(copy / receipt_file_name));
        struct ::stat status {};
        ::stat((copy / "scripts/run.py").c_str(), &status);
        EXPECT_EQ(status.st_mode & 0777, 0700u);
    }

    // The mirror itself refuses a changed package; the second copy checks every file again.
    auto mirror = f.folder.outside() / "mirror";
    // The folder has to exist before canonical(), which fails on a missing path. Resolving matters
    // because a temporary folder's own path can contain a link.
    fs::create_directories(mirror);
    auto canonical_mirror = fs::canonical(mirror);
    f.folder.write("sample/docs/guide.md", "Changed.\n");
    auto refused = mirror_publisher_package(f.folder.root(), f.package / "SKILL.md", canonical_mirror);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "This publisher skill has changed on disk. Reinstall its original package before using it.");
    auto source = fs::canonical(runtime / "sample");
    // "Guide!\n" is 7 bytes like the original, so the hash has to catch it. The edit is made in
    // the runtime copy that serves as the source here, which shows that the second copy does not
    // rely on the first one's check.
    std::ofstream(source / "docs/guide.md", std::ios::trunc) << "Guide!\n";
    auto copied = copy_verified_publisher_package(f.folder.root(), f.package / "SKILL.md", source, canonical_mirror);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), "Publisher download integrity check failed for docs/guide.md.");
    // False without an error means that this is not a publisher package and there was nothing to
    // mirror; an error would not compare equal to false.
    EXPECT_EQ(mirror_publisher_package(f.folder.root(), f.folder.write("loose.md", "x"), canonical_mirror), false);

    // A changed package fails its own analysis: the sync leaves it out.
    built = skills::build_skill_runtime(runtime, f.folder.root(), list);
    // Leaving a package out is not a failure of the build. The folder checked next existed after
    // the first build, so the sync also has to remove an outdated copy.
    ASSERT_TRUE(built) << built.error();
    EXPECT_FALSE(fs::exists(runtime / "sample"));
}

}
}
