/*
 * Checks how a row of the tool catalog turns into something that can be started. Lookups go from a
 * binary name or a managed installation to launch specs, and a spec then goes either to the
 * builder of the child's environment or to the check that keeps launches out of the project.
 * Everything happens in the fixture's temporary tree, and the answers follow the files present at
 * the moment of the call, so many tests add, move or remove a file between two identical calls.
 * The last test covers access modes and tool selection and needs no files.
 */
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "language_tools/launch_safety.hpp"
#include "language_tools/launches.hpp"
#include "language_tools_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace lt = tavrin_vazi_lib::language_tools;
namespace fs = std::filesystem;
using tavrin_test::LanguageToolsTest;
using tavrin_test::write_file;

namespace {

// Sets the mode with chmod because the mode of a newly created file is subject to the umask, while
// chmod applies the bits exactly. The binary lookup depends on the execute bit.
void executable(const fs::path& path, ::mode_t mode = 0755)
{
    write_file(path, "#!/bin/sh\n");
    ::chmod(path.c_str(), mode);
}

/// A complete npm installation of a row's scripts (and the TypeScript SDK) under `prefix`.
void install_scripts(const lt::LanguageToolSpec& row, const fs::path& prefix)
{
    // Each entry pairs a package folder with a script path inside it. The files stay empty because
    // finding a launch needs them to exist, not to run.
    for (const auto& [package, script] : row.entries)
        write_file(prefix / "node_modules" / package / script, "");
    write_file(prefix / "node_modules/typescript/lib/tsserver.js", "");
    write_file(prefix / "node_modules/typescript/lib/typescript.js", "");
}

}

TEST_F(LanguageToolsTest, system_binary_searches_only_its_folders_and_keeps_links)
{
    EXPECT_FALSE(lt::system_binary("clangd"));
    write_file(bin() / "clangd", "");
    ::chmod((bin() / "clangd").c_str(), 0644);
    EXPECT_FALSE(lt::system_binary("clangd")) << "a file without an execute bit is passed over";
    // The unusable copy in bin() is still there, so this also shows that a file without the
    // execute bit does not end the search: later folders are still tried.
    executable(home() / ".local/bin/clangd");
    EXPECT_EQ(lt::system_binary("clangd"), home() / ".local/bin/clangd");

    executable(temp.path() / "real-node");
    fs::create_symlink(temp.path() / "real-node", bin() / "node");
    // The expected value is the link's own path, not real-node; a lookup that resolved links would
    // fail here.
    EXPECT_EQ(lt::system_binary("node"), bin() / "node");
}

TEST_F(LanguageToolsTest, nvm_versions_are_tried_greatest_name_first)
{
    for (const char* version : { "v18.20.0", "v20.11.1", "v22.3.0" })
        executable(home() / ".nvm/versions/node" / version / "bin/node");
    // The names differ at the third character, where '2' in v22.3.0 beats '0' in v20.11.1 and both
    // beat v18.20.0 one character earlier.
    EXPECT_EQ(lt::system_binary("node"), home() / ".nvm/versions/node/v22.3.0/bin/node");
    // The nvm folders are found through the home folder, so without one the three installations
    // still on disk no longer count.
    lt::parameters().home = [] { return std::optional<fs::path> {}; };
    EXPECT_FALSE(lt::system_binary("node"));
}

TEST_F(LanguageToolsTest, managed_prefix_needs_a_uuid_and_real_folders)
{
    lt::Settings settings;
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    settings.installations["go"] = id;
    // A well-formed id is not enough: the folder it names must exist as well.
    EXPECT_FALSE(lt::managed_prefix(root, settings, "go")) << "missing folder";
    fs::create_directories(root / "tools/go" / id);
    EXPECT_EQ(lt::managed_prefix(root, settings, "go"), root / "tools/go" / id);
    settings.installations["go"] = "latest";
    EXPECT_FALSE(lt::managed_prefix(root, settings, "go"));
    settings.installations["go"] = id;
    // The id is valid again and the link makes the same path lead to the same folders, so the
    // linked parent alone causes the refusal.
    fs::rename(root / "tools", temp.path() / "elsewhere");
    fs::create_directory_symlink(temp.path() / "elsewhere", root / "tools");
    EXPECT_FALSE(lt::managed_prefix(root, settings, "go"));
}

