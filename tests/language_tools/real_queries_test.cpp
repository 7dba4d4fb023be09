// The real servers of the catalogue (installed by scripts/setup.sh, clangd from the system)
// asked the four operations in small projects; no server or child of one stays behind.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "language_tools/language_session.hpp"
#include "language_tools_fixture.hpp"

namespace lt = tavrin_vazi_lib::language_tools;
namespace lq = tavrin_vazi_lib::language_queries;
namespace fs = std::filesystem;
using nlohmann::json;
using tavrin_test::LanguageToolsTest;
using tavrin_test::processes_in;
using tavrin_test::run_task;
using tavrin_test::write_file;

namespace {

const fs::path servers = TAVRIN_LANGUAGE_SERVERS;

/// The one-based UTF-16 column of the first `needle` on the line.
std::uint32_t column_of(const std::string& line, const std::string& needle)
{
    // If the needle is missing, find returns npos and the whole line is counted, giving the column
    // just past its end.
    auto prefix = line.substr(0, line.find(needle));
    std::uint32_t units = 0;
    for (std::size_t at = 0; at < prefix.size();) {
        auto lead = static_cast<unsigned char>(prefix[at]);
        // The lead byte of a UTF-8 sequence tells its length, which lets the loop step over whole
        // characters; the text must be valid UTF-8.
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // A four-byte character takes a surrogate pair, two units, in UTF-16. In the TypeScript
        // test, 28 ASCII characters and one emoji precede "add(", giving 28 + 2 + 1 = column 31;
        // counting bytes would give 33.
        units += length == 4 ? 2 : 1;
        at += length;
    }
    return units + 1;
}

// Starts real servers under a TMPDIR of the test's own. Since the servers inherit that value,
// processes_in can tell them and their children from other processes on the machine.
class RealQueriesTest : public LanguageToolsTest {
protected:
    void SetUp() override
    {
        LanguageToolsTest::SetUp();
        // Both variables are saved before either is changed, and nullopt marks one that was not
        // set.
        for (const char* name : { "XDG_DATA_HOME", "TMPDIR" })
            m_saved.emplace_back(name, std::getenv(name) ? std::optional<std::string>(std::getenv(name)) : std::nullopt);
        fs::create_directories(temp.path() / "data");
        fs::create_directories(records());
        ::setenv("XDG_DATA_HOME", (temp.path() / "data").c_str(), 1);
        ::setenv("TMPDIR", records().c_str(), 1);
        // Read after XDG_DATA_HOME has changed, so it lies within the temporary folder and not in
        // the user's own data.
        root = *lt::root();
        fs::create_symlink("/usr/bin/node", bin() / "node");
        fs::create_directories(project());
    }
    void TearDown() override
    {
        for (const auto& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        LanguageToolsTest::TearDown();
    }
    fs::path project() const { return temp.path() / "project"; }
    fs::path records() const { return temp.path() / "tmp"; }
    // Replaces the npm folders, so only the named installation is in reach; a test can call it
    // again to move on to another server. A failing ASSERT here returns from this helper only and
    // the test body goes on.
    void use(const char* id)
    {
        ASSERT_TRUE(fs::exists(servers / id / "node_modules")) << id << " is a test prerequisite (scripts/setup.sh)";
        lt::parameters().npm_folders = { servers / id };
    }
    // Takes the same route as a real request: the arguments are read into a query, which then runs
    // with full access in the project folder.
    std::expected<json, std::string> ask(json arguments)
    {
        auto query = lq::read_query(arguments);
        EXPECT_TRUE(query);
        auto answer = run_task(lq::run_query(nullptr, project(), "full", *query));
        // Checked after each query and not once at the end, so a process left behind is reported
        // with the arguments that caused it.
        EXPECT_EQ(processes_in(records()), 0) << arguments.dump();
        return answer;
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

}

TEST_F(RealQueriesTest, typescript_answers_the_four_operations)
{
    use("typescript");
    write_file(project() / "tsconfig.json", R"({"compilerOptions":{"strict":true,"module":"commonjs"}})");
    write_file(project() / "src/util.ts",
        "export class Greeter {\n  greet(name: string): string { return \"hi \" + name; }\n  wave(): void {}\n}\n"
        "export function add(a: number, b: number): number { return a + b; }\n");
    // Lies beside the project folder and not in it, yet main.ts can import it.
    write_file(temp.path() / "shared/outside.ts", "export const outside = 1;\n");
    // The emoji comes before the names asked about, so a column counted in bytes or whole
    // characters would miss the UTF-16 position.
    std::string call = "const s = \"\xF0\x9F\x98\x80\"; const total = add(s.length, outside);";
    write_file(project() / "src/main.ts", "import { add } from \"./util\";\nimport { outside } from \"../../shared/outside\";\n" + call + "\n");

    auto definition = ask({ { "operation", "definition" }, { "path", "src/main.ts" }, { "line", 3 }, { "column", column_of(call, "add(") } });
    ASSERT_TRUE(definition) << definition.error();
    ASSERT_EQ((*definition)["result"].size(), 1u) << definition->dump();
    const auto& link = (*definition)["result"][0];
    EXPECT_EQ(link["path"], "src/util.ts");
    EXPECT_EQ(link["selectionRange"]["start"], json({ { "column", 17 }, { "line", 5 } }));
    EXPECT_TRUE(link.contains("range") && link.contains("originSelectionRange")) << link.dump();
    // The range in the asking file comes back in the same one-based UTF-16 columns as the request.
    EXPECT_EQ(link["originSelectionRange"]["start"]["column"], column_of(call, "add("));

    auto external = ask({ { "operation", "definition" }, { "path", "src/main.ts" }, { "line", 3 }, { "column", column_of(call, "outside") } });
    ASSERT_TRUE(external) << external.error();
    // The definition is found but lies outside the project, so it is counted and not listed.
    EXPECT_EQ((*external)["omittedExternalLocations"], 1) << external->dump();

    auto references = ask({ { "operation", "references" }, { "path", "src/util.ts" }, { "line", 5 }, { "column", 17 }, { "pathFilter", "util" } });
    ASSERT_TRUE(references) << references.error();
    // Only the declaration in util.ts passes the path filter. The import and the call in main.ts
    // are filtered out, hence at least two.
    EXPECT_EQ((*references)["returned"], 1) << references->dump();
    EXPECT_GE((*references)["filteredOut"].get<int>(), 2);

    auto hover = ask({ { "operation", "hover" }, { "path", "src/main.ts" }, { "line", 3 }, { "column", column_of(call, "add(") } });
    ASSERT_TRUE(hover) << hover.error();
    EXPECT_EQ((*hover)["result"]["contents"]["kind"], "markdown") << hover->dump();
    EXPECT_NE((*hover)["result"]["contents"]["value"].get<std::string>().find("add"), std::string::npos);

    auto symbols = ask({ { "operation", "symbols" }, { "path", "src/util.ts" }, { "nameFilter", "wave" } });
    ASSERT_TRUE(symbols) << symbols.error();
    ASSERT_EQ((*symbols)["result"].size(), 1u) << symbols->dump();
    // Only the method wave matches the filter. Its class is kept as the way to it and marked
    // contextOnly, while add is dropped.
    EXPECT_EQ((*symbols)["result"][0]["name"], "Greeter");
    EXPECT_EQ((*symbols)["result"][0]["contextOnly"], true);
    EXPECT_EQ((*symbols)["result"][0]["children"][0]["name"], "wave");
}

TEST_F(RealQueriesTest, pyright_and_clangd_answer_with_locations)
{
    use("python");
    write_file(project() / "app.py", "def double(x):\n    return x * 2\n\nprint(double(3))\n");
    // "print(" fills columns 1 to 6, so column 7 is the first letter of double.
    auto definition = ask({ { "operation", "definition" }, { "path", "app.py" }, { "line", 4 }, { "column", 7 } });
    ASSERT_TRUE(definition) << definition.error();
    ASSERT_EQ((*definition)["result"].size(), 1u) << definition->dump();
    EXPECT_EQ((*definition)["result"][0]["path"], "app.py");
    // This answer is read through range, without the selectionRange that the TypeScript links
    // carry.
    EXPECT_EQ((*definition)["result"][0]["range"]["start"]["line"], 1);
    auto hover = ask({ { "operation", "hover" }, { "path", "app.py" }, { "line", 4 }, { "column", 7 } });
    ASSERT_TRUE(hover) << hover.error();
    EXPECT_EQ((*hover)["total"], 1) << hover->dump();

    ASSERT_TRUE(fs::exists("/usr/bin/clangd")) << "clangd is a test prerequisite (scripts/packages.txt)";
    // clangd is found through the bin folder, so the npm folder chosen for Python can stay as it
    // is.
    fs::create_symlink("/usr/bin/clangd", bin() / "clangd");
    write_file(project() / "main.c", "int add(int a, int b) { return a + b; }\nint main(void) { return add(1, 2); }\n");
    auto c = ask({ { "operation", "definition" }, { "path", "main.c" }, { "line", 2 }, { "column", 26 } });
    ASSERT_TRUE(c) << c.error();
    ASSERT_GE((*c)["result"].size(), 1u) << c->dump();
    EXPECT_EQ((*c)["result"][0]["path"], "main.c");
    EXPECT_EQ((*c)["result"][0]["range"]["start"]["line"], 1);
}

TEST_F(RealQueriesTest, web_yaml_docker_and_bash_servers)
{
    use("web");
    write_file(project() / "data.json", "{\n  \"name\": \"x\"\n}\n");
    write_file(project() / "index.html", "<html><head><title>t</title></head><body><div id=\"main\"></div></body></html>\n");
    // A missing capability is an error and not an empty result.
    EXPECT_EQ(ask({ { "operation", "definition" }, { "path", "data.json" }, { "line", 2 }, { "column", 4 } }).error(),
        "This installed server does not support the requested operation.");
    auto key = ask({ { "operation", "hover" }, { "path", "data.json" }, { "line", 2 }, { "column", 4 } });
    ASSERT_TRUE(key) << key.error();
    // The same position with a supported operation: having nothing to show is a success with a
    // total of 0.
    EXPECT_EQ((*key)["total"], 0) << key->dump();
    auto html = ask({ { "operation", "symbols" }, { "path", "index.html" } });
    ASSERT_TRUE(html) << html.error();
    ASSERT_GE((*html)["result"].size(), 1u) << html->dump();
    EXPECT_EQ((*html)["result"][0]["path"], "index.html");

    // Switches the installation in the middle of the test; each query starts its own server and
    // leaves none behind, so nothing carries over from the web tool.
    use("yaml");
    write_file(project() / "config.yaml", "name: x\nlist:\n  - a\n");
    EXPECT_EQ(ask({ { "operation", "references" }, { "path", "config.yaml" }, { "line", 1 }, { "column", 1 } }).error(),
        "This installed server does not support the requested operation.");

    use("docker");
    write_file(project() / "Dockerfile", "FROM alpine:3.19\nRUN echo hi\n");
    // Column 2 lies within the word FROM, for which the server has an explanation.
    auto docker = ask({ { "operation", "hover" }, { "path", "Dockerfile" }, { "line", 1 }, { "column", 2 } });
    ASSERT_TRUE(docker) << docker.error();
    EXPECT_EQ((*docker)["total"], 1) << docker->dump();

    use("bash");
    write_file(project() / "run.sh", "#!/bin/sh\ngreet() { echo hi; }\ngreet\n");
    auto bash = ask({ { "operation", "symbols" }, { "path", "run.sh" } });
    ASSERT_TRUE(bash) << bash.error();
    // The exact number of symbols is left to the server; the function greet alone is enough for
    // one.
    EXPECT_GE((*bash)["result"].size(), 1u) << bash->dump();
}
