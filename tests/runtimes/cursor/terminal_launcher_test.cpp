/*
 * Checks how a program is handed to a terminal window, first through platform::open_in_terminal
 * and then through cursor_login, which runs the agent with the argument login. The scenarios use a
 * fresh CursorMachine, whose folders hold fake terminals and agents. An opened terminal runs
 * detached, so the tests poll for the files it leaves: its argument log and a marker from the
 * program it ran. The refusal cases compare the returned error and check that a failed login still
 * moves the sign-in state on.
 */
#include "platform/terminal_launcher.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "cursor_fixture.hpp"
#include "runtimes/cursor/cursor_status.hpp"

namespace tavrin_vazi_lib::cursor {
namespace {

namespace fs = std::filesystem;
using tavrin_test::CursorMachine;
using tavrin_test::run_task;

constexpr const char* no_terminal = "Could not open Terminal. Run `agent login` yourself, then refresh Cursor status.";

/// The terminal log once the detached terminal has written it (and run its program).
std::string terminal_log(const CursorMachine& machine, std::size_t runs = 1)
{
    // Tries 500 times, 10 ms apart, about five seconds. Each run's entry starts with a --- line,
    // so counting those tells how many runs are logged, and requiring a final newline rejects a
    // last line that is half written.
    for (int i = 0; i < 500; ++i) {
        if (fs::exists(machine.terminal_log)) {
            auto text = tavrin_test::read_file(machine.terminal_log);
            std::size_t seen = 0;
            for (auto at = text.find("---\n"); at != std::string::npos; at = text.find("---\n", at + 1))
                ++seen;
            if (seen >= runs && text.ends_with("\n"))
                return text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // On timeout the empty text fails the caller's comparison instead of hanging the test.
    return "";
}

TEST(TerminalLauncher, takes_the_first_terminal_in_order_with_its_run_option)
{
    struct Case {
        std::vector<std::string> installed;
        const char* option;
    };
    // The second row installs xterm first yet expects the -- of gnome-terminal, so the preference
    // is the launcher's and not the order of installation.
    const Case cases[] = {
        { { "xterm", "gnome-terminal", "x-terminal-emulator" }, "-e" },
        { { "xterm", "gnome-terminal" }, "--" },
        { { "xterm" }, "-e" },
    };
    for (const auto& c : cases) {
        CursorMachine machine;
        for (const auto& name : c.installed)
            machine.install_terminal(name);
        auto marker = machine.root.path() / "ran";
        // sh -c takes the first argument after the script as $0, so the marker path reaches the
        // script without being quoted into it.
        auto opened = platform::open_in_terminal("/bin/sh", { "-c", "echo ran > \"$0\"", marker.string() });
        ASSERT_TRUE(opened) << opened.error().reason;
        EXPECT_EQ(terminal_log(machine), "---\n" + std::string(c.option) + "\n/bin/sh\n-c\necho ran > \"$0\"\n" + marker.string() + "\n");
        for (int i = 0; i < 500 && !fs::exists(marker); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(fs::exists(marker)) << "the terminal ran the program";
    }
}

TEST(TerminalLauncher, without_a_terminal_or_with_one_that_cannot_start)
{
    CursorMachine machine;
    auto none = platform::open_in_terminal("/bin/true", {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, platform::TerminalLaunchFailure::Kind::NoTerminal);

    // A terminal file that is not executable is not a terminal.
    tavrin_test::write_file(machine.terminal_bin / "xterm", "#!/bin/sh\n");
    EXPECT_FALSE(platform::open_in_terminal("/bin/true", {}));

    tavrin_test::write_file(machine.terminal_bin / "x-terminal-emulator", "not a program");
    // The execute bits get the file accepted as a terminal, so the failure moves from NoTerminal
    // to the start itself, where exec rejects the content.
    fs::permissions(machine.terminal_bin / "x-terminal-emulator", fs::perms::owner_all);
    auto broken = platform::open_in_terminal("/bin/true", {});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, platform::TerminalLaunchFailure::Kind::StartFailed);
    EXPECT_EQ(broken.error().reason, "Exec format error");
}

TEST(CursorLogin, hands_the_terminal_the_agent_path_and_login_as_two_arguments)
{
    // The second folder name holds quotes, a command substitution and a semicolon. If a shell
    // expanded the path, touch would leave a pwned file, which the last checks look for.
    for (const char* folder : { "plain", "it's \"quoted\" $(touch pwned); x" }) {
        CursorMachine machine;
        machine.install_terminal("x-terminal-emulator");
        auto agent = machine.install_agent(machine.root.path() / folder / "agent");
        machine.environment.set("TAVRIN_VAZI_CURSOR_PATH", agent.string());
        CursorState cursor;
        // Starts as true so that the false expected below must come from cursor_login.
        cursor.auth.verified = true;
        auto signed_in = run_task(cursor_login(cursor));
        ASSERT_TRUE(signed_in) << signed_in.error();
        EXPECT_EQ(cursor_auth_generation(cursor.auth), 1u);
        EXPECT_FALSE(cursor.auth.verified.load());
        EXPECT_EQ(terminal_log(machine), "---\n-e\n" + agent.string() + "\nlogin\n");
        for (int i = 0; i < 500 && !fs::exists(machine.agent_home / "signed-in"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(fs::exists(machine.agent_home / "signed-in")) << "the agent's login ran in the terminal";
        EXPECT_FALSE(fs::exists(machine.root.path() / folder / "pwned"));
        EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
    }
}

TEST(CursorLogin, refusals_still_begin_a_new_sign_in_generation)
{
    CursorMachine machine;
    CursorState cursor;
    cursor.auth.verified = true;
    auto missing = run_task(cursor_login(cursor));
    EXPECT_EQ(missing, std::unexpected(std::string(cursor_not_found_sentence)));
    EXPECT_EQ(cursor_auth_generation(cursor.auth), 1u);
    EXPECT_FALSE(cursor.auth.verified.load());

    // With an agent to find, the same call now gets as far as the terminal and fails there.
    machine.install_agent(machine.path_bin / "agent");
    EXPECT_EQ(run_task(cursor_login(cursor)), std::unexpected(std::string(no_terminal)));
    EXPECT_EQ(cursor_auth_generation(cursor.auth), 2u);

    tavrin_test::write_file(machine.terminal_bin / "gnome-terminal", "not a program");
    fs::permissions(machine.terminal_bin / "gnome-terminal", fs::perms::owner_all);
    EXPECT_EQ(run_task(cursor_login(cursor)),
        std::unexpected(std::string("Could not open Cursor sign-in in Terminal: Exec format error")));
    EXPECT_EQ(machine.agent_runs().size(), 0u);
}

}
}
