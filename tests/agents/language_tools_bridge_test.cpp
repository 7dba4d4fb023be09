// The bridge's language tools answered in the core: the ids a status call reports, queries
// inside the registration (its end, the overall limit), status and installation answers.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "../language_tools/language_tools_fixture.hpp"
#include "agents/bridge_server.hpp"
#include "agents/language_tools_bridge.hpp"
#include "language_tools/language_session.hpp"

namespace lt = tavrin_vazi_lib::language_tools;
namespace lq = tavrin_vazi_lib::language_queries;
namespace fs = std::filesystem;
using namespace tavrin_vazi_lib::agents;
using nlohmann::json;
using tavrin_test::LanguageToolsTest;
using tavrin_test::run_task;
using tavrin_test::write_file;

namespace {

// A refusal comes back as its text. A JSON result is dumped in parentheses, so a comparison with
// an expected sentence fails and shows that result instead of throwing on the wrong alternative.
std::string sentence(const ToolAnswer& answer)
{
    auto* text = std::get_if<std::string>(&answer);
    return text ? *text : "(a result: " + std::get<json>(answer).dump() + ")";
}

// Folds the three outcomes into one string for the table below: the error text, "all" when no list
// was chosen, or the ids in brackets. An empty list becomes "[]", which keeps "no tools" apart
// from "all".
std::string ids_text(const std::expected<std::optional<std::vector<std::string>>, std::string>& ids)
{
    if (!ids)
        return ids.error();
    if (!*ids)
        return "all";
    // The opening bracket makes the size 1 before the first id, so the separator starts with the
    // second: go and web give "[go web]".
    std::string joined = "[";
    for (const auto& id : **ids)
        joined += (joined.size() > 1 ? " " : "") + id;
    return joined + "]";
}

// Gives each test its own data folder and project under temp, and puts the process-wide settings
// back afterwards. Tests change the shared session directly to move between permissions or to drop
// the project.
class LanguageBridgeTest : public LanguageToolsTest {
protected:
    void SetUp() override
    {
        LanguageToolsTest::SetUp();
        // Copied into a string before setenv, which may invalidate the pointer getenv returned. An
        // empty optional records that the variable was unset, so TearDown removes it rather than
        // setting it to something.
        m_saved = std::getenv("XDG_DATA_HOME") ? std::optional<std::string>(std::getenv("XDG_DATA_HOME")) : std::nullopt;
        fs::create_directories(temp.path() / "data");
        ::setenv("XDG_DATA_HOME", (temp.path() / "data").c_str(), 1);
        root = *lt::root();
        fs::create_directories(project());
        session->session_id = "thread-1";
        session->permission = "full";
        session->project_path = project().string();
        // The stub ignores the session it is given, so the tools on offer stay the same when a
        // test changes the permission or the project.
        services.catalog = [](const ChildAgentSession&) {
            return json::array({ { { "name", "language_tool_query" } }, { { "name", "language_tools_status" } }, { { "name", "install_language_tool" } } });
        };
        // The limit is reached through a reference and outlives the test, so a shortened value
        // would carry over into later tests unless it is restored.
        m_saved_limit = bridge_query_limit();
    }
    void TearDown() override
    {
        bridge_query_limit() = m_saved_limit;
        if (m_saved)
            ::setenv("XDG_DATA_HOME", m_saved->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
        LanguageToolsTest::TearDown();
    }
    fs::path project() const { return temp.path() / "project"; }
    // Runs the dispatch to its end on the calling thread, so a test that wants to interfere with a
    // running call needs a second thread.
    ToolAnswer call(const std::string& tool, json arguments)
    {
        return run_task(dispatch_tool_call(*state, services, session, tool, std::move(arguments)));
    }

    std::shared_ptr<ChildAgentState> state = std::make_shared<ChildAgentState>();
    std::shared_ptr<ChildAgentSession> session = std::make_shared<ChildAgentSession>();
    BridgeServices services;

private:
    std::optional<std::string> m_saved;
    std::chrono::milliseconds m_saved_limit {};
};

}

TEST_F(LanguageBridgeTest, status_ids_choose_the_tools_to_report)
{
    // These three files are what the empty-argument case detects. The ids come back in
    // alphabetical order, not in the order of creation.
    write_file(project() / "src/app.ts", "");
    write_file(project() / "go.mod", "");
    write_file(project() / "index.html", "");
    // This file exists, so the refusal of ../elsewhere/x.ts is about leaving the project and not
    // about a missing file.
    write_file(temp.path() / "elsewhere/x.ts", "");
    fs::create_directory_symlink(project() / "src", project() / "linked");
    struct Case {
        const char* arguments;
        const char* expected;
    };
    // A path and an id together narrow the answer: app.ts with python leaves an empty list, not an
    // error. An inner "./" is accepted while a leading one is refused.
    const Case cases[] = {
        { R"({"fullCatalog":true})", "all" },
        { R"({})", "[go typescript web]" },
        { R"({"id":"rust"})", "[rust]" },
        { R"({"path":"src/app.ts"})", "[typescript]" },
        { R"({"path":"src/./app.ts"})", "[typescript]" },
        { R"({"path":"src/app.ts","id":"typescript"})", "[typescript]" },
        { R"({"path":"src/app.ts","id":"python"})", "[]" },
        { R"({"path":"./src/app.ts"})", "Use an existing project-relative file path without traversal." },
        { R"({"path":"../elsewhere/x.ts"})", "Use an existing project-relative file path without traversal." },
        { R"({"path":"linked/app.ts"})", "Language status cannot follow project symlinks." },
        { R"({"path":"src"})", "Language status requires a file inside this thread's project." },
        { R"({"path":"src/missing.ts"})", "The requested project file is unavailable." },
    };
    for (const auto& c : cases)
        EXPECT_EQ(ids_text(status_ids(project(), json::parse(c.arguments))), c.expected) << c.arguments;
    EXPECT_EQ(ids_text(status_ids(temp.path() / "gone", json::parse(R"({"path":"a.ts"})"))), "The thread's project folder is unavailable.");
}

TEST_F(LanguageBridgeTest, a_query_is_answered_in_the_core_and_ends_with_its_registration)
{
    write_file(project() / "main.c", "int x;\n");
    fake_server("clangd", "query-answer");
    // Counting from one, column 5 of "int x;" is the x.
    auto answer = call("language_tool_query", { { "operation", "definition" }, { "path", "main.c" }, { "line", 1 }, { "column", 5 } });
    ASSERT_TRUE(std::holds_alternative<json>(answer)) << sentence(answer);
    EXPECT_EQ(std::get<json>(answer)["result"][0]["path"], "main.c");
    EXPECT_EQ(*session->project_tools_in_flight, 0u);

    // A server that never answers keeps the query in flight until something else ends it.
    fake_server("clangd", "query-hang");
    // The 300 ms give the main thread time to start the query, so the count is expected to be 1
    // before the flag is set. The lambda holds its own reference to the session.
    std::thread ender([session = session] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(*session->project_tools_in_flight, 1u);
        session->query_cancellation.set();
    });
    auto ended = call("language_tool_query", { { "operation", "definition" }, { "path", "main.c" }, { "line", 1 }, { "column", 5 } });
    ender.join();
    // The dispatch sees the ended registration first once the flag is set.
    EXPECT_TRUE(sentence(ended) == "This language-tool registration has ended." || sentence(ended) == "This sub-agent registration has ended.")
        << sentence(ended);
    // Cancellation must release the in-flight count just as a normal answer does.
    EXPECT_EQ(*session->project_tools_in_flight, 0u);
}

