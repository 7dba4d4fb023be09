// The real clangd and real npm installs from the embedded recipes (the npm registry is
// reached as the application reaches it).
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "language_tools/catalog.hpp"
#include "language_tools/installer.hpp"
#include "language_tools/language_recipes.hpp"
#include "language_tools/probe.hpp"
#include "language_tools_fixture.hpp"
#include "support/async_support.hpp"
#include "support/test_support.hpp"

namespace lt = tavrin_vazi_lib::language_tools;
namespace recipes = tavrin_vazi_lib::language_recipes;
namespace fs = std::filesystem;
using nlohmann::json;
using tavrin_test::LanguageToolsTest;
using tavrin_test::read_file;
using tavrin_test::run_task;

namespace {

// Runs real servers and installations in the temporary root. install and settings both fetch the
// runtime for that root, so a test sees what its installation recorded.
class RealServersTest : public LanguageToolsTest {
protected:
    void SetUp() override
    {
        LanguageToolsTest::SetUp();
        // npm servers run on node, which must be found in the bin folder because it is the only
        // fixed search folder.
        fs::create_symlink("/usr/bin/node", bin() / "node");
    }
    void TearDown() override
    {
        // A test may have swapped in its own recipes for the whole process; nullopt removes them,
        // even if the test failed halfway.
        recipes::use_recipes(std::nullopt);
        LanguageToolsTest::TearDown();
    }
    std::expected<void, std::string> install(const std::string& id)
    {
        return run_task(lt::install_tool(nullptr, root, id, *lt::runtime(root), false, std::nullopt));
    }
    lt::Settings settings() { return run_task((*lt::runtime(root))->copy_settings()); }
};

}

TEST_F(RealServersTest, clangd_answers_initialize)
{
    ASSERT_TRUE(fs::exists("/usr/bin/clangd")) << "clangd is a test prerequisite (scripts/packages.txt)";
    // The link puts the system's clangd where the search looks, so no installation is needed.
    fs::create_symlink("/usr/bin/clangd", bin() / "clangd");
    auto verified = run_task(lt::verify_tool(*lt::find_tool("cpp"), root, lt::Settings {}, std::nullopt));
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->size(), 1u);
}

TEST_F(RealServersTest, the_npm_servers_answer_initialize)
{
    // Installed by scripts/setup.sh from the same recipes; each is found as a global npm
    // installation, with the TypeScript SDK of its own folder and the web row's three servers.
    auto servers = fs::path(__FILE__).parent_path().parent_path() / "language_servers";
    for (const char* id : { "typescript", "python", "web", "yaml", "bash", "docker" }) {
        ASSERT_TRUE(fs::exists(servers / id / "node_modules")) << id << " is a test prerequisite (scripts/setup.sh)";
        // Only one tool's folder is listed at a time, so a server cannot be found by way of
        // another tool's installation.
        lt::parameters().npm_folders = { servers / id };
        const auto& row = *lt::find_tool(id);
        auto verified = run_task(lt::verify_tool(row, root, lt::Settings {}, std::nullopt));
        ASSERT_TRUE(verified) << id << ": " << verified.error();
        // Each server of the row has to answer: the web tool must yield three verified servers,
        // not just its first.
        EXPECT_EQ(verified->size(), row.server_count()) << id;
    }
}

TEST_F(RealServersTest, docker_installs_exactly_its_lock_and_answers)
{
    auto installed = install("docker");
    ASSERT_TRUE(installed) << installed.error();
    auto recorded = settings();
    ASSERT_TRUE(recorded.installations.contains("docker"));
    // The recorded id is also the name of the folder that holds the installation.
    auto folder = root / "tools/docker" / recorded.installations["docker"];
    auto lock = json::parse(recipes::recipe("docker")->package_lock);
    std::size_t packages = 0;
    for (const auto& [key, entry] : lock["packages"].items()) {
        // The empty key in an npm lock describes the project itself and not an installed package.
        if (key.empty())
            continue;
        ++packages;
        // Keys of the lock are paths relative to the installation: "node_modules/x" leads to
        // node_modules/x/package.json.
        auto manifest = json::parse(read_file(folder / key / "package.json"));
        EXPECT_EQ(manifest["version"], entry["version"]) << key;
    }
    std::size_t found = 0;
    // Counts package.json files exactly one folder below a node_modules, nested ones included. A
    // file such as node_modules/x/lib/package.json belongs to no package of its own and is passed
    // over.
    for (const auto& entry : fs::recursive_directory_iterator(folder / "node_modules"))
        if (entry.path().filename() == "package.json" && entry.path().parent_path().parent_path().filename() == "node_modules")
            ++found;
    // Scoped packages sit one level deeper, as in node_modules/@scope/x/package.json, so the first
    // loop misses them.
    for (const auto& entry : fs::recursive_directory_iterator(folder / "node_modules"))
        if (entry.path().filename() == "package.json" && entry.path().parent_path().parent_path().parent_path().filename() == "node_modules"
            && entry.path().parent_path().parent_path().filename().native().starts_with("@"))
            ++found;
    // The loop over the lock showed that each locked package is present in its version; equal
    // counts then rule out extra ones.
    EXPECT_EQ(found, packages) << "nothing beyond the lock";
}

TEST_F(RealServersTest, an_altered_integrity_fails_npm_and_leaves_no_attempt)
{
    const auto* docker = recipes::recipe("docker");
    static std::string lock;
    // Assigned separately because a static is initialised only once, and a repeated run would
    // otherwise begin with the altered text.
    lock = docker->package_lock;
    // Another valid SHA-512 for the server's own tarball.
    auto at = lock.find("\"integrity\": \"sha512-", lock.find("node_modules/dockerfile-language-server-nodejs\""));
    // The inner search finds the server's own key, closing quote included, so the outer one stops
    // at the first integrity entry after it.
    ASSERT_NE(at, std::string::npos);
    auto digest = at + std::string("\"integrity\": \"sha512-").size();
    // Swaps the first character of the digest for another Base64 letter. Length and form stay
    // valid, so the recipe is still accepted and the mismatch only shows when npm compares the
    // download.
    lock[digest] = lock[digest] == 'A' ? 'B' : 'A';
    static std::array<recipes::Recipe, 1> altered;
    altered[0] = recipes::Recipe { docker->id, docker->package_json, lock, 1 };
    // A span does not own its elements, so the array is static and outlives the test body until
    // TearDown removes the override.
    recipes::use_recipes(std::span<const recipes::Recipe>(altered));
    auto failed = install("docker");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
        "The language tool installer failed (exit 1). Check internet access and the required toolchain, then retry in Settings.");
    // The returned message is also stored in the settings, under the tool's id.
    EXPECT_EQ(settings().errors.at("docker"), failed.error());
    // The tool's folder may be absent or exist without content; either way no partial installation
    // remains.
    EXPECT_FALSE(fs::exists(root / "tools/docker") && !fs::is_empty(root / "tools/docker"));
}
