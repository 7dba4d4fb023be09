/*
 * Tests installing a language tool from the request to the recorded result, with shell scripts
 * standing in for Node.js and npm so that nothing is downloaded. Each test shapes the outcome by
 * rewriting small files that the scripts read on every run, then calls install and compares the
 * error, the saved settings, the attempt folders and the announced generations. Set-up leaves a
 * passing Node.js check and an npm that succeeds without installing anything, so a test that needs
 * a working installation must first call npm_installs_docker.
 */
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "language_tools/catalog.hpp"
#include "language_tools/installer.hpp"
#include "language_tools/status.hpp"
#include "language_tools_fixture.hpp"
#include "support/async_support.hpp"
#include "support/test_support.hpp"

namespace lt = tavrin_vazi_lib::language_tools;
namespace fs = std::filesystem;
using nlohmann::json;
using tavrin_test::LanguageToolsTest;
using tavrin_test::read_file;
using tavrin_test::run_task;
using tavrin_test::write_file;

namespace {

/// A fake Node.js with npm: the version check exits with the code in node-check, npm runs
/// npm-run.sh, and any other script is served by the fake language server.
class InstallTest : public LanguageToolsTest {
protected:
    void SetUp() override
    {
        LanguageToolsTest::SetUp();
        config = temp.path() / "config";
        fs::create_directories(config);
        // The fake Node.js exits with this number when asked to run its version check, so "0"
        // passes and "1" counts as too old.
        write_file(config / "node-check", "0");
        npm_script("exit 0");
        // npm-cli.js is looked for in the second argument because an option precedes it. The
        // arguments are saved before npm-run.sh starts, so they survive a failing run. Using exec
        // keeps the same process, so the exit code or signal of npm-run.sh is what the installer
        // sees.
        script("node", "if [ \"$1\" = -e ]; then exit $(cat " + (config / "node-check").string() + "); fi\n"
                       "case \"$2\" in *npm-cli.js) echo \"$@\" > " + (config / "npm-arguments").string() + "; exec /bin/sh "
            + (config / "npm-run.sh").string() + " \"$@\";; esac\nexec " + fake_server_path() + " answer");
        // An empty file is enough, because the fake Node.js matches the path and never runs the
        // script.
        write_file(temp.path() / "lib/node_modules/npm/bin/npm-cli.js", "");
    }
    void npm_script(const std::string& body) { write_file(config / "npm-run.sh", body + "\n"); }
    /// npm that "installs" the docker server's script under its prefix.
    void npm_installs_docker()
    {
        // The loop walks the arguments until it finds --prefix and keeps the value after it. The
        // script therefore lands in whichever folder the installer chose, which the test cannot
        // know beforehand.
        npm_script("while [ $# -gt 0 ]; do if [ \"$1\" = --prefix ]; then prefix=$2; fi; shift; done\n"
                   "mkdir -p \"$prefix/node_modules/dockerfile-language-server-nodejs/bin\"\n"
                   "echo server > \"$prefix/node_modules/dockerfile-language-server-nodejs/bin/docker-langserver\"");
    }
    // Runs one installation to its end and collects each announced generation. By default it acts
    // as the user's own request; automatic makes it subject to the settings.
    std::expected<void, std::string> install(const std::string& id, bool automatic = false)
    {
        auto state = lt::runtime(root);
        return run_task(lt::install_tool(
            [this](std::uint64_t generation) { announced.push_back(generation); }, root, id, *state, automatic, std::nullopt));
    }
    // Returns a fresh copy on each call, so a copy taken before an installation does not show its
    // result.
    lt::Settings settings() { return run_task((*lt::runtime(root))->copy_settings()); }
    // Counts the entries under the tool's folder. The error code form keeps a folder that was
    // never created from throwing, and such a folder counts as zero attempts.
    std::size_t attempts(const std::string& id)
    {
        std::error_code error;
        auto entries = fs::directory_iterator(root / "tools" / id, error);
        return error ? 0 : static_cast<std::size_t>(std::distance(entries, fs::directory_iterator()));
    }

    fs::path config;
    std::vector<std::uint64_t> announced;
};

}