TEST_F(LanguageBridgeTest, the_whole_query_has_a_limit_of_its_own)
{
    write_file(project() / "main.c", "int x;\n");
    fake_server("clangd", "query-hang");
    bridge_query_limit() = std::chrono::milliseconds(300);
    // Calls the query directly rather than through dispatch_tool_call, so the timeout sentence has
    // to come from the query itself. The limit is lowered beforehand.
    auto answer = language_tool_query(session, { { "operation", "definition" }, { "path", "main.c" }, { "line", 1 }, { "column", 5 } });
    EXPECT_EQ(sentence(run_task(std::move(answer))), "The complete language query timed out.");
    EXPECT_EQ(*session->project_tools_in_flight, 0u);
}

TEST_F(LanguageBridgeTest, status_and_installation_answers)
{
    write_file(project() / "main.c", "int x;\n");
    fake_server("clangd", "answer");
    auto status = call("language_tools_status", json::object());
    ASSERT_TRUE(std::holds_alternative<json>(status)) << sentence(status);
    const auto& object = std::get<json>(status);
    EXPECT_EQ(object["threadPermission"], "full");
    EXPECT_EQ(object["builtinLspProvider"], "claude");
    EXPECT_EQ(object["activation"],
        "Installed enabled servers are available to language_tool_query for all providers. Claude's built-in LSP integration updates on the next turn.");
    ASSERT_EQ(object["languageTools"]["tools"].size(), 1u);
    EXPECT_EQ(object["languageTools"]["tools"][0]["id"], "cpp");
    // A plain status must not claim a verified server; only the call with verify set below does.
    EXPECT_NE(object["languageTools"]["tools"][0]["health"], "verified");

    auto verified = call("language_tools_status", { { "verify", true } });
    ASSERT_TRUE(std::holds_alternative<json>(verified)) << sentence(verified);
    EXPECT_EQ(std::get<json>(verified)["languageTools"]["tools"][0]["health"], "verified") << std::get<json>(verified).dump();

    session->permission = "read-only";
    EXPECT_EQ(sentence(call("install_language_tool", { { "id", "docker" } })),
        "This thread is read-only and cannot install language tools. You can install them manually in Settings > Tools & MCP > Language tools.");
    session->permission = "ask";
    EXPECT_EQ(sentence(call("install_language_tool", { { "id", "docker" } })),
        "Language-tool installation needs approval. Ask mode cannot approve this managed installation; ask the user to install it in "
        "Settings > Tools & MCP > Language tools.");
    // Neither refusal may leave a trace of the tool on disk.
    EXPECT_FALSE(fs::exists(root / "tools/docker"));
    // The permission is still "ask" here, so the installation answer below shows that the project
    // check comes before the permission check.
    session->project_path.reset();
    EXPECT_EQ(sentence(call("language_tools_status", json::object())), "Language-tool status and setup require a project thread.");
    EXPECT_EQ(sentence(call("install_language_tool", { { "id", "docker" } })), "Language-tool status and setup require a project thread.");
    EXPECT_EQ(sentence(call("language_tool_query", { { "operation", "symbols" }, { "path", "a.c" } })), "Language queries require a project thread.");
}
