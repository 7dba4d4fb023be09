// Preparing a project for an agent turn (installations, the plug-in folder and its two
// files) and the project statuses agents see.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "language_tools/catalog.hpp"
#include "language_tools/plugin.hpp"
#include "language_tools/prepare_project.hpp"
#include "language_tools/project_status.hpp"
#include "language_tools_fixture.hpp"

namespace lt = tavrin_vazi_lib::language_tools;
namespace fs = std::filesystem;
using nlohmann::json;
using tavrin_test::LanguageToolsTest;
using tavrin_test::read_file;
using tavrin_test::run_task;
using tavrin_test::write_file;

namespace {

const fs::path servers = TAVRIN_LANGUAGE_SERVERS;

// Runs the preparation against a data folder chosen through XDG_DATA_HOME, because prepare_project
// and project_status take no root argument. The base SetUp comes first, as the paths and search
// folders build on what it creates.
class PrepareTest : public LanguageToolsTest {
protected:
    void SetUp() override
    {
        LanguageToolsTest::SetUp();
        // The value is copied because setenv may invalidate the pointer from getenv; nullopt keeps
        // "unset" apart from "set to empty", so TearDown can restore either.
        m_saved = std::getenv("XDG_DATA_HOME") ? std::optional<std::string>(std::getenv("XDG_DATA_HOME")) : std::nullopt;
        fs::create_directories(data());
        ::setenv("XDG_DATA_HOME", data().c_str(), 1);
        // Replaces the base fixture's root. It must be read after XDG_DATA_HOME is set, so that
        // state() and the checks on disk look at the folder under data().
        root = *lt::root();
        // The bin folder is the only fixed search folder, so node has to be reachable there for
        // servers that run on it.
        fs::create_symlink("/usr/bin/node", bin() / "node");
        fs::create_directories(project());
        // Makes the TypeScript server count as a global npm installation; tests assign this list
        // again to make other tools present or missing.
        lt::parameters().npm_folders = { servers / "typescript" };
    }
    void TearDown() override
    {
        if (m_saved)
            ::setenv("XDG_DATA_HOME", m_saved->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
        LanguageToolsTest::TearDown();
    }
    fs::path data() const { return temp.path() / "data"; }
    fs::path app_data() const { return data() / "dev.tavrin.zedi"; }
    fs::path project() const { return temp.path() / "project"; }
    // The first flag of jobs asks for missing tools to be installed, the second for the plug-in
    // folder to be written. The result has three outcomes: an error, no folder needed, or the
    // folder's path.
    std::expected<std::optional<fs::path>, std::string> prepare(const fs::path& cwd, const std::string& permission, lt::PrepareJobs jobs)
    {
        return run_task(lt::prepare_project(nullptr, cwd, permission, jobs));
    }
    // An error is recorded as a test failure and then returned as nullopt, which otherwise means
    // that there was no server to write.
    std::optional<fs::path> plugin(const std::string& permission = "full")
    {
        auto prepared = prepare(project(), permission, { false, true });
        EXPECT_TRUE(prepared) << prepared.error();
        return prepared.value_or(std::nullopt);
    }
    std::shared_ptr<lt::LanguageToolRuntime> state() { return *lt::runtime(root); }
    void set(std::function<void(lt::Settings&)> change)
    {
        // The guard lives until the function returns, so the change is made while the settings
        // lock is held.
        auto guard = run_task(state()->settings_lock.lock());
        change(state()->settings_under_lock());
    }
    // Keeps the order of the status, so a test can also check the order of the tools.
    json ids_of(const nlohmann::ordered_json& status)
    {
        json ids = json::array();
        for (const auto& tool : status["tools"])
            ids.push_back(tool["id"].get<std::string>());
        return ids;
    }
    /// One tool's status (null when absent).
    json tool(const nlohmann::ordered_json& status, const std::string& id)
    {
        // Going through text turns the ordered_json entry into a plain json, which the tests can
        // compare and index.
        for (const auto& each : status["tools"])
            if (each["id"] == id)
                return json::parse(each.dump());
        return nullptr;
    }

private:
    std::optional<std::string> m_saved;
};

}

TEST_F(PrepareTest, nothing_to_prepare)
{
    // Normal chats, also reached through a link, and projects without any catalogue tool.
    write_file(app_data() / "normal-chats/chat-1/a.ts", "");
    // The link lies outside the application's data folder, so comparing path texts alone would not
    // recognise the chat behind it.
    fs::create_directory_symlink(app_data() / "normal-chats", temp.path() / "chats-link");
    write_file(project() / "README", "");
    for (const auto& cwd : { app_data() / "normal-chats/chat-1", temp.path() / "chats-link/chat-1", project() }) {
        auto prepared = prepare(cwd, "full", { true, true });
        ASSERT_TRUE(prepared) << prepared.error();
        EXPECT_FALSE(*prepared) << cwd;
    }
    // Both jobs were requested in each round, yet not even the parent folder of the plug-ins was
    // created.
    EXPECT_FALSE(fs::exists(root / "plugins"));
    // A relative folder is an error, unlike the cases above, which succeed with an empty result.
    EXPECT_EQ(prepare("relative", "full", { false, true }).error(), "Language tool setup requires an absolute project folder.");
}

TEST_F(PrepareTest, installation_skips_what_is_present_disabled_or_recorded)
{
    // Docker is present as a global npm installation: nothing to install. Then each skip.
    write_file(project() / "Dockerfile", "FROM alpine\n");
    lt::parameters().npm_folders = { servers / "docker" };
    ASSERT_TRUE(prepare(project(), "full", { true, false }));
    EXPECT_FALSE(fs::exists(root / "tools/docker"));
    // From here on Docker is really missing. Without this, the skips below would pass merely
    // because the tool was found. Each step then sets up a single reason not to install.
    lt::parameters().npm_folders = {};
    set([](lt::Settings& s) { s.enabled["docker"] = false; });
    ASSERT_TRUE(prepare(project(), "full", { true, false }));
    set([](lt::Settings& s) { s.enabled.clear(), s.auto_install = false; });
    // The disabled entry was cleared together with this change, so switching off automatic
    // installation is the only reason left.
    ASSERT_TRUE(prepare(project(), "full", { true, false }));
    set([](lt::Settings& s) { s.auto_install = true, s.installations["docker"] = "00000000-0000-4000-8000-000000000000"; });
    // No folder exists for this recorded id; the record alone is enough to stop another
    // installation.
    ASSERT_TRUE(prepare(project(), "full", { true, false }));
    set([](lt::Settings& s) { s.installations.clear(); });
    // Everything now allows an installation except the permission, which is not full access.
    ASSERT_TRUE(prepare(project(), "ask", { true, false }));
    EXPECT_FALSE(fs::exists(root / "tools/docker"));
    // The settings were cleared just before the last call, so a record found here could only come
    // from that call.
    EXPECT_FALSE(run_task(state()->copy_settings()).installations.contains("docker"));
}

TEST_F(PrepareTest, a_missing_tool_is_installed_once_with_full_access)
{
    // The real npm registry is reached, as the installer reaches it for users.
    write_file(project() / "Dockerfile", "FROM alpine\n");
    lt::parameters().npm_folders = {};
    ASSERT_TRUE(prepare(project(), "full", { true, false }));
    auto settings = run_task(state()->copy_settings());
    // On failure the message shows the error that the installer stored for the tool, if there is
    // one.
    ASSERT_TRUE(settings.installations.contains("docker")) << (settings.errors.contains("docker") ? settings.errors["docker"] : "");
    // The second run finds the record made by the first. Comparing the whole map also catches an
    // installation that replaced the recorded id.
    ASSERT_TRUE(prepare(project(), "full", { true, false }));
    EXPECT_EQ(run_task(state()->copy_settings()).installations, settings.installations);
}

TEST_F(PrepareTest, the_plugin_names_the_verified_servers_the_permission_allows)
{
    write_file(project() / "src/main.ts", "export {};\n");
    write_file(project() / "src/main.rs", "fn main() {}\n");
    // Writes a script named rust-analyzer into the bin folder, where the search finds it; the
    // "answer" case lets it pass verification.
    fake_server("rust-analyzer", "answer");
    auto full = plugin("full");
    ASSERT_TRUE(full);
    auto table = json::parse(read_file(*full / ".lsp.json"));
    // Keys join the tool id with the position of the server within that tool, so a tool with one
    // server gets only "-0".
    EXPECT_EQ(table.size(), 2u) << table.dump();
    ASSERT_TRUE(table.contains("typescript-0"));
    ASSERT_TRUE(table.contains("rust-0"));
    const auto& typescript = table["typescript-0"];
    EXPECT_EQ(typescript["maxRestarts"], 1);
    EXPECT_EQ(typescript["startupTimeout"], 15000);
    EXPECT_EQ(typescript["shutdownTimeout"], 3000);
    EXPECT_EQ(typescript["extensionToLanguage"][".tsx"], "typescriptreact");
    EXPECT_EQ(typescript["env"]["GOENV"], "off");
    EXPECT_EQ(typescript["env"]["NoDefaultCurrentDirectoryInExePath"], "1");
    // The name is present with an empty value, so a key held by the test process does not end up
    // in the file.
    EXPECT_EQ(typescript["env"]["ANTHROPIC_API_KEY"], "");
    EXPECT_TRUE(typescript["env"].contains("PATH"));
    // These names are missing altogether, which differs from being present and empty.
    for (const char* absent : { "HOME", "TMPDIR", "LANG" })
        EXPECT_FALSE(typescript["env"].contains(absent)) << absent;
    EXPECT_FALSE(table["rust-0"].contains("initializationOptions"));
    auto manifest = read_file(*full / ".claude-plugin/plugin.json");
    EXPECT_EQ(json::parse(manifest),
        json::parse(R"({"author":{"name":"Tavrin Zedi"},"description":"Shared language intelligence for this project's detected languages",
            "name":"tavrin-language-tools","version":"1.0.0"})"));
    // Searches the raw text because the json comparison above ignores member order: nlohmann::json
    // sorts its keys when parsing.
    EXPECT_LT(manifest.find("\"author\""), manifest.find("\"version\""));
    EXPECT_EQ(full->parent_path(), root / "plugins");
    // The name follows the content: the same table leads to the same folder below, and a different
    // table to another one.
    EXPECT_EQ(full->filename().string().size(), 64u);

    // Ask mode: the Rust server is left out, TypeScript stays; a different table, a new folder.
    auto ask = plugin("ask");
    ASSERT_TRUE(ask);
    EXPECT_NE(*ask, *full);
    // One entry remains, so the permission removes a single server and not the whole plug-in.
    EXPECT_EQ(json::parse(read_file(*ask / ".lsp.json")).size(), 1u);

    // Again: the same folder, both files untouched.
    struct stat before {};
    ::stat((*full / ".lsp.json").c_str(), &before);
    // Replacing the file through a rename would give a new inode, and rewriting it in place a new
    // modification time, so the two checks together show that neither happened.
    auto again = plugin("full");
    struct stat after {};
    ::stat((*full / ".lsp.json").c_str(), &after);
    EXPECT_EQ(again, full);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

    // A tool that fails verification is left out; the others are still written.
    fake_server("rust-analyzer", "error");
    // The script has been overwritten with a failing one, so verification must look at the server
    // again instead of relying on the earlier success.
    auto without_rust = plugin("full");
    ASSERT_TRUE(without_rust);
    EXPECT_EQ(json::parse(read_file(*without_rust / ".lsp.json")).size(), 1u);
    // Disabled: no server left, no folder.
    set([](lt::Settings& s) { s.enabled["typescript"] = false; });
    // Rust still fails verification and TypeScript is now disabled, so the table would be empty
    // and the result is nullopt, not a folder with an empty table.
    EXPECT_FALSE(plugin("full"));
}

TEST_F(PrepareTest, the_web_tool_writes_three_members_and_claude_validates_the_plugin)
{
    // Both folders are needed: the HTML file brings in the web tool and main.ts the TypeScript
    // tool.
    lt::parameters().npm_folders = { servers / "web", servers / "typescript" };
    write_file(project() / "index.html", "<html></html>\n");
    write_file(project() / "main.ts", "export {};\n");
    auto folder = plugin("full");
    ASSERT_TRUE(folder);
    auto table = json::parse(read_file(*folder / ".lsp.json"));
    for (const char* member : { "web-0", "web-1", "web-2", "typescript-0" })
        EXPECT_TRUE(table.contains(member)) << member;
    // Servers of one tool get their own extension maps, so a file type is not simply handed to
    // each of them.
    EXPECT_NE(table["web-0"]["extensionToLanguage"], table["web-1"]["extensionToLanguage"]);

    auto claude = fs::path(TAVRIN_PEERS_BIN) / "claude";
    ASSERT_TRUE(fs::exists(claude)) << "the real claude is a test prerequisite (tests/peers)";
    // HOME points into the temporary folder, so the command does not read the settings of the user
    // who runs the tests.
    auto output = tavrin_test::run_program(claude.string(), { "plugin", "validate", folder->string() },
        { { "HOME", (temp.path() / "home").string() }, { "PATH", "/usr/local/bin:/usr/bin:/bin" } }, 60);
    // Both streams are joined, so the checks do not depend on which one the command writes to.
    auto said = output.standard_output + output.standard_error;
    EXPECT_EQ(output.exit_status, 0) << said;
    EXPECT_NE(said.find("lspServers"), std::string::npos) << said;
    EXPECT_NE(said.find("typescript-0"), std::string::npos) << said;
}

TEST_F(PrepareTest, project_status_explains_what_the_thread_cannot_use)
{
    write_file(project() / "main.rs", "fn main() {}\n");
    fake_server("rust-analyzer", "answer");
    // nullopt asks for the whole catalogue, here 25 tools, while a list asks for just the named
    // ones.
    auto all = run_task(lt::project_status(project(), "ask", std::nullopt));
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(all->at("tools").size(), 25u);
    auto rust = tool(*all, "rust");
    // The fake server would answer, but the "ask" permission rules it out first; health stays
    // "unverified".
    EXPECT_EQ(rust["state"], "unavailable");
    EXPECT_EQ(rust["health"], "unverified");
    EXPECT_EQ(rust["detail"], "Project queries for this server require Full access because it may evaluate executable project configuration.");
    EXPECT_NE(tool(*all, "typescript")["state"], "unavailable");

    set([](lt::Settings& s) { s.enabled["typescript"] = false; });
    auto disabled = run_task(lt::project_status(project(), "full", std::vector<std::string> { "typescript", "rust" }));
    ASSERT_TRUE(disabled);
    // The answer follows the order of the request.
    EXPECT_EQ(ids_of(*disabled), json::array({ "typescript", "rust" }));
    EXPECT_EQ(tool(*disabled, "typescript")["detail"], "This language tool is disabled in Settings.");
    EXPECT_EQ(tool(*disabled, "typescript")["enabled"], false);
    // The same Rust server is usable with full access, so the earlier refusal came from the
    // permission and not from the server.
    EXPECT_NE(tool(*disabled, "rust")["state"], "unavailable");

    // A server inside the project folder is refused by the project-safety rule.
    lt::parameters().fixed_folders = { project() / "bin" };
    // The only fixed search folder now lies inside the project, so the server can be found solely
    // in a place where project files could supply it.
    write_file(project() / "bin/rust-analyzer", "#!/bin/sh\n");
    ::chmod((project() / "bin/rust-analyzer").c_str(), 0755);
    auto inside = run_task(lt::project_status(project(), "full", std::vector<std::string> { "rust" }));
    ASSERT_TRUE(inside);
    EXPECT_EQ(tool(*inside, "rust")["state"], "unavailable");
    EXPECT_NE(tool(*inside, "rust")["detail"].get<std::string>().find("project"), std::string::npos) << inside->dump();

    // Both the folder and the id are bad here; the id is reported, so ids are checked before the
    // folder.
    EXPECT_EQ(run_task(lt::project_status(temp.path() / "gone", "full", std::vector<std::string> { "nope" })).error(), "Unknown language tool.");
    // An empty list means no tools and must not be taken for nullopt, which would return all 25.
    EXPECT_EQ(run_task(lt::project_status(project(), "full", std::vector<std::string> {}))->at("tools").size(), 0u);
    EXPECT_EQ(run_task(lt::project_status(temp.path() / "gone", "full", std::nullopt)).error(), "The thread's project folder is unavailable.");
}

TEST_F(PrepareTest, the_plugin_environment_carries_names_only)
{
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    };
    // Records the variables before they are changed, with nullopt for those that were not set.
    std::vector<Saved> saved;
    for (const char* name : { "Home", "LC_ALL", "LC_CTYPE", "TAVRIN_TEST_SECRET", "LD_PRELOAD" })
        saved.push_back({ name, std::getenv(name) ? std::optional<std::string>(std::getenv(name)) : std::nullopt });
    ::setenv("Home", "/somewhere", 1);
    ::setenv("LC_ALL", "C", 1);
    ::setenv("LC_CTYPE", "C.UTF-8", 1);
    ::setenv("TAVRIN_TEST_SECRET", "hunter2", 1);
    ::unsetenv("LD_PRELOAD");
    // Built while the altered variables are in place. They are restored before the first ASSERT,
    // because a failing ASSERT returns from the test and would leave them changed for later tests.
    auto built = lt::plugin_command(lt::LaunchSpec { bin() / "server", { "--stdio" }, {}, std::nullopt });
    for (const auto& each : saved) {
        if (each.value)
            ::setenv(each.name, each.value->c_str(), 1);
        else
            ::unsetenv(each.name);
    }
    ASSERT_TRUE(built) << built.error();
    const auto& environment = built->environment;
    // Differs from HOME only in case and is left out in the same way.
    EXPECT_FALSE(environment.contains("Home"));
    EXPECT_FALSE(environment.contains("LC_ALL"));
    // LC_CTYPE stays as a name with an empty value, while LC_ALL above is dropped altogether.
    EXPECT_EQ(environment.at("LC_CTYPE"), "");
    EXPECT_EQ(environment.at("TAVRIN_TEST_SECRET"), "");
    // LD_PRELOAD was unset before the call, so this name does not come from the current
    // environment; it is added regardless.
    EXPECT_EQ(environment.at("LD_PRELOAD"), "");
    // Holds for whatever variables the machine running the test has: apart from these three names,
    // a value has to be empty.
    for (const auto& [name, value] : environment)
        EXPECT_TRUE(value.empty() || name == "PATH" || name == "GOENV" || name == "NoDefaultCurrentDirectoryInExePath") << name << "=" << value;
    EXPECT_EQ(built->command, (bin() / "server").string());
}
