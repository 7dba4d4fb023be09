/*
 * Checks where the Cursor executable is looked for, in which order, and how long a found path is
 * remembered. Each test arranges fake files and variables on a CursorMachine, resolves through a
 * CursorExecutableCache and compares the path or error sentence. The machine's login shell logs
 * the names it is asked for, so the tests can also tell how far a search went. The machine must
 * exist before the lookup, because its constructor sets up the environment that the search reads.
 */
#include "runtimes/cursor/cursor_lookup.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "cursor_fixture.hpp"

namespace tavrin_vazi_lib::cursor {
namespace {

namespace fs = std::filesystem;
using tavrin_test::install_fake_runtime;
using tavrin_test::CursorMachine;
using tavrin_test::run_task;

// Folds both outcomes into one string, with "!" before an error sentence, so that a table can hold
// either.
std::string lookup(CursorExecutableCache& cache)
{
    auto found = run_task(resolve_cursor_executable(cache));
    return found ? found->string() : "!" + found.error();
}

TEST(ResolveCursor, follows_the_override_then_names_on_path_home_files_and_login_shell)
{
    const std::string bad_override = std::string("!") + cursor_override_sentence;
    const std::string not_found = std::string("!") + cursor_not_found_sentence;
    struct Case {
        const char* name;
        // Both functions take the machine because its paths exist only once the loop has built it.
        std::function<void(CursorMachine&)> arrange;
        std::function<std::string(CursorMachine&)> expected;
        // An empty text means the search ended before it reached the login shell.
        const char* shell_questions;
    };
    const Case cases[] = {
        { "override names a folder: the search path is not consulted", [](auto& m) {
             // A usable agent waits on PATH, yet the lookup must fail: an override that is set but
             // bad ends the search instead of falling through.
             install_fake_runtime(m.path_bin / "agent", std::nullopt);
             m.environment.set("TAVRIN_VAZI_CURSOR_PATH", m.root.path().string());
         }, [&](auto&) { return bad_override; }, "" },
        { "older override to a missing file still names the new variable", [](auto& m) {
             m.environment.set("BRENVOLT_CURSOR_PATH", (m.root.path() / "missing").string());
         }, [&](auto&) { return bad_override; }, "" },
        { "empty override counts as set", [](auto& m) {
             install_fake_runtime(m.path_bin / "agent", std::nullopt);
             m.environment.set("TAVRIN_VAZI_CURSOR_PATH", "");
         }, [&](auto&) { return bad_override; }, "" },
        { "override wins and the older name is ignored", [](auto& m) {
             m.environment.set("TAVRIN_VAZI_CURSOR_PATH", install_fake_runtime(m.root.path() / "pin/agent", std::nullopt).string());
             m.environment.set("BRENVOLT_CURSOR_PATH", (m.root.path() / "missing").string());
         }, [](auto& m) { return (m.root.path() / "pin/agent").string(); }, "" },
        { "agent on PATH wins over the home folder's cursor-agent", [](auto& m) {
             install_fake_runtime(m.home / ".local/bin/cursor-agent", std::nullopt);
             install_fake_runtime(m.path_bin / "agent", std::nullopt);
         }, [](auto& m) { return (m.path_bin / "agent").string(); }, "" },
        { "agent before cursor-agent on PATH", [](auto& m) {
             // The name outranks the folder order. The first folder holds only cursor-agent, but
             // the whole PATH is searched for agent first, so the one in the later folder wins.
             auto later = m.root.path() / "later-bin";
             install_fake_runtime(m.path_bin / "cursor-agent", std::nullopt);
             install_fake_runtime(later / "agent", std::nullopt);
             m.environment.set("PATH", m.path_bin.string() + ":" + later.string());
         }, [](auto& m) { return (m.root.path() / "later-bin/agent").string(); }, "" },
        { "cursor-agent on PATH wins over the home folder's agent", [](auto& m) {
             install_fake_runtime(m.home / ".local/bin/agent", std::nullopt);
             install_fake_runtime(m.path_bin / "cursor-agent", std::nullopt);
         }, [](auto& m) { return (m.path_bin / "cursor-agent").string(); }, "" },
        { "home files in their order", [](auto& m) {
             // A file in .local/bin comes before one in .cursor/bin, even under the
             // cursor-agent.exe name.
             install_fake_runtime(m.home / ".cursor/bin/agent", std::nullopt);
             install_fake_runtime(m.home / ".local/bin/cursor-agent.exe", std::nullopt);
         }, [](auto& m) { return (m.home / ".local/bin/cursor-agent.exe").string(); }, "" },
        { "a folder named like a candidate is skipped", [](auto& m) {
             fs::create_directories(m.home / ".local/bin/agent");
             install_fake_runtime(m.home / ".cursor/bin/agent", std::nullopt);
         }, [](auto& m) { return (m.home / ".cursor/bin/agent").string(); }, "" },
        { "login shell asks agent, then cursor-agent", [](auto& m) {
             // Both names are logged because the shell knows only the second: agent is asked for
             // first and not found.
             install_fake_runtime(m.shell_bin / "cursor-agent", std::nullopt);
         }, [](auto& m) { return (m.shell_bin / "cursor-agent").string(); }, "agent\ncursor-agent\n" },
        { "nothing found", [](auto&) {}, [&](auto&) { return not_found; }, "agent\ncursor-agent\n" },
    };
    for (const auto& c : cases) {
        // A new machine and cache for each case, since a remembered path would hide the search
        // order.
        CursorMachine machine;
        CursorExecutableCache cache;
        c.arrange(machine);
        EXPECT_EQ(lookup(cache), c.expected(machine)) << c.name;
        EXPECT_EQ(machine.shell_questions(), c.shell_questions) << c.name;
    }
}

TEST(ResolveCursor, remembers_a_hit_until_its_file_is_gone)
{
    CursorMachine machine;
    CursorExecutableCache cache;
    auto agent = install_fake_runtime(machine.shell_bin / "agent", std::nullopt);
    EXPECT_EQ(lookup(cache), agent.string());
    EXPECT_EQ(lookup(cache), agent.string());
    EXPECT_EQ(machine.shell_questions(), "agent\n"); // the second lookup asked nobody

    // A cached path is trusted even when a better candidate appears meanwhile.
    install_fake_runtime(machine.path_bin / "agent", std::nullopt);
    EXPECT_EQ(lookup(cache), agent.string());

    // With the remembered file gone the search starts over and now finds the candidate on PATH.
    fs::remove(agent);
    EXPECT_EQ(lookup(cache), (machine.path_bin / "agent").string());
}

TEST(ResolveCursor, a_failed_lookup_leaves_nothing_remembered)
{
    CursorMachine machine;
    CursorExecutableCache cache;
    EXPECT_EQ(lookup(cache), std::string("!") + cursor_not_found_sentence);
    // The same cache is used after the failure, so finding this file shows that the miss itself
    // was not kept.
    install_fake_runtime(machine.path_bin / "cursor-agent", std::nullopt);
    EXPECT_EQ(lookup(cache), (machine.path_bin / "cursor-agent").string());

    // An override that goes bad empties the cache as well.
    machine.environment.set("TAVRIN_VAZI_CURSOR_PATH", machine.root.path().string());
    fs::remove(machine.path_bin / "cursor-agent");
    EXPECT_EQ(lookup(cache), std::string("!") + cursor_override_sentence);
    machine.environment.unset("TAVRIN_VAZI_CURSOR_PATH");
    // The log still holds only the two names from the first failed lookup: the hit on PATH and the
    // bad override both ended before the shell.
    EXPECT_EQ(machine.shell_questions(), "agent\ncursor-agent\n");
}

}
}
