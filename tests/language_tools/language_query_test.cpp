// The query record, its filters and positions, the file scoping (no link, UTF-8, 1 MiB),
// and the project detection walk.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "language_tools/catalog.hpp"
#include "language_tools/detection.hpp"
#include "language_tools/language_query.hpp"
#include "support/test_support.hpp"

namespace lt = tavrin_vazi_lib::language_tools;
namespace lq = tavrin_vazi_lib::language_queries;
namespace fs = std::filesystem;
using nlohmann::json;
using tavrin_test::TempDir;
using tavrin_test::write_file;

namespace {

// Reads arguments that a test expects to be valid. A refusal is recorded as a test failure and an
// empty query is returned, so the caller carries on without touching a missing value.
lq::LanguageToolQuery read(const json& arguments)
{
    auto query = lq::read_query(arguments);
    EXPECT_TRUE(query) << arguments.dump() << ": " << (query ? "" : query.error());
    return query.value_or(lq::LanguageToolQuery {});
}

// Turns the outcome into text, so one table can hold both results: "limit 50" for accepted
// filters, or the refusal sentence.
std::string filters_of(const json& arguments)
{
    auto checked = lq::validate_filters(read(arguments));
    return checked ? "limit " + std::to_string(*checked) : checked.error();
}

// Covers the three outcomes as text: a refusal sentence, the position as compact JSON, or "none"
// when the query is valid but has no position.
std::string position_in(const json& arguments, std::string_view text)
{
    auto at = lq::position(read(arguments), text);
    if (!at)
        return at.error();
    return *at ? (*at)->dump() : "none";
}

}

TEST(LanguageQueryReadTest, reading_accepts_the_record_and_refuses_everything_else)
{
    // A null field reads the same as an absent one, as maxResults shows.
    auto full = read(json::parse(R"({"operation":"references","path":"src/a.ts","line":3,"column":4,"maxResults":null,
        "pathFilter":"src","nameFilter":null})"));
    EXPECT_EQ(full.operation, lq::QueryOperation::references);
    EXPECT_EQ(full.line, 3u);
    EXPECT_EQ(full.column, 4u);
    EXPECT_FALSE(full.max_results);
    EXPECT_EQ(full.path_filter, "src");
    // The record may also be an array, with the fields in the same order as in the object above.
    // Index 4 is therefore maxResults and index 6 is nameFilter, and nulls hold the places of
    // unused fields.
    auto array = read(json::parse(R"(["symbols","a.ts",null,null,7,null,"Class"])"));
    EXPECT_EQ(array.operation, lq::QueryOperation::symbols);
    EXPECT_EQ(array.max_results, 7u);
    EXPECT_EQ(array.name_filter, "Class");

    // These cover a missing operation or path, a key in the wrong case, an unknown key or
    // operation, wrong types, negative, fractional and too large numbers, an array one element
    // short, and a bare string. 4294967296 is one more than an unsigned 32-bit number can hold.
    for (const char* refused : { R"({"path":"a.ts"})", R"({"operation":"hover"})", R"({"operation":"hover","Path":"a.ts"})",
             R"({"operation":"hover","path":"a.ts","extra":1})", R"({"operation":"rename","path":"a.ts"})",
             R"({"operation":"hover","path":7})", R"({"operation":"hover","path":"a","line":-1})",
             R"({"operation":"hover","path":"a","line":1.5})", R"({"operation":"hover","path":"a","column":4294967296})",
             R"(["hover","a",1,1,null,null])", R"("hover")" }) {
        EXPECT_FALSE(lq::read_query(json::parse(refused))) << refused;
        // Callers see one sentence for every kind of refusal, whichever field caused it.
        EXPECT_EQ(lq::invalid_query_arguments(lq::read_query(json::parse(refused))).error(), "The language query arguments are invalid.");
    }
    // The largest unsigned 32-bit number is still read; whether such a column exists is decided
    // later against the text.
    EXPECT_TRUE(lq::read_query(json::parse(R"({"operation":"hover","path":"a","column":4294967295})")));
}

