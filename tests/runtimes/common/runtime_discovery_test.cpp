/*
 * Checks how the program finds its command line runtimes and builds the PATH they run with. Each
 * discovery test sets up a RuntimeMachine with its own home, PATH folder and fake login shell,
 * places fake runtimes in it and then resolves. Claude and Codex both honour an override variable
 * first and ask the login shell last, but Codex is also probed for its version and has an official
 * installation that takes precedence over other candidates. Codex caches live in or beside a
 * RuntimeState, while the Claude cache is shared by the process and has to be cleared between
 * cases.
 */
#include "runtimes/common/runtime_discovery.hpp"

#include <gtest/gtest.h>

#include "git/project_git/tool_search_path.hpp"
#include "runtime_fixture.hpp"
#include "runtimes/common/runtime_state.hpp"
#include "support/async_support.hpp"

namespace tavrin_vazi_lib {
namespace {

namespace fs = std::filesystem;
using tavrin_test::install_fake_runtime;
using tavrin_test::RuntimeMachine;
using tavrin_test::run_task;

// The fixed folders that end a search path, in order. A folder already inherited is left out of
// this part.
const std::string system_tail = "/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/local/sbin:/opt/local/bin:"
                                "/opt/local/sbin:/usr/bin:/bin:/usr/sbin:/sbin";

TEST(ToolSearchPath, keeps_only_absolute_inherited_folders_then_adds_tool_and_system_folders)
{
    // From /a::.:bin:/b/:/a the empty entry, "." and "bin" go because they are not absolute, and
    // the second /a goes as a duplicate. /b/ keeps its trailing slash, and the two home folders
    // follow.
    EXPECT_EQ(project_git::tool_search_path("/a::.:bin:/b/:/a", fs::path("/h")),
        "/a:/b/:/h/.local/bin:/h/.cargo/bin:" + system_tail);
    EXPECT_EQ(project_git::tool_search_path(std::nullopt, std::nullopt), system_tail);
    // /usr/bin// keeps its spelling and its place at the front, yet it counts as the same folder
    // as /usr/bin, which is therefore missing from the tail.
    EXPECT_EQ(project_git::tool_search_path("/usr/bin//", std::nullopt),
        "/usr/bin//:/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/local/sbin:/opt/local/bin:/opt/local/sbin:/bin:/usr/sbin:/sbin");
    // A colon separates PATH entries and cannot be escaped, so a home folder containing one gives
    // no path at all and not a path split in the wrong place.
    EXPECT_FALSE(project_git::tool_search_path(std::nullopt, fs::path("/odd:home")));
}

TEST(RuntimePath, puts_the_runtime_folders_first_and_drops_relative_entries)
{
    tavrin_test::ScopedEnv environment;
    environment.set("PATH", "relative/bin::/usr/bin");
    // The order is the executable's folder, the two helper folders beside bin, the inherited
    // /usr/bin, the home tool folders, the system tail without /usr/bin, and last the package
    // manager folders in the home.
    EXPECT_EQ(runtime_path("/opt/codex/bin/codex", fs::path("/h")),
        "/opt/codex/bin:/opt/codex/codex-path:/opt/codex/codex-resources/zsh/bin:/usr/bin:/h/.local/bin:/h/.cargo/bin:"
        "/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/local/sbin:/opt/local/bin:/opt/local/sbin:/bin:/usr/sbin:"
        "/sbin:/h/.npm-global/bin:/h/.bun/bin:/h/.volta/bin");
    // /tools/codex contributes just its own folder; no helper folders are added as they were for
    // /opt/codex/bin/codex.
    EXPECT_TRUE(runtime_path("/tools/codex", std::nullopt)->starts_with("/tools:/usr/bin:"));
    EXPECT_TRUE(runtime_path("codex", std::nullopt)->starts_with("/usr/bin:")); // no folder: nothing relative
    // The colon rule holds for the executable's folder as well as for the home folder.
    EXPECT_FALSE(runtime_path("/odd:dir/codex", std::nullopt));
    EXPECT_FALSE(runtime_path("/tools/codex", fs::path("/odd:home")));
}

TEST(FindOnPath, never_looks_in_the_current_folder)
{
    RuntimeMachine machine;
    tavrin_test::TempDir project;
    install_fake_runtime(project.path() / "claude", "1.0.0");
    // The current folder belongs to the whole process, so it is put back at the end for the tests
    // that follow.
    auto previous = fs::current_path();
    fs::current_path(project.path());
    // This gives an empty entry and a "." entry ahead of path_bin. Shells read both as the current
    // folder, which here holds a working claude that must not be found.
    machine.environment.set("PATH", ":.:" + machine.path_bin.string());
    EXPECT_FALSE(find_on_path("claude"));
    install_fake_runtime(machine.path_bin / "claude", "1.0.0");
    EXPECT_EQ(find_on_path("claude"), machine.path_bin / "claude");
    fs::current_path(previous);
}

TEST(LoginShellLookup, passes_the_name_as_an_argument_and_takes_the_first_line)
{
    RuntimeMachine machine;
    install_fake_runtime(machine.shell_bin / "claude", "1.0.0");
    EXPECT_EQ(run_task(login_shell_command_path("claude")), machine.shell_bin / "claude");
    auto marker = machine.root.path() / "spliced";
    // If the name were pasted into the shell's command text, the part after the semicolon would
    // run and create the marker file.
    EXPECT_FALSE(run_task(login_shell_command_path("claude; touch " + marker.string())));
    EXPECT_FALSE(fs::exists(marker));
    machine.environment.set("FAKE_SHELL_BANNER", "Welcome back");
    // claude is still installed, but the banner makes the lookup return nothing: the first line of
    // output has to be the path, and later lines are not searched for one.
    EXPECT_FALSE(run_task(login_shell_command_path("claude")));
}

// One arrangement of a fresh machine and its expected outcome. Both are functions because their
// paths depend on the machine's temporary root, which does not exist yet when the table is built.
struct ClaudeCase {
    const char* name;
    std::function<void(RuntimeMachine&)> arrange;
    std::function<std::string(RuntimeMachine&)> expected; // path, or "!" + sentence
};

TEST(ResolveClaude, follows_the_override_and_candidate_order)
{
    const std::string not_found = "!Tavrin Zedi could not find Claude Zedi. Install Claude Zedi, sign in with `claude auth "
                                  "login`, then try again. Advanced users can set TAVRIN_VAZI_CLAUDE_PATH.";
    const std::string bad_override = "!TAVRIN_VAZI_CLAUDE_PATH does not point to a Claude Zedi executable. Update or remove it, then try again.";
    const ClaudeCase cases[] = {
        { "older override name", [](auto& m) {
             // No version is given to any fake in this table, so Claude resolution must succeed
             // without a version answer. For Codex the same kind of fake counts as broken.
             install_fake_runtime(m.root.path() / "pinned/claude", std::nullopt);
             m.environment.set("BRENVOLT_CLAUDE_PATH", (m.root.path() / "pinned/claude").string());
         }, [](auto& m) { return (m.root.path() / "pinned/claude").string(); } },
        { "empty new override hides the older name", [](auto& m) {
             install_fake_runtime(m.root.path() / "pinned/claude", std::nullopt);
             // Being set is what counts, not having a value: the empty new variable wins over the
             // older one and is then reported as a bad override.
             m.environment.set("TAVRIN_VAZI_CLAUDE_PATH", "");
             m.environment.set("BRENVOLT_CLAUDE_PATH", (m.root.path() / "pinned/claude").string());
         }, [&](auto&) { return bad_override; } },
        { "home before PATH", [](auto& m) {
             // Both places hold a claude, so the result shows which one is asked first.
             install_fake_runtime(m.path_bin / "claude", std::nullopt);
             install_fake_runtime(m.home / ".local/bin/claude", std::nullopt);
         }, [](auto& m) { return (m.home / ".local/bin/claude").string(); } },
        { "PATH", [](auto& m) { install_fake_runtime(m.path_bin / "claude", std::nullopt); },
            [](auto& m) { return (m.path_bin / "claude").string(); } },
        { "login shell last", [](auto& m) { install_fake_runtime(m.shell_bin / "claude", std::nullopt); },
            [](auto& m) { return (m.shell_bin / "claude").string(); } },
        { "nothing", [](auto&) {}, [&](auto&) { return not_found; } },
    };
    for (const auto& c : cases) {
        RuntimeMachine machine;
        // Without this a path found on an earlier case's machine could answer for the new one.
        run_task(clear_claude_binary_cache());
        c.arrange(machine);
        auto resolved = run_task(resolve_claude_executable());
        // Success and failure become one string, with "!" marking an error, so that a single
        // comparison covers both.
        std::string got = resolved ? resolved->string() : "!" + resolved.error();
        EXPECT_EQ(got, c.expected(machine)) << c.name;
    }
    // The last machine's folder is gone, so its cached path must not reach later tests.
    run_task(clear_claude_binary_cache());
}

TEST(ResolveCodex, follows_the_override_official_installation_and_candidates)
{
    struct Case {
        const char* name;
        std::function<void(RuntimeMachine&)> arrange;
        // The path, a space and the version, or "!" and the error sentence.
        std::function<std::string(RuntimeMachine&)> expected;
    };
    const Case cases[] = {
        { "working override", [](auto& m) {
             // The version is reported exactly as the runtime printed it, so the codex-cli prefix
             // stays in the result.
             m.environment.set("TAVRIN_VAZI_CODEX_PATH", install_fake_runtime(m.root.path() / "pin/codex", "codex-cli 0.150.0").string());
         }, [](auto& m) { return (m.root.path() / "pin/codex").string() + " codex-cli 0.150.0"; } },
        { "override not a file", [](auto& m) { m.environment.set("BRENVOLT_CODEX_PATH", (m.root.path() / "missing").string()); },
            [](auto&) { return std::string("!TAVRIN_VAZI_CODEX_PATH does not point to a Codex executable. Update or remove it, then choose Try again."); } },
        { "override does not start", [](auto& m) {
             // The file exists but has no version to answer with, so it passes the file check and
             // fails at the probe, which has its own sentence.
             m.environment.set("TAVRIN_VAZI_CODEX_PATH", install_fake_runtime(m.root.path() / "pin/codex", std::nullopt).string());
         }, [](auto&) { return std::string("!TAVRIN_VAZI_CODEX_PATH could not be started. Update or remove it, then choose Try again."); } },
        { "broken official installation is not bypassed", [](auto& m) {
             // ~/.local/bin/codex is the official location when no install folder is set. It is
             // broken, and the working copy on PATH must not quietly replace it.
             install_fake_runtime(m.home / ".local/bin/codex", std::nullopt);
             install_fake_runtime(m.path_bin / "codex", "0.150.0");
         }, [](auto& m) {
             return "!The official Codex installation at " + (m.home / ".local/bin/codex").string()
                 + " can't be started, so Tavrin Zedi won't switch to a different Codex installation. Reinstall Codex in Settings › Updates. If that doesn't fix it, repair or remove that installation, or set TAVRIN_VAZI_CODEX_PATH to a working Codex executable.";
         } },
        { "blank install dir counts as unset; PATH candidate", [](auto& m) {
             // Two blanks do not name a folder, so the official location stays ~/.local/bin, where
             // this machine has nothing, and the search moves on to PATH.
             m.environment.set("CODEX_INSTALL_DIR", "  ");
             install_fake_runtime(m.path_bin / "codex", "0.150.0");
         }, [](auto& m) { return (m.path_bin / "codex").string() + " 0.150.0"; } },
        { "a broken first candidate ends the search; the login shell is next", [](auto& m) {
             // Moves the official location to a folder that was never created. The broken copy on
             // PATH is then an ordinary candidate, whose failure does not stop the login shell
             // from being asked.
             m.environment.set("CODEX_INSTALL_DIR", (m.root.path() / "official").string());
             install_fake_runtime(m.path_bin / "codex", std::nullopt);
             install_fake_runtime(m.shell_bin / "codex", "0.151.0");
         }, [](auto& m) { return (m.shell_bin / "codex").string() + " 0.151.0"; } },
    };
    for (const auto& c : cases) {
        RuntimeMachine machine;
        // A new state for each case keeps cached Codex results from crossing over.
        RuntimeState state;
        c.arrange(machine);
        auto resolved = run_task(resolve_codex_executable(state));
        std::string got = resolved ? resolved->path.string() + " " + resolved->version : "!" + resolved.error();
        EXPECT_EQ(got, c.expected(machine)) << c.name;
    }
}

TEST(ResolveCodex, reuses_the_cache_until_the_executable_changes)
{
    RuntimeMachine machine;
    RuntimeState state;
    auto codex = install_fake_runtime(machine.home / ".local/bin/codex", "0.150.0");
    auto first = run_task(resolve_codex_executable(state));
    ASSERT_TRUE(first);
    // Changes what the fake would answer but not the executable file itself, so the next result
    // reveals whether it was run again.
    tavrin_test::write_file(codex.string() + ".version", "0.160.0\n");
    EXPECT_EQ(run_task(resolve_codex_executable(state))->version, "0.150.0"); // same file: cached
    { std::ofstream(codex, std::ios::app) << "# rebuilt\n"; }
    // The line appended to the executable makes the cached result stale, and the new version text
    // is finally read.
    EXPECT_EQ(run_task(resolve_codex_executable(state))->version, "0.160.0");
}

TEST(ProbeCodex, a_hanging_version_run_is_abandoned_at_its_deadline)
{
    RuntimeMachine machine;
    auto codex = install_fake_runtime(machine.root.path() / "codex", "1.0.0");
    tavrin_test::write_file(codex.string() + ".hang", "");
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(run_task(probe_codex_runtime(codex)));
    // A generous upper bound for a loaded machine; the probe's own deadline has to be well below
    // it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// A script launcher on a busy machine can take seconds to answer; it is still a working runtime.
TEST(ProbeCodex, a_version_answered_after_several_seconds_is_taken)
{
    RuntimeMachine machine;
    auto codex = install_fake_runtime(machine.root.path() / "codex", "codex-cli 0.169.1");
    // Together with the hanging case this brackets the deadline: an answer after 4 seconds must be
    // accepted, and a run without an answer must end before 20.
    tavrin_test::write_file(codex.string() + ".version-delay", "4");
    auto probed = run_task(probe_codex_runtime(codex));
    ASSERT_TRUE(probed);
    EXPECT_EQ(probed->version, "codex-cli 0.169.1");
}

// A status refresh empties the resolution cache; the unchanged executable answers from the
// version it gave before, a rebuilt one is run again.
TEST(ResolveCodex, a_fresh_resolution_does_not_run_an_unchanged_executable_again)
{
    RuntimeMachine machine;
    RuntimeState state;
    auto codex = install_fake_runtime(machine.home / ".local/bin/codex", "0.150.0");
    ASSERT_EQ(run_task(resolve_codex_executable(state))->version, "0.150.0");
    run_task(clear_codex_executable_cache(state));
    // Were it run again, it would answer the new text (or hang).
    tavrin_test::write_file(codex.string() + ".version", "0.160.0\n");
    // Makes a second run fail instead of merely answering differently, so success below means that
    // the executable was not started.
    tavrin_test::write_file(codex.string() + ".hang", "");
    auto again = run_task(resolve_codex_executable(state));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->version, "0.150.0");
    // The next resolution does have to run the executable, and the hang would make that probe
    // fail.
    std::filesystem::remove(codex.string() + ".hang");
    { std::ofstream(codex, std::ios::app) << "# rebuilt\n"; }
    run_task(clear_codex_executable_cache(state));
    // The remembered version belongs to the file as it was, so a rebuilt executable is probed
    // again even though its path is the same.
    EXPECT_EQ(run_task(resolve_codex_executable(state))->version, "0.160.0");
}

TEST(OfficialCodexSelection, uses_the_install_dir_and_codex_home)
{
    RuntimeMachine machine;
    // Nothing is installed on this machine, so the selection names where the official Codex
    // belongs without requiring it to exist.
    auto selection = official_codex_selection();
    ASSERT_TRUE(selection);
    EXPECT_EQ(selection->executable, machine.home / ".local/bin/codex");
    EXPECT_EQ(selection->paths.back(), machine.home / ".codex/packages/standalone/current");
    machine.environment.set("CODEX_INSTALL_DIR", "/opt/x");
    machine.environment.set("CODEX_HOME", "/opt/ch");
    selection = official_codex_selection();
    // CODEX_INSTALL_DIR is the folder that directly holds codex, so no bin is added. CODEX_HOME
    // takes the place of ~/.codex, and the rest of the package path stays the same.
    EXPECT_EQ(selection->paths, (std::vector<fs::path> { "/opt/x/codex", "/opt/ch/packages/standalone/current" }));
}

}
}
