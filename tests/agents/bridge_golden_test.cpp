// The tool catalogues and instructions agents are given, kept as golden files: any change to a
// description, a schema or a sentence an agent reads shows up here as a difference to review.
// TAVRIN_UPDATE_GOLDEN=1 writes the files anew after an intended change.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/bridge_catalog.hpp"

using namespace tavrin_vazi_lib::agents;
namespace fs = std::filesystem;

namespace {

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
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Compares `text` with the golden file `name`, or writes it when asked to.
void expect_golden(const std::string& name, const std::string& text)
{
    auto path = golden_folder / name;
    if (const char* update = std::getenv("TAVRIN_UPDATE_GOLDEN"); update && std::string(update) == "1") {
        fs::create_directories(golden_folder);
        std::ofstream(path, std::ios::binary) << text;
        return;
    }
    ASSERT_TRUE(fs::exists(path)) << path << " is missing (TAVRIN_UPDATE_GOLDEN=1 writes it)";
    EXPECT_EQ(text, read_text(path)) << "differs from " << path;
}

}

TEST(BridgeGoldenTest, catalogues_and_instructions_match_their_golden_files)
{
    struct Case {
        const char* name;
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
        for (const char* provider : { "claude", "openai" })
            expect_golden(std::string(c.name) + ".instructions." + provider + ".txt", bridge_instructions(catalog, provider) + "\n");
    }
}
