// The tool catalogues and instructions agents are given, and the files and launch of a
// registration, kept as golden files: any change to a description, a schema, a sentence an
// agent reads or what an agent is told to start shows up here as a difference to review.
// TAVRIN_UPDATE_GOLDEN=1 writes the files anew after an intended change.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/bridge_catalog.hpp"
#include "agents/bridge_registrations.hpp"
#include "agents/bridge_session_file.hpp"
#include "agents/live_bridge_server.hpp"
#include "agents/session_start.hpp"
#include "support/async_support.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

using namespace tavrin_vazi_lib::agents;
namespace fs = std::filesystem;

namespace {

// The folder lies in the source tree, named by a build macro, so an update writes where the files
// are kept and a run finds them from whatever working directory it starts in.
const fs::path golden_folder = fs::path(TAVRIN_TESTS_SOURCE_DIR) / "agents" / "golden";

ChildAgentTarget golden_target(std::string id, std::string provider, std::string model, std::string label)
{
    ChildAgentTarget made;
    made.id = std::move(id);
    made.provider = std::move(provider);
    made.model = std::move(model);
    made.label = std::move(label);
    return made;
}

std::string read_text(const fs::path& path)
{
    // Binary mode keeps line endings as they are, so the comparison is exact. A file that cannot
    // be opened reads as an empty string here, which is why expect_golden first checks that it
    // exists.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void replace_all(std::string& text, const std::string& from, const std::string& to)
{
    // An empty search text is found at any position, so the loop below would go on inserting
    // without end.
    if (from.empty())
        return;
    // The search goes on behind the inserted text, so a replacement that contains the search text
    // is not replaced again: with a becoming aa, ba turns into baa and the loop stops.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Compares `text` with the golden file `name`, or writes it when asked to.
void expect_golden(const std::string& name, const std::string& text)
{
    auto path = golden_folder / name;
    // Only the exact value 1 writes files; an unset variable or another value, such as 0 or true,
    // compares as usual.
    if (const char* update = std::getenv("TAVRIN_UPDATE_GOLDEN"); update && std::string(update) == "1") {
        fs::create_directories(golden_folder);
        std::ofstream(path, std::ios::binary) << text;
        return;
    }
    // ASSERT_TRUE leaves only this function, so the calling test goes on to its next file and one
    // run can report several missing or differing files.
    ASSERT_TRUE(fs::exists(path)) << path << " is missing (TAVRIN_UPDATE_GOLDEN=1 writes it)";
    EXPECT_EQ(text, read_text(path)) << "differs from " << path;
}

}

TEST(BridgeGoldenTest, catalogues_and_instructions_match_their_golden_files)
{
    struct Case {
        const char* name;
        // Starts from default options and sets just what makes its case different; no-project sets
        // nothing, so its files show what the defaults give.
        std::function<void(CatalogOptions&)> shape;
    };
    const Case cases[] = {
        { "proposals-only", [](CatalogOptions& o) { o.has_project_folder = true; } },
        { "no-project", [](CatalogOptions&) {} },
        { "crew-ask", [](CatalogOptions& o) {
             o.has_project_folder = true;
             o.targets = { golden_target("reviewer", "claude", "claude-model", "Reviewer"), golden_target("coder", "openai", "gpt-x", "Coder") };
             o.max_concurrent = 3;
             o.model_guidance = { { "openai", "gpt-x", "Good at long refactors." } };
         } },
        { "crew-full-collaboration", [](CatalogOptions& o) {
             o.has_project_folder = true;
             o.targets = { golden_target("alpha", "openai", "gpt-x", "Alpha") };
             o.max_concurrent = 2;
             o.collaboration_v2 = true;
             o.permission = "full";
         } },
        { "child-with-parent-messaging", [](CatalogOptions& o) {
             o.has_project_folder = true;
             o.child_thread = true;
             o.parent_messaging = true;
         } },
        { "native-delegation", [](CatalogOptions& o) {
             o.has_project_folder = true;
             o.targets = { golden_target("alpha", "openai", "gpt-x", "Alpha") };
             o.native_delegation = true;
         } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CatalogOptions options;
        c.shape(options);
        auto catalog = bridge_tool_catalog(options);
        expect_golden(std::string(c.name) + ".catalog.json", catalog.dump(2) + "\n");
        // The instructions are built from the catalogue for a given provider, so each case has
        // three files: no-project has no-project.catalog.json, no-project.instructions.claude.txt
        // and no-project.instructions.openai.txt.
        for (const char* provider : { "claude", "openai" })
            expect_golden(std::string(c.name) + ".instructions." + provider + ".txt", bridge_instructions(catalog, provider) + "\n");
    }
}

TEST(BridgeGoldenTest, registration_files_and_launch_match_their_golden_files)
{
    struct Case {
        const char* name;
        std::function<void(ChildAgentSessionOptions&)> shape;
    };
    const Case cases[] = {
        { "claude-project-proposals", [](ChildAgentSessionOptions& o) { o.provider = "claude"; } },
        { "openai-crew-ask", [](ChildAgentSessionOptions& o) {
             o.provider = "openai";
             o.targets = { golden_target("reviewer", "claude", "claude-model", "Reviewer") };
             o.max_concurrent = 2;
         } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavrin_test::TempDir home;
        tavrin_test::TempDir project;
        // Has to be set before register_session runs: the registration folder is placed under this
        // directory, as the folder check further down expects.
        tavrin_test::ScopedEnv data("XDG_DATA_HOME", home.path().c_str());
        auto state = std::make_shared<ChildAgentState>();
        auto services = application_bridge_services(state);
        ChildAgentSessionOptions options;
        options.session_id = "thread-1";
        // These values are set before shape runs, so a case can override them: openai-crew-ask
        // raises max_concurrent from 1 to 2.
        options.max_concurrent = 1;
        options.project_path = project.path().string();
        c.shape(options);
        auto launch = tavrin_test::run_task(register_session(state, services, options));
        ASSERT_TRUE(launch) << launch.error();
        auto session_text = read_text(launch->args[1]);
        // The raw text is parsed before anything is replaced, since normalise needs the actual URL
        // and token to search for.
        auto file = parse_bridge_session_file(session_text);
        ASSERT_TRUE(file);
        auto folder = fs::path(launch->args[1]).parent_path();
        // What differs from run to run: the addresses, the secrets and the paths.
        auto normalise = [&](std::string text) {
            auto slash = file->url.rfind('/');
            replace_all(text, file->url.substr(slash + 1), "$PATH_TOKEN");
            // The URL has 17 characters up to and including the colon before the port, so the port
            // runs from there to the last slash. With port 40000 the slash is at 22, and 22 - 17 =
            // 5 digits are taken. Searching with the host and the slash around them leaves the
            // same digits elsewhere alone.
            replace_all(text, "127.0.0.1:" + file->url.substr(17, slash - 17) + "/", "127.0.0.1:$PORT/");
            replace_all(text, file->session_token, "$SESSION_TOKEN");
            replace_all(text, folder.string(), "$DATA/dev.tavrin.zedi/child-agents/$PID/$FOLDER");
            replace_all(text, launch->registration_id, "$REGISTRATION");
            replace_all(text, bridge_executable().string(), "$BRIDGE");
            return text;
        };
        // normalise turns the whole folder path into fixed text, so the golden files could not
        // show a folder made in the wrong place. This checks its real location, including the
        // process id.
        EXPECT_EQ(folder.parent_path(), home.path() / "dev.tavrin.zedi" / "child-agents" / std::to_string(::getpid()));
        expect_golden(std::string(c.name) + ".session.json", normalise(session_text) + "\n");
        expect_golden(std::string(c.name) + ".mcp.json", normalise(read_text(launch->config_path)) + "\n");
        expect_golden(std::string(c.name) + ".launch.json", normalise(launch_json(*launch).dump(2)) + "\n");
        tavrin_test::run_task(end_bridge_session(*state, "thread-1"));
    }
}
