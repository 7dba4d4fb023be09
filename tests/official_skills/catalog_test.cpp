/*
 * Checks the skill catalogue at three stages: reading JSON into entries, validating one entry, and
 * building whole catalogues. The validation test starts from one acceptable entry and alters it
 * per case, so a refusal can be traced to that alteration. The reading test works on JSON text and
 * checks structure alone. The last test pins the contents and order of the shipped catalogue and
 * of the longer recognised one, so a deliberate change to that data has to be made here as well.
 */
#include "official_skills/catalog.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tavrin_vazi_lib::official_skills {
namespace {

// Sixty-four lower-case hex digits, the form validation accepts for a SHA-256. The upper-case and
// 63-digit cases below are refused.
const std::string digest(64, 'a');

// Builds the baseline that validation accepts. Requirements stay unset, and the second file sits
// in a folder so that the collision cases have a `docs` directory to clash with.
OfficialSkillCatalogEntry valid_entry()
{
    OfficialSkillCatalogEntry entry;
    entry.id = "anthropic-sample";
    entry.publisher = "anthropic";
    entry.title = "Sample";
    entry.description = "A sample.";
    entry.repository = "anthropics/skills";
    entry.path = "skills/sample";
    entry.revision = std::string(40, 'b');
    entry.license = "Apache-2.0";
    entry.notes = "Notes.";
    // The values are path, digest, size in bytes and the executable flag. Cases change files[0] to
    // lose SKILL.md and files[1] to test a path, size or digest, so this order matters.
    entry.files = { { "SKILL.md", digest, 10, false }, { "docs/a.md", digest, 5, false } };
    return entry;
}

// The sentences are compared whole, so a change of wording in the validator has to be repeated
// here.
const char* const requirements_bad = "Invalid official skill requirements metadata.";
const char* const not_allowlisted = "Official skill repository is not allowlisted.";
const char* const identity = "Official skill identity must have an immutable commit revision.";
const char* const manifest = "Invalid official package file manifest.";
const char* const collision = "Official package file/directory collision.";
const char* const no_skill = "Official package has no SKILL.md.";

// Runs each alteration through validate_catalog_entry and compares the complete error. A case
// should break one rule only, because the error names the first check that fails and a second
// fault could hide the one under test.
TEST(OfficialCatalog, validation_names_the_first_failed_check)
{
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; the generic ones
        // are instantiated for OfficialSkillCatalogEntry on conversion.
        void (*change)(OfficialSkillCatalogEntry&);
        // An empty sentence means the altered entry must still be accepted.
        std::string sentence;
    };
    // Several limits are tried from both sides: 2,000 bytes of requirements pass and 2,001 fail.
    // Letter case counts differently by field: an upper-case revision passes but an upper-case
    // digest does not, README.md and readme.md count as the same file, and `Docs` collides with
    // the folder `docs`, yet `skill.md` does not stand in for SKILL.md. Reserved device names are
    // refused with or without an extension, while com10.txt is an ordinary name.
    const Case cases[] = {
        { "empty requirements", [](auto& e) { e.requirements = ""; }, requirements_bad },
        { "blank requirements", [](auto& e) { e.requirements = "   "; }, requirements_bad },
        { "2,001 bytes", [](auto& e) { e.requirements = std::string(2'001, 'r'); }, requirements_bad },
        { "2,000 bytes", [](auto& e) { e.requirements = std::string(2'000, 'r'); }, "" },
        { "openai in anthropics/skills", [](auto& e) { e.publisher = "openai"; }, not_allowlisted },
        { "Anthropic capitalised", [](auto& e) { e.publisher = "Anthropic"; }, not_allowlisted },
        { "openai/skills", [](auto& e) { e.publisher = "openai", e.repository = "openai/skills"; }, "" },
        { "upper-case id", [](auto& e) { e.id = "Sample"; }, identity },
        { "underscore id", [](auto& e) { e.id = "a_b"; }, identity },
        { "81-character id", [](auto& e) { e.id = std::string(81, 'a'); }, identity },
        { "39-digit revision", [](auto& e) { e.revision = std::string(39, 'a'); }, identity },
        { "revision with g", [](auto& e) { e.revision = std::string(39, 'a') + "g"; }, identity },
        { "upper-case revision", [](auto& e) { e.revision = std::string(40, 'A'); }, "" },
        { ".curated folder", [](auto& e) { e.path = "skills/.curated/name"; }, "" },
        { "hidden folder", [](auto& e) { e.path = "skills/.hidden/name"; }, "Unsafe official package path: skills/.hidden/name" },
        { "nine components", [](auto& e) { e.path = "a/b/c/d/e/f/g/h/i"; }, "Invalid official package path." },
        { "no files", [](auto& e) { e.files.clear(); }, "Official package file-count limit exceeded." },
        { "README twice", [](auto& e) { e.files.push_back({ "README.md", digest, 1 }), e.files.push_back({ "readme.md", digest, 1 }); }, manifest },
        { "8,388,609 bytes", [](auto& e) { e.files[1].size = 8'388'609; }, manifest },
        { "63-digit digest", [](auto& e) { e.files[1].sha256 = std::string(63, 'a'); }, manifest },
        { "upper-case digest", [](auto& e) { e.files[1].sha256 = std::string(64, 'A'); }, manifest },
        { "exactly 48 MiB", [](auto& e) {
             // Six files of 8,388,608 bytes make 50,331,648 bytes, exactly 48 MiB. Both the size
             // of one file and the total are at their limits here, and both must pass.
             e.files = { { "SKILL.md", digest, 8'388'608 } };
             for (int i = 0; i < 5; ++i)
                 e.files.push_back({ fmt::format("f{}", i), digest, 8'388'608 });
         }, "" },
        { "one byte more", [](auto& e) {
             e.files = { { "SKILL.md", digest, 8'388'608 } };
             for (int i = 0; i < 5; ++i)
                 e.files.push_back({ fmt::format("f{}", i), digest, 8'388'608 });
             // The extra file brings the total to 50,331,649 bytes. No single file exceeds its own
             // limit, so the total is what gets refused.
             e.files.push_back({ "g", digest, 1 });
         }, "Official package byte limit exceeded." },
        { "skill.md only", [](auto& e) { e.files[0].path = "skill.md"; }, no_skill },
        { "sub/SKILL.md only", [](auto& e) { e.files[0].path = "sub/SKILL.md"; }, no_skill },
        { "docs beside docs/a.md", [](auto& e) { e.files.push_back({ "docs", digest, 1 }); }, collision },
        { "Docs beside docs/a.md", [](auto& e) { e.files.push_back({ "Docs", digest, 1 }); }, collision },
        { "con.txt", [](auto& e) { e.files[1].path = "con.txt"; }, "Unsafe official package path: con.txt" },
        { "LPT1", [](auto& e) { e.files[1].path = "LPT1"; }, "Unsafe official package path: LPT1" },
        { "a:b", [](auto& e) { e.files[1].path = "a:b"; }, "Unsafe official package path: a:b" },
        { "trailing space", [](auto& e) { e.files[1].path = "a "; }, "Unsafe official package path: a " },
        { "percent", [](auto& e) { e.files[1].path = "a%b"; }, "Unsafe official package path: a%b" },
        { "parent", [](auto& e) { e.files[1].path = "../x"; }, "Unsafe official package path: ../x" },
        { "absolute", [](auto& e) { e.files[1].path = "/etc/x"; }, "Unsafe official package path: /etc/x" },
        { "through a parent", [](auto& e) { e.files[1].path = "a/../../x"; }, "Unsafe official package path: a/../../x" },
        { "C1 control", [](auto& e) { e.files[1].path = "a\xC2\x85"; }, "Unsafe official package path: a\xC2\x85" },
        { "com10.txt", [](auto& e) { e.files[1].path = "com10.txt"; }, "" },
    };
    for (const auto& c : cases) {
        // A fresh entry for each case keeps one alteration from leaking into the next.
        auto entry = valid_entry();
        c.change(entry);
        auto checked = validate_catalog_entry(entry);
        if (c.sentence.empty())
            EXPECT_TRUE(checked) << c.name << ": " << (checked ? "" : checked.error());
        else
            EXPECT_EQ(checked ? std::string("accepted") : checked.error(), c.sentence) << c.name;
    }
}

// Feeds JSON text to read_catalog_entries and compares its errors word for word. Objects are
// matched by key, and arrays are accepted as a positional form of the same records.
TEST(OfficialCatalog, reading_refuses_unknown_missing_and_repeated_keys)
{
    const std::string file = R"({"path":"SKILL.md","sha256":")" + digest + R"(","size":1})";
    // Splices extra keys in after `notes` and places the given text inside the files array. Values
    // such as the revision `r` would fail validation, so the accepted cases also show that reading
    // checks structure and leaves content to validation.
    auto entry = [&](const std::string& extra, const std::string& files) {
        return R"([{"id":"a","publisher":"anthropic","title":"t","description":"d","repository":"anthropics/skills","path":"p",)"
               R"("revision":"r","license":"l","notes":"n")" + extra + R"(,"files":[)" + files + "]}]";
    };
    struct Case {
        std::string text;
        std::string error;
    };
    // A null `requirements` reads like an absent one in the object form, but the positional entry
    // must still hold its place: ten values are refused and eleven accepted. An entry with an
    // empty file list is read here although validation refuses it.
    const Case cases[] = {
        { entry("", file), "" },
        { entry(R"(,"requirements":null)", file), "" },
        { entry(R"(,"extra":1)", file), "unknown field `extra`" },
        { entry(R"(,"notes":"again")", file), "duplicate field `notes`" },
        { entry("", R"({"path":"SKILL.md","size":1})"), "missing field `sha256`" },
        { entry("", R"({"path":"SKILL.md","sha256":"x","size":-1})"), "invalid type: integer `-1`, expected u64" },
        { entry("", R"(["SKILL.md",")" + digest + R"(",1,true])"), "" },
        { entry("", R"(["SKILL.md",")" + digest + R"("])"), "invalid length 2, expected struct PackageFile with 4 elements" },
        { R"([["a","anthropic","t","d","anthropics/skills","p","r","l","n",null,[]]])", "" },
        { R"([["a","anthropic","t","d","anthropics/skills","p","r","l","n",null]])",
            "invalid length 10, expected struct OfficialSkillCatalogEntry with 11 elements" },
    };
    for (const auto& c : cases) {
        auto read = read_catalog_entries(c.text);
        if (c.error.empty())
            EXPECT_TRUE(read) << c.text << ": " << (read ? "" : read.error());
        else
            EXPECT_EQ(read ? std::string("read") : read.error(), c.error) << c.text;
    }
    // The positional file stops after its size, leaving out the executable flag; the written form
    // must then spell out `false`.
    auto written = read_catalog_entries(entry("", R"(["SKILL.md",")" + digest + R"(",1])"));
    ASSERT_TRUE(written);
    EXPECT_EQ(package_file_json(written->front().files.front()).dump(),
        R"({"path":"SKILL.md","sha256":")" + digest + R"(","size":1,"executable":false})");
}

// The two copies are identical, so the repeated ID is what stops the build. Text that does not
// parse must be reported as a load failure instead.
TEST(OfficialCatalog, two_entries_with_one_id_give_no_catalogue)
{
    auto entry = nlohmann::json::parse(R"({"id":"anthropic-sample","publisher":"anthropic","title":"t","description":"d",
        "repository":"anthropics/skills","path":"skills/sample","revision":")" + std::string(40, 'b') + R"(","license":"l","notes":"n",
        "files":[{"path":"SKILL.md","sha256":")" + digest + R"(","size":1}]})");
    auto text = nlohmann::json::array({ entry, entry }).dump();
    EXPECT_EQ(build_reviewed_catalog(text).error(), "Duplicate official skill catalog ID.");
    // A result of 0 from rfind with start position 0 means the error begins with this prefix. The
    // parser's own detail after it is left open.
    EXPECT_EQ(build_reviewed_catalog("[").error().rfind("Could not load the official skills catalog: ", 0), 0u);
}

// Compares the shipped data with a fixed table, entry by entry and in order. The later checks pick
// entries by index, so reordering the catalogue affects them too.
TEST(OfficialCatalog, the_shipped_catalogue)
{
    const auto& catalog = reviewed_catalog();
    ASSERT_TRUE(catalog) << catalog.error();
    struct Expected {
        const char* id;
        const char* repository;
        const char* path;
        std::size_t files;
    };
    const Expected expected[] = {
        { "anthropic-frontend-design", "anthropics/skills", "skills/frontend-design", 2 },
        { "anthropic-brand-guidelines", "anthropics/skills", "skills/brand-guidelines", 2 },
        { "anthropic-internal-comms", "anthropics/skills", "skills/internal-comms", 6 },
        { "anthropic-theme-factory", "anthropics/skills", "skills/theme-factory", 13 },
        { "anthropic-algorithmic-art", "anthropics/skills", "skills/algorithmic-art", 4 },
        { "anthropic-webapp-testing", "anthropics/skills", "skills/webapp-testing", 6 },
        { "anthropic-mcp-builder", "anthropics/skills", "skills/mcp-builder", 10 },
        { "openai-chatgpt-app-submission", "openai/plugins", "plugins/openai-developers/skills/chatgpt-app-submission", 2 },
        { "openai-wrangler", "openai/plugins", "plugins/cloudflare/skills/wrangler", 5 },
    };
    // The sizes must agree before the loop, which uses one index for both the catalogue and the
    // table.
    ASSERT_EQ(catalog->size(), std::size(expected));
    std::vector<std::string> executables;
    for (std::size_t i = 0; i < catalog->size(); ++i) {
        const auto& entry = (*catalog)[i];
        EXPECT_EQ(entry.id, expected[i].id);
        EXPECT_EQ(entry.repository, expected[i].repository);
        EXPECT_EQ(entry.path, expected[i].path);
        EXPECT_EQ(entry.files.size(), expected[i].files) << entry.id;
        EXPECT_EQ(entry.license, "Apache-2.0");
        // All entries of one publisher are pinned to the same commit, so moving a single skill to
        // a newer revision fails here.
        EXPECT_EQ(entry.revision, entry.publisher == "anthropic" ? "9d2f1ae187231d8199c64b5b762e1bdf2244733d" : "3fdeeb4970a1fa176ccabf873ae64fd6053cb2b0");
        for (const auto& file : entry.files) {
            if (file.executable)
                executables.push_back(entry.id + "/" + file.path);
        }
    }
    // Exactly one shipped file may carry the executable flag, which decides whether installation
    // gives it execute permission.
    EXPECT_EQ(executables, std::vector<std::string> { "anthropic-webapp-testing/scripts/with_server.py" });
    // Index 3 is anthropic-theme-factory in the table above. Its summed sizes and one large file
    // catch a manifest that was altered while keeping its file count.
    const auto& theme = (*catalog)[3];
    std::uint64_t total = 0;
    for (const auto& file : theme.files)
        total += file.size;
    EXPECT_EQ(total, 144'094u);
    EXPECT_EQ(theme.files[2].path, "theme-showcase.pdf");
    EXPECT_EQ(theme.files[2].size, 124'310u);

    // The command's records: requirements only where given, never the manifest.
    EXPECT_FALSE(catalog_entry_json(catalog->front()).contains("requirements"));
    EXPECT_TRUE(catalog_entry_json(catalog->back()).contains("requirements"));
    EXPECT_FALSE(catalog_entry_json(catalog->back()).contains("files"));

    // The recognised catalogue: the nine, then four earlier forms without requirements; the
    // reviewed form of an id comes first.
    const auto& recognized = recognized_catalog();
    ASSERT_TRUE(recognized) << recognized.error();
    ASSERT_EQ(recognized->size(), 13u);
    std::vector<std::string> earlier;
    for (std::size_t i = 9; i < 13; ++i) {
        earlier.push_back((*recognized)[i].id);
        EXPECT_FALSE((*recognized)[i].requirements.has_value());
    }
    EXPECT_EQ(earlier, (std::vector<std::string> { "anthropic-algorithmic-art", "anthropic-webapp-testing", "anthropic-mcp-builder", "openai-wrangler" }));
    // Index 6 is the reviewed anthropic-mcp-builder and index 11 its earlier form. They differ in
    // requirements but list the same files, so the files alone cannot tell the two forms apart.
    EXPECT_TRUE((*recognized)[6].requirements.has_value());
    EXPECT_EQ((*recognized)[6].files, (*recognized)[11].files);
}

}
}