TEST(LanguageQueryReadTest, filters_are_checked_in_order)
{
    struct Case {
        const char* arguments;
        const char* expected;
    };
    std::string long_filter(256, 'a');
    // The first failing rule gives the answer: the hover query with both filters is refused for
    // nameFilter, although its pathFilter is empty as well. Without maxResults the limit is 50.
    // U+0085 is a control character outside ASCII, two bytes in UTF-8, so looking only for bytes
    // below 0x20 would miss it.
    const Case cases[] = {
        { R"({"operation":"symbols","path":"a"})", "limit 50" },
        { R"({"operation":"symbols","path":"a","maxResults":1000})", "limit 1000" },
        { R"({"operation":"symbols","path":"a","maxResults":1001})", "maxResults must be between 1 and 1000." },
        { R"({"operation":"symbols","path":"a","maxResults":0})", "maxResults must be between 1 and 1000." },
        { R"({"operation":"hover","path":"a","nameFilter":"x","pathFilter":""})", "nameFilter is supported only for symbol queries." },
        { R"({"operation":"hover","path":"a","pathFilter":"x"})", "pathFilter is supported for definitions, references and symbols." },
        { R"({"operation":"references","path":"a","pathFilter":""})", "Filters must contain 1 to 256 bytes without control characters." },
        { R"({"operation":"references","path":"a","pathFilter":"a\tb"})", "Filters must contain 1 to 256 bytes without control characters." },
        { R"({"operation":"symbols","path":"a","nameFilter":"a\u0085"})", "Filters must contain 1 to 256 bytes without control characters." },
    };
    for (const auto& c : cases)
        EXPECT_EQ(filters_of(json::parse(c.arguments)), c.expected) << c.arguments;
    // The bound is inclusive: 256 bytes pass and 257 do not.
    EXPECT_EQ(filters_of(json { { "operation", "symbols" }, { "path", "a" }, { "pathFilter", long_filter } }), "limit 50");
    EXPECT_EQ(filters_of(json { { "operation", "symbols" }, { "path", "a" }, { "pathFilter", long_filter + "a" } }),
        "Filters must contain 1 to 256 bytes without control characters.");
}

TEST(LanguageQueryReadTest, positions_count_utf16_units_on_the_line)
{
    auto at = [](int line, int column) { return json { { "operation", "hover" }, { "path", "a" }, { "line", line }, { "column", column } }; };
    // The line holds two characters, so columns 1 to 3 are valid, 3 being the place after "b".
    // Column 4 would fall inside the line ending. The final line break opens an empty second line,
    // where only column 1 exists.
    std::string crlf = "ab\r\n";
    EXPECT_EQ(position_in(at(1, 1), crlf), R"({"character":0,"line":0})");
    EXPECT_EQ(position_in(at(1, 3), crlf), R"({"character":2,"line":0})");
    EXPECT_EQ(position_in(at(1, 4), crlf), "The requested UTF-16 column is outside the line or splits a character.");
    EXPECT_EQ(position_in(at(2, 1), crlf), R"({"character":0,"line":1})");
    EXPECT_EQ(position_in(at(2, 2), crlf), "The requested UTF-16 column is outside the line or splits a character.");
    EXPECT_EQ(position_in(at(3, 1), crlf), "The requested line is outside the source file.");
    // This is one character of four UTF-8 bytes and two UTF-16 units, followed by "x". Column 2
    // would split the pair and is refused, column 3 is the "x" at offset 2, and column 4 is the
    // end of the line.
    std::string astral = "\xF0\x9F\x98\x80x";
    EXPECT_EQ(position_in(at(1, 1), astral), R"({"character":0,"line":0})");
    EXPECT_EQ(position_in(at(1, 2), astral), "The requested UTF-16 column is outside the line or splits a character.");
    EXPECT_EQ(position_in(at(1, 3), astral), R"({"character":2,"line":0})");
    EXPECT_EQ(position_in(at(1, 4), astral), R"({"character":3,"line":0})");
    // An empty file still has one line with one valid position.
    EXPECT_EQ(position_in(at(1, 1), ""), R"({"character":0,"line":0})");
    EXPECT_EQ(position_in(at(0, 1), "x"), "A one-based line is required.");
    EXPECT_EQ(position_in(at(1, 0), "x"), "A one-based UTF-16 column is required.");
    // A column left out is treated like a column of zero.
    EXPECT_EQ(position_in(json { { "operation", "definition" }, { "path", "a" }, { "line", 1 } }, "x"), "A one-based UTF-16 column is required.");
    EXPECT_EQ(position_in(json { { "operation", "symbols" }, { "path", "a" } }, "x"), "none");
    // For symbols the presence of a line is what counts: even 0 is refused as unwanted and not as
    // out of range.
    EXPECT_EQ(position_in(json { { "operation", "symbols" }, { "path", "a" }, { "line", 0 } }, "x"), "Symbol queries do not accept a line or column.");
}