TEST_F(LanguageToolsTest, npm_launches_prefer_a_complete_managed_prefix)
{
    executable(bin() / "node");
    const auto& typescript = *lt::find_tool("typescript");
    // The runtime alone gives no launch; the row's scripts must be found too.
    EXPECT_TRUE(lt::launches(typescript, std::nullopt).empty());

    install_scripts(typescript, npm_folder());
    // The name "p" is no UUID, yet it serves here: launches() takes the prefix as given, and the
    // id check belongs to managed_prefix.
    auto prefix = root / "tools/typescript/p";
    write_file(prefix / "node_modules/typescript-language-server/lib/cli.mjs", "");
    // The managed prefix lacks the SDK: the global installation serves.
    auto found = lt::launches(typescript, prefix);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].command, bin() / "node");
    EXPECT_EQ(found[0].args,
        (std::vector<std::string> { (npm_folder() / "node_modules/typescript-language-server/lib/cli.mjs").string(), "--stdio" }));
    // The SDK path comes from the same installation as the server script, so a launch does not mix
    // the two prefixes.
    EXPECT_EQ(found[0].initialization_options->at("tsserver").at("path"),
        (npm_folder() / "node_modules/typescript/lib/tsserver.js").string());

    // Now both installations are complete, and the managed one must win over the global one.
    install_scripts(typescript, prefix);
    found = lt::launches(typescript, prefix);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0].args[0].starts_with(prefix.string()));

    const auto& web = *lt::find_tool("web");
    install_scripts(web, npm_folder());
    auto servers = lt::launches(web, std::nullopt);
    // One row can give several launches, in a fixed order, each with its own extensions and
    // options.
    ASSERT_EQ(servers.size(), 3u);
    EXPECT_TRUE(servers[0].args[0].ends_with("vscode-html-language-server"));
    EXPECT_EQ(servers[1].extensions.size(), 3u);
    EXPECT_FALSE(servers[2].initialization_options);
}

TEST_F(LanguageToolsTest, native_launches_use_the_managed_bin_then_the_system)
{
    const auto& go = *lt::find_tool("go");
    auto prefix = root / "tools/go/p";
    executable(prefix / "bin/gopls");
    auto found = lt::launches(go, prefix);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].command, prefix / "bin/gopls");
    EXPECT_EQ(found[0].args, (std::vector<std::string> { "serve" }));
    // The prefix is still passed after its binary is gone. Nothing is found until a system copy
    // exists, which shows the fallback is decided by the file and not by the presence of a prefix.
    fs::remove(prefix / "bin/gopls");
    EXPECT_TRUE(lt::launches(go, prefix).empty());
    executable(bin() / "gopls");
    EXPECT_EQ(lt::launches(go, prefix).at(0).command, bin() / "gopls");
    EXPECT_TRUE(lt::launches(*lt::find_tool("rust"), std::nullopt).empty());
}

TEST_F(LanguageToolsTest, servers_get_a_cleared_environment_and_a_computed_path)
{
    tavrin_test::ScopedEnv env;
    env.set("NODE_OPTIONS", "--require /tmp/evil.js");
    env.set("GOFLAGS", "-mod=mod");
    env.set("npm_config_registry", "http://evil");
    // The mixed-case spelling shows that npm's variables are kept out however their names are
    // capitalised.
    env.set("Npm_Config_Cache", "/tmp/evil");
    env.set("LANG", "C.UTF-8");
    env.set("TMPDIR", "/tmp");
    env.set("SHELL", "/bin/evil");
    executable(bin() / "node");
    lt::LaunchSpec launch { bin() / "node", { "--stdio" }, {}, std::nullopt };
    auto built = lt::command(launch, root);
    auto environment = built.build_environment();
    // Entries have the form NAME=value. Including the '=' in the prefix keeps a longer variable
    // name from matching.
    auto has = [&](std::string_view prefix) {
        return std::ranges::any_of(environment, [&](const std::string& entry) { return entry.starts_with(prefix); });
    };
    EXPECT_FALSE(has("NODE_OPTIONS="));
    EXPECT_FALSE(has("GOFLAGS="));
    EXPECT_FALSE(has("npm_config_registry="));
    EXPECT_FALSE(has("Npm_Config_Cache="));
    EXPECT_FALSE(has("SHELL="));
    EXPECT_FALSE(has("USER="));
    EXPECT_TRUE(has("LANG=C.UTF-8"));
    EXPECT_TRUE(has("TMPDIR=/tmp"));
    // Its own folder, node's folder again (duplicates stay), then the fixed folders.
    auto path = "PATH=" + bin().string() + ":" + bin().string() + ":/usr/bin:/bin:/usr/sbin";
    // Only the start of the value is compared, so further folders may follow the fixed ones listed
    // here.
    EXPECT_TRUE(has(path)) << path;
}