TEST_F(InstallTest, an_installation_is_proved_then_recorded)
{
    npm_installs_docker();
    auto installed = install("docker");
    ASSERT_TRUE(installed) << installed.error();
    auto recorded = settings();
    ASSERT_TRUE(recorded.installations.contains("docker"));
    // The settings record only the name of the attempt's folder, so the path has to be built from
    // the root and the tool id.
    auto folder = root / "tools/docker" / recorded.installations["docker"];
    // The fake npm writes nothing but the server script, so both files must come from the
    // installer. The ci command needs the lock file in place before it runs.
    EXPECT_TRUE(fs::exists(folder / "package.json"));
    EXPECT_TRUE(fs::exists(folder / "package-lock.json"));
    auto arguments = read_file(config / "npm-arguments");
    // The full command line is pinned, with its order. The two npmrc paths and the cache lie under
    // the test's root, which keeps the user's own npm configuration and cache out of the
    // installation. The final newline comes from echo.
    EXPECT_EQ(arguments,
        "--use-openssl-ca " + (bin() / "../lib/node_modules/npm/bin/npm-cli.js").string()
            + " ci --ignore-scripts --no-audit --no-fund --omit=dev --include=optional --install-strategy=hoisted "
              "--registry=https://registry.npmjs.org --prefix " + folder.string() + " --userconfig "
            + (root / "empty-user-npmrc").string() + " --globalconfig " + (root / "empty-global-npmrc").string() + " --cache "
            + (root / "npm-cache").string() + "\n");
    EXPECT_EQ(announced.size(), 2u) << "installing, then installed";
    EXPECT_LT(announced[0], announced[1]);
    auto status = run_task(lt::tool_statuses(root, *lt::runtime(root), 1, std::vector<std::string> { "docker" }));
    EXPECT_EQ((*status)["tools"][0]["state"], "installed");
    EXPECT_EQ((*status)["tools"][0]["health"], "verified");
    // Usable now: a second request installs nothing.
    EXPECT_TRUE(install("docker"));
    EXPECT_EQ(attempts("docker"), 1u);
}

TEST_F(InstallTest, failed_attempts_are_recorded_and_leave_no_folder)
{
    struct Case {
        std::string npm;
        std::string sentence;
    };
    // The second case has the shell kill itself, so there is no exit code and the sentence says
    // "terminated". The third succeeds as a process but leaves no server script behind, so a zero
    // exit alone must not count as installed.
    std::vector<Case> cases {
        { "exit 1", "The language tool installer failed (exit 1). Check internet access and the required toolchain, then retry in Settings." },
        { "kill -9 $$", "The language tool installer failed (exit terminated). Check internet access and the required toolchain, then retry in Settings." },
        { "exit 0", "The installer finished without a complete language server." },
    };
    for (const auto& [npm, sentence] : cases) {
        npm_script(npm);
        auto failed = install("docker");
        ASSERT_FALSE(failed) << npm;
        EXPECT_EQ(failed.error(), sentence);
        // The same sentence is both returned and saved, so the status can still show it after the
        // request has ended.
        EXPECT_EQ(settings().errors.at("docker"), sentence);
        EXPECT_FALSE(settings().installations.contains("docker"));
        EXPECT_EQ(attempts("docker"), 0u) << npm;
    }
    // Each failure replaced the one before, so the status shows the sentence of the last case.
    auto status = run_task(lt::tool_statuses(root, *lt::runtime(root), 1, std::vector<std::string> { "docker" }));
    EXPECT_EQ((*status)["tools"][0]["state"], "error");
    EXPECT_EQ((*status)["tools"][0]["detail"], cases.back().sentence);

    npm_installs_docker();
    ASSERT_TRUE(install("docker"));
    EXPECT_FALSE(settings().errors.contains("docker")) << "a success clears the error";
}