class ScopedFileTest : public ::testing::Test {
protected:
    fs::path project() const { return temp.path() / "project"; }
    // Gives "ok", the path relative to the project and the size in bytes, or the refusal sentence.
    // A "?" would mean the accepted file does not lie under the returned project folder.
    std::string scoped(std::string_view relative)
    {
        auto file = lq::scoped_file(project(), relative);
        if (!file)
            return file.error();
        return "ok " + lq::relative_path(file->file, file->project).value_or("?") + " " + std::to_string(file->text.size());
    }
    TempDir temp;
};

TEST_F(ScopedFileTest, paths_stay_plain_inside_the_project)
{
    // Written first because the links below need the project folder to exist.
    write_file(project() / "src/a.ts", "let a = 1;\n");
    write_file(temp.path() / "outside/secret.ts", "secret");
    fs::create_directory_symlink(temp.path() / "outside", project() / "linked");
    // This link and the next lead to places inside the project, to show that links are refused
    // wherever they point.
    fs::create_directory_symlink(project() / "src", project() / "inner-link");
    fs::create_symlink(project() / "src/a.ts", project() / "file-link.ts");
    const std::string refused = "Use a project-relative file path without parent-directory or absolute components.";
    struct Case {
        std::string path;
        std::string expected;
    };
    // Doubled slashes, an inner "." and a trailing slash are dropped, but a leading "." is
    // refused. Parent components are refused by their form alone, even where the path would end up
    // inside the project, as "../project/src/a.ts" would. The 11 is the byte length of the source
    // line with its line feed.
    const Case cases[] = {
        { "src/a.ts", "ok src/a.ts 11" },
        { "src//./a.ts", "ok src/a.ts 11" },
        { "src/a.ts/", "ok src/a.ts 11" },
        { "../project/src/a.ts", refused },
        { "src/../src/a.ts", refused },
        { "./src/a.ts", refused },
        { "/etc/passwd", refused },
        { "", refused },
        { "linked/secret.ts", "Language queries cannot follow project symlinks or redirected files." },
        { "inner-link/a.ts", "Language queries cannot follow project symlinks or redirected files." },
        { "file-link.ts", "Language queries cannot follow project symlinks or redirected files." },
        { "src/missing.ts", "The requested project file is unavailable." },
        { "src", "Language queries require a file inside this thread's project." },
    };
    for (const auto& c : cases)
        EXPECT_EQ(scoped(c.path), c.expected) << c.path;
    auto gone = lq::scoped_file(temp.path() / "no-such-project", "a.ts");
    EXPECT_EQ(gone.error(), "The thread's project folder is unavailable.");
}

