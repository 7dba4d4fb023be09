/*
 * Tests the diagnostics report and its export to a file, mostly through the registered commands on
 * a store fixture. Export passes through validated_export_path, which either returns a normalised
 * path inside the home folder or a sentence saying why not; only then are the database handle and
 * the write reached. The fixture points HOME at a folder in the test's temporary directory and
 * keeps a sibling folder outside it, so both sides of that boundary can be tried.
 */
#include "app/initial_state.hpp"
#include "config/export_path.hpp"
#include "diagnostics/diagnostics.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "persistence/store_fixture.hpp"
#include "support/scoped_env.hpp"

namespace tavrin_vazi_lib::persistence::testing {
namespace {

namespace fs = std::filesystem;

// A home folder and an application-data folder inside the test's temporary folder.
class DiagnosticsTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        // Home is stored in canonical form because accepted paths are compared with it after links
        // have been resolved; a temporary folder reached through a link would otherwise make equal
        // locations look different.
        home = fs::canonical(temp.path()) / "home";
        fs::create_directories(home / "docs" / "deep");
        fs::create_directories(home / ".hidden" / "inner");
        fs::create_directories(temp.path() / "outside");
        environment.set("HOME", home.string());
        environment.set("XDG_DATA_HOME", (temp.path() / "data").string());
    }

    // Returns the refusal sentence for a path. An accepted path records a test failure and gives
    // an empty string, so error() is never read from a successful result.
    std::string refusal(const std::string& path)
    {
        auto checked = validated_export_path(path);
        EXPECT_FALSE(checked) << path;
        return checked ? std::string() : checked.error();
    }

    fs::path home;
    // Held as a member so that the overrides made in SetUp last beyond that function, through the
    // test body.
    tavrin_test::ScopedEnv environment;
};

TEST_F(DiagnosticsTest, export_path_checks)
{
    struct Case {
        std::string path;
        std::string sentence;
    };
    const std::string h = home.string();
    // Each path breaks one rule. "docs/.." counts as having no file name because its last part is
    // "..", and ".hidden/inner" shows that a hidden folder anywhere above the file is enough, even
    // when the nearest folder is visible.
    const Case cases[] = {
        { "", "Diagnostics can only be exported to an absolute path." },
        { "relative/file.json", "Diagnostics can only be exported to an absolute path." },
        { "/", "Diagnostics export needs a file name." },
        { h + "/docs/..", "Diagnostics export needs a file name." },
        { h + "/.report.json", "Diagnostics cannot be exported to a hidden file." },
        { h + "/.hidden/report.json", "Diagnostics cannot be exported into a hidden folder." },
        { h + "/.hidden/inner/report.json", "Diagnostics cannot be exported into a hidden folder." },
        { (temp.path() / "outside" / "report.json").string(), "Diagnostics can only be exported inside your home folder." },
    };
    for (const auto& [path, sentence] : cases)
        EXPECT_EQ(refusal(path), sentence) << path;

    // Only the beginning is compared, as the rest describes the failure to open the folder.
    EXPECT_TRUE(refusal(h + "/missing/report.json").starts_with("Could not open the export folder: "));
    // The path is spelled as if inside home, but the link leads to the outside folder, so the
    // check has to judge where the folder really is.
    fs::create_directory_symlink(temp.path() / "outside", home / "link");
    EXPECT_EQ(refusal(h + "/link/report.json"), "Diagnostics can only be exported inside your home folder.");
    // The target is never created, so this link dangles. It is refused although it points to a
    // place inside home.
    fs::create_symlink(home / "docs" / "target.json", home / "docs" / "planted.json");
    EXPECT_EQ(refusal(h + "/docs/planted.json"), "The export destination is a symbolic link. Choose a regular file path.");

    // Accepted paths come back normalised: two ".." steps climb from docs/deep to home, and in the
    // next case the "." and the trailing slash disappear.
    EXPECT_EQ(*validated_export_path(h + "/docs/deep/../../report.json"), home / "report.json");
    EXPECT_EQ(*validated_export_path(h + "/docs/./r.json/"), home / "docs" / "r.json");
}

TEST_F(DiagnosticsTest, report_holds_the_newest_two_hundred_events_and_the_database_path)
{
    // Inserts 300 events whose created_at runs from 1 to 300. The last one gets the payload 'bad',
    // which is not valid JSON, while the others hold small objects.
    execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
            "INSERT INTO audit_events(created_at, kind, thread_id, payload) SELECT i, 'k', NULL, CASE WHEN i = 300 THEN 'bad' ELSE '{\"i\":' || i || '}' END FROM n");
    auto report = ok("diagnostics_read");
    ASSERT_EQ(report["auditEvents"].size(), 200u);
    // Events are listed newest first, so index 0 is number 300, and its unparsable payload is
    // handed over as a plain string.
    EXPECT_EQ(report["auditEvents"][0], (json { { "createdAt", 300 }, { "kind", "k" }, { "payload", "bad" }, { "threadId", nullptr } }));
    // With 200 events kept, the oldest is 300 - 199 = 101.
    EXPECT_EQ(report["auditEvents"][199]["createdAt"], 101);
    EXPECT_EQ(report["appVersion"], "1.31.5");
    EXPECT_EQ(report["platform"], "linux");
    EXPECT_TRUE(report["stateDatabase"].get<std::string>().ends_with("brenvolt.sqlite3"));
    EXPECT_EQ(report["runtime"]["available"], false);
    // The count includes the test process itself, so it cannot be below one.
    EXPECT_EQ(report["processMemory"]["managedProcessCount"].get<std::uint64_t>() >= 1, true);
    EXPECT_GT(report["generatedAt"].get<std::int64_t>(), 0);
}

TEST_F(DiagnosticsTest, export_writes_indented_json_by_replacing_the_file)
{
    auto target = home / "docs" / "report.json";
    // An existing file makes the export replace content, and together with the folder "deep" it
    // gives docs the two entries counted below.
    std::ofstream(target) << "previous";
    EXPECT_EQ(ok("diagnostics_export", { { "path", target.string() } }), json(nullptr));
    std::ifstream file(target);
    std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(written.starts_with("{\n  \"appVersion\": \"1.31.5\",\n")) << written.substr(0, 80);
    EXPECT_FALSE(written.ends_with("\n"));
    EXPECT_NE(written.find("\"auditEvents\": []"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Nothing temporary is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(home / "docs"), fs::directory_iterator()), 2);

    // A folder at the destination fails at the write and stays a folder.
    auto message = error("diagnostics_export", { { "path", (home / "docs" / "deep").string() } });
    // The path check lets a folder through as a destination, so the failure carries the export's
    // own prefix. The entry count after it shows that the failed attempt also cleaned up.
    EXPECT_TRUE(message.starts_with("Could not export diagnostics: ")) << message;
    EXPECT_TRUE(fs::is_directory(home / "docs" / "deep"));
    EXPECT_EQ(std::distance(fs::directory_iterator(home / "docs"), fs::directory_iterator()), 2);
}

TEST_F(DiagnosticsTest, missing_handle_comes_after_the_path_check)
{
    // This state has no database set up. A relative path still gets the path sentence, and only a
    // valid path gets as far as the complaint about the database, with no file created.
    SharedState empty;
    register_initial_state(empty);
    auto refused = call_on(empty, "diagnostics_export", { { "path", "relative" } });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Diagnostics can only be exported to an absolute path.");
    auto missing = call_on(empty, "diagnostics_export", { { "path", (home / "r.json").string() } });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Tavrin Zedi state database is not initialized");
    EXPECT_FALSE(fs::exists(home / "r.json"));
}

}
}