TEST_F(InstallTest, an_installer_past_its_time_is_killed_with_its_group)
{
    // Must be shortened before the installation starts; 1.5 seconds runs out long before the
    // 300-second sleeps.
    lt::parameters().installer_limit = std::chrono::milliseconds(1500);
    // The first sleep runs in the background, so ending the shell alone would leave it alive. Its
    // process id is written before the second sleep holds the script open until the limit.
    npm_script("sleep 300 &\necho $! > " + (config / "background.pid").string() + "\nsleep 300");
    auto failed = install("docker");
    EXPECT_EQ(failed.error(), "The language tool installation timed out. Retry in Settings after checking connectivity.");
    auto background = std::stoi(read_file(config / "background.pid"));
    // Waits at most 2 seconds, since the process may not vanish at the instant it is killed.
    for (int i = 0; i < 100 && tavrin_test::process_alive(background); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(tavrin_test::process_alive(background));
}

TEST_F(InstallTest, prerequisites_come_first)
{
    write_file(config / "node-check", "1");
    EXPECT_EQ(install("docker").error(), std::string(lt::find_tool("docker")->install_hint)) << "Node.js too old";
    // The version check passes again, so the next refusal can only come from the missing npm
    // script.
    write_file(config / "node-check", "0");
    fs::remove(temp.path() / "lib/node_modules/npm/bin/npm-cli.js");
    EXPECT_EQ(install("docker").error(), "Node.js is available but npm is missing. Install Node.js with npm, then retry.");
    EXPECT_EQ(install("rust").error(), std::string(lt::find_tool("rust")->install_hint));
    EXPECT_EQ(install("go").error(), std::string(lt::find_tool("go")->install_hint));
    EXPECT_EQ(install("TypeScript").error(), "Unknown language tool.");
    // An id outside the table must not leave an entry in the saved errors.
    EXPECT_FALSE(settings().errors.contains("TypeScript"));
}

TEST_F(InstallTest, automatic_installation_follows_the_settings)
{
    npm_installs_docker();
    auto state = lt::runtime(root);
    // With no id, the change applies to automatic installation as a whole; with an id, as further
    // down, it applies to that tool alone. The null callback means nobody is told of the change.
    ASSERT_TRUE(run_task(lt::update_settings(root, *state, lt::SettingsChange { std::nullopt, false }, nullptr)));
    const std::string refused = "Automatic installation is disabled for this language tool. Install it in Settings.";
    EXPECT_EQ(install("docker", true).error(), refused);
    EXPECT_FALSE(settings().errors.contains("docker")) << "refused before anything ran";
    // The general switch goes back on first, so the next refusal is due to docker's own switch.
    ASSERT_TRUE(run_task(lt::update_settings(root, *state, lt::SettingsChange { std::nullopt, true }, nullptr)));
    ASSERT_TRUE(run_task(lt::update_settings(root, *state, lt::SettingsChange { "docker", false }, nullptr)));
    EXPECT_EQ(install("docker", true).error(), refused);
    EXPECT_TRUE(install("docker")) << "the user's own request proceeds";
}

TEST_F(InstallTest, node_versions_are_checked_against_each_minimum)
{
    // Node.js runs the real check with the version it reports replaced.
    script("node", "if [ \"$1\" = -e ]; then exec /usr/bin/node -e \"Object.defineProperty(process.versions,'node',{value:'$(cat "
            + (config / "version").string() + ")'});$2\"; fi\nexec /bin/sh " + (config / "npm-run.sh").string());
    // npm always fails here, so every case ends in an error and only the sentence tells whether
    // the version check let it through.
    npm_script("exit 1");
    struct Case {
        const char* version;
        const char* id;
        bool passes;
    };
    // The minimum is 20.0.0 for docker and 22.15.1 for solidity. The 23.0.0 cases guard the
    // comparison: for solidity the minor number 0 is below 15, yet the higher major number must
    // decide first.
    for (auto [version, id, passes] : { Case { "19.9.0", "docker", false }, Case { "20.0.0", "docker", true },
             Case { "22.15.0", "solidity", false }, Case { "22.15.1", "solidity", true }, Case { "23.0.0", "docker", true },
             Case { "23.0.0", "solidity", true } }) {
        write_file(config / "version", version);
        auto failed = install(id);
        ASSERT_FALSE(failed);
        // Getting the install hint means the version was refused. For 19.9.0 hint is true and
        // passes is false, so they must be opposites.
        bool hint = failed.error() == lt::find_tool(id)->install_hint;
        EXPECT_EQ(hint, !passes) << id << " on " << version << ": " << failed.error();
    }
}