TEST_F(ScopedFileTest, the_text_is_utf8_of_at_most_one_mebibyte)
{
    write_file(project() / "exact.ts", std::string(lq::source_limit, 'a'));
    write_file(project() / "over.ts", std::string(lq::source_limit + 1, 'a'));
    // The file is valid UTF-8 as a whole and two bytes over the limit, yet the answer concerns the
    // encoding and not the size. The reading stops inside the two-byte é: after limit + 1 bytes
    // only its first byte has arrived, and the encoding is checked before the length.
    write_file(project() / "cut.ts", std::string(lq::source_limit, 'a') + "\xC3\xA9");
    // The byte 0xFF cannot occur in UTF-8, so this small file is refused for its content alone.
    write_file(project() / "invalid.ts", "ok\xFF ok");
    EXPECT_EQ(scoped("exact.ts"), "ok exact.ts 1048576");
    EXPECT_EQ(scoped("over.ts"), "This source file exceeds the 1 MiB language-query limit.");
    EXPECT_EQ(scoped("cut.ts"), "Language queries require a UTF-8 source file.");
    EXPECT_EQ(scoped("invalid.ts"), "Language queries require a UTF-8 source file.");
}

TEST_F(ScopedFileTest, the_read_itself_refuses_a_folder_swapped_for_a_link)
{
    // The component checks pass; the folder then becomes a link to a folder outside the
    // project holding a file of the same name. The read from the project's descriptor
    // refuses the link instead of reading the outside file.
    write_file(project() / "src/a.ts", "inside");
    write_file(temp.path() / "outside/a.ts", "outside secret");
    // The checked project is kept and used for both reads below, so they start from the folder as
    // it was checked.
    auto checked = lq::scoped_path(project(), "src/a.ts");
    ASSERT_TRUE(checked) << checked.error();
    // The real folder is moved aside and kept, because the link needs its name and the end of the
    // test puts it back.
    fs::rename(project() / "src", project() / "moved");
    fs::create_directory_symlink(temp.path() / "outside", project() / "src");
    auto read = lq::read_beneath(checked->project, "src/a.ts");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "Could not read the requested project file.");
    // Removing the link deletes only the link and not the folder it points to. With the real
    // folder back the same read succeeds, which shows that the link caused the refusal.
    fs::remove(project() / "src");
    fs::rename(project() / "moved", project() / "src");
    EXPECT_EQ(lq::read_beneath(checked->project, "src/a.ts").value_or("?"), "inside");
}

TEST(RelativePathTest, whole_components_only)
{
    EXPECT_EQ(lq::relative_path("/p/app/src/a.ts", "/p/app"), "src/a.ts");
    // The folder itself is inside itself and gives an empty path, which is a success and differs
    // from the failures below.
    EXPECT_EQ(lq::relative_path("/p/app", "/p/app"), "");
    // Comparing the paths as plain text would accept this one, since "/p/application" begins with
    // "/p/app".
    EXPECT_FALSE(lq::relative_path("/p/application/a.ts", "/p/app"));
    EXPECT_FALSE(lq::relative_path("/q/a.ts", "/p"));
}

class DetectionTest : public ::testing::Test {
protected:
    fs::path project() const { return temp.path() / "project"; }
    // Joins the detected ids with single spaces in the order the result yields them, or gives the
    // refusal sentence. An empty string means the project was accepted and no tool was found.
    std::string detect(const fs::path& folder)
    {
        auto found = lt::detect_project(folder.native());
        if (!found)
            return found.error();
        std::string ids;
        for (const auto& id : found->ids)
            ids += (ids.empty() ? "" : " ") + id;
        return ids;
    }
    TempDir temp;
};

TEST_F(DetectionTest, markers_suffixes_and_names)
{
    struct Case {
        std::vector<const char*> files;
        const char* expected;
    };
    // Folders such as node_modules, target and build are skipped by exact name, so "Node_Modules"
    // is still searched, whereas the Dockerfile name matches in any case. A file four folders down
    // is found and one five folders down is not.
    const Case cases[] = {
        { { "go.mod" }, "go" },
        { { "src/main.rs", "Cargo.toml" }, "rust toml" },
        { { "package.json" }, "typescript web" },
        { { "Dockerfile.prod" }, "docker" },
        { { "dockerfile" }, "docker" },
        { { "DOCKERFILE" }, "docker" },
        { { "my.Dockerfile" }, "docker" },
        { { "node_modules/a.py", "target/b.rs", ".git/c.go", "RELEASE ASSETS/d.lua", "build/e.c" }, "" },
        { { "Node_Modules/a.py" }, "python" },
        { { "a/b/c/d/x.py" }, "python" },
        { { "a/b/c/d/e/x.py" }, "" },
    };
    int index = 0;
    for (const auto& c : cases) {
        // Each case gets its own folder, so files from one cannot add ids to the next.
        auto folder = temp.path() / ("case" + std::to_string(index++));
        fs::create_directories(folder);
        for (const char* file : c.files)
            write_file(folder / file, "");
        EXPECT_EQ(detect(folder), c.expected) << c.files.front();
    }
}