TEST_F(LanguageToolsTest, launches_from_inside_the_project_are_refused)
{
    auto project = temp.path() / "project";
    executable(project / "rust-analyzer");
    lt::LaunchSpec inside { project / "rust-analyzer", {}, {}, std::nullopt };
    const std::string scoped = "Project-scoped language tools cannot execute a server, script, or runtime stored inside this "
                               "project. Install a separate managed copy in Settings.";
    EXPECT_EQ(lt::validate_launch_project(inside, project).error(), scoped);
    // The same launch passes for another project: what counts is where the file lies relative to
    // the project, not the file itself.
    EXPECT_TRUE(lt::validate_launch_project(inside, temp.path() / "other"));

    executable(bin() / "node");
    write_file(project / "server.js", "");
    // The link lies outside the project and its target inside. The refusal shows that script
    // arguments are judged by where they lead, not only the command.
    fs::create_symlink(project / "server.js", bin() / "server.js");
    lt::LaunchSpec linked { bin() / "node", { (bin() / "server.js").string(), "--stdio" }, {}, std::nullopt };
    EXPECT_EQ(lt::validate_launch_project(linked, project).error(), scoped);

    auto sdk = temp.path() / "sdk";
    write_file(sdk / "tsserver.js", "");
    // An SDK folder named in the initialization options is checked as well, and it needs both
    // tsserver.js and typescript.js.
    lt::LaunchSpec typescript { bin() / "node", {}, {}, nlohmann::json { { "typescript", { { "tsdk", sdk.string() } } } } };
    EXPECT_EQ(lt::validate_launch_project(typescript, project).error(), "The language server executable or runtime is unavailable.");
    write_file(sdk / "typescript.js", "");
    EXPECT_TRUE(lt::validate_launch_project(typescript, project));
    // The two SDK files plus 1022 more make 1024 entries, which still pass; one-more.txt makes
    // 1025 and is refused.
    for (int i = 0; i < 1022; ++i)
        write_file(sdk / ("f" + std::to_string(i) + ".txt"), "");
    EXPECT_TRUE(lt::validate_launch_project(typescript, project)) << "1024 entries are checked";
    write_file(sdk / "one-more.txt", "");
    EXPECT_EQ(lt::validate_launch_project(typescript, project).error(),
        "The language server SDK inventory is unavailable or exceeds its limit.");

    typescript.initialization_options = nlohmann::json { { "typescript", { { "tsdk", "lib" } } } };
    EXPECT_EQ(lt::validate_launch_project(typescript, project).error(), "The language server runtime path must be absolute.");
    typescript.initialization_options = nlohmann::json { { "typescript", { { "tsdk", 5 } } } };
    EXPECT_EQ(lt::validate_launch_project(typescript, project).error(), "The language server runtime path is invalid.");
    // With no launches there is nothing to refuse, so an empty list counts as valid.
    EXPECT_TRUE(lt::all_launches_valid({}, project));
}

TEST(LanguageToolModes, full_access_and_selection)
{
    EXPECT_TRUE(lt::server_allowed_in_mode("rust", "full"));
    EXPECT_FALSE(lt::server_allowed_in_mode("rust", "ask"));
    EXPECT_FALSE(lt::server_allowed_in_mode("rust", "read-only"));
    EXPECT_TRUE(lt::server_allowed_in_mode("yaml", "read-only"));
    // Mode names are compared exactly, so "Full" does not grant what "full" does.
    EXPECT_FALSE(lt::server_allowed_in_mode("php", "Full"));
    std::map<std::string, bool> enabled { { "python", false } };
    std::set<std::string> ids { "go", "python", "web" };
    // An id without an entry in the map counts as enabled. Python drops out as disabled and go
    // because "ask" does not allow it, which leaves web; without a mode only the enabled filter
    // applies and go returns.
    EXPECT_EQ(lt::selected_tool_ids(ids, enabled, std::string("ask")), (std::vector<std::string> { "web" }));
    EXPECT_EQ(lt::selected_tool_ids(ids, enabled, std::nullopt), (std::vector<std::string> { "go", "web" }));
}