TEST_F(DetectionTest, the_folder_itself_and_its_links)
{
    fs::create_directories(project() / "inner");
    write_file(project() / "inner/x.ts", "");
    fs::create_directory_symlink(project(), temp.path() / "link");
    // A link may be made before its target exists; the folder behind it and its Python file follow
    // in the next lines.
    fs::create_directory_symlink(temp.path() / "elsewhere", project() / "followed");
    fs::create_directories(temp.path() / "elsewhere");
    write_file(temp.path() / "elsewhere/y.py", "");
    EXPECT_EQ(detect("relative/project"), "Language tool setup requires an absolute project folder.");
    EXPECT_EQ(detect(""), "Language tool setup requires an absolute project folder.");
    EXPECT_EQ(detect(temp.path() / "missing"), "The project folder is unavailable.");
    EXPECT_EQ(detect(temp.path() / "link"), "Language tool setup requires a real project folder, not a link.");
    // A plain file gets the same refusal as a link, since neither is a real folder.
    EXPECT_EQ(detect(project() / "inner/x.ts"), "Language tool setup requires a real project folder, not a link.");
    // Links inside are never followed; a real folder under a linked parent is accepted.
    EXPECT_EQ(detect(project()), "typescript");
    EXPECT_EQ(detect(temp.path() / "link/inner"), "typescript");
    // The returned root has the linked parent resolved, so the same folder gives the same root
    // whichever path led to it.
    EXPECT_EQ(lt::detect_project((temp.path() / "link/inner").native())->root, fs::canonical(project() / "inner"));
}

TEST_F(DetectionTest, the_walk_stops_after_6000_entries)
{
    fs::create_directories(project());
    // Odd numbers become .py files and even ones .txt, 3500 of each.
    for (int i = 0; i < 7000; ++i)
        write_file(project() / ("f" + std::to_string(i) + (i % 2 ? ".py" : ".txt")), "");
    write_file(project() / "zz.go", "");
    auto found = lt::detect_project(project().native());
    ASSERT_TRUE(found);
    // This holds in any directory order: of the 7001 entries only 3501 are not Python files, so
    // 6000 visited entries include at least 2499 that are.
    EXPECT_TRUE(found->ids.contains("python"));
    // Directory order is unspecified, so zz.go may or may not fall within the first 6000 entries.
    // The result therefore has one or two ids, and an exact count would make the test unreliable.
    EXPECT_LE(found->ids.size(), 2u);
}

TEST(LanguageForFileTest, final_names_only)
{
    const auto& typescript = *lt::find_tool("typescript");
    const auto& cpp = *lt::find_tool("cpp");
    // The suffix is compared without regard to case, and ".TSX" does not fall under ".ts".
    EXPECT_EQ(lt::language_for_file(typescript, "/p/App.TSX"), "typescriptreact");
    // A trailing slash does not hide the final name, while the root and ".." below have no file
    // name to judge.
    EXPECT_EQ(lt::language_for_file(typescript, "/p/file.ts/"), "typescript");
    EXPECT_FALSE(lt::language_for_file(typescript, "/"));
    EXPECT_FALSE(lt::language_for_file(typescript, "/p/.."));
    // Only the end of the name counts, so a known suffix in the middle gives no language.
    EXPECT_FALSE(lt::language_for_file(typescript, "/p/x.tsx.bak"));
    EXPECT_EQ(lt::language_for_file(cpp, "x.h"), "c");
    EXPECT_EQ(lt::language_for_file(cpp, "x.mm"), "objective-cpp");
}
