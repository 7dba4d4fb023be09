/*
 * Checks which shell the program uses to look up commands. choose_login_shell is tested as a pure
 * decision over a value, a list text and an executable predicate, while login_shell feeds it from
 * the environment and the list of shells. The last test follows the choice into
 * login_shell_command_path, where a refused shell must have no influence on the lookup.
 */
#include "runtimes/common/login_shell.hpp"

#include <set>

#include <gtest/gtest.h>

#include "runtime_fixture.hpp"
#include "runtimes/common/runtime_discovery.hpp"
#include "support/async_support.hpp"

namespace tavrin_vazi_lib {
namespace {

namespace fs = std::filesystem;

// The blanks around /usr/bin/zsh are deliberate: the first case still expects that shell, so lines
// must be trimmed before they are compared.
const char* listed = "# /etc/shells: valid login shells\n/bin/sh\n/bin/bash\n  /usr/bin/zsh  \n/opt/fish\n";

TEST(LoginShellChoice, takes_shell_only_when_absolute_listed_and_executable)
{
    struct Case {
        const char* name;
        // nullopt means SHELL is unset, which must end the same way as an empty value.
        std::optional<std::string> shell;
        std::set<std::string> executables;
        const char* chosen;
        const char* label;
    };
    // /usr/local/bin/zsh is executable here but absent from the list, so its case is refused for
    // the missing listing alone.
    const std::set<std::string> all { "/bin/sh", "/bin/bash", "/usr/bin/zsh", "/opt/fish", "/usr/local/bin/zsh" };
    const Case cases[] = {
        { "listed and executable", "/usr/bin/zsh", all, "/usr/bin/zsh", "zsh" },
        { "unset", std::nullopt, all, "/bin/bash", "bash" },
        { "empty", "", all, "/bin/bash", "bash" },
        { "relative", "zsh", all, "/bin/bash", "bash" },
        { "relative with folder", "bin/zsh", all, "/bin/bash", "bash" },
        { "not listed", "/usr/local/bin/zsh", all, "/bin/bash", "bash" },
        { "listed but missing", "/opt/fish", { "/bin/sh", "/bin/bash" }, "/bin/bash", "bash" },
        { "comment line is no listing", "# /etc/shells: valid login shells", all, "/bin/bash", "bash" },
        { "no bash on the machine", "/usr/local/bin/zsh", { "/bin/sh" }, "/bin/sh", "sh" },
        { "nothing executable at all", std::nullopt, {}, "/bin/sh", "sh" },
    };
    for (const auto& c : cases) {
        // The predicate stands in for the file system, which keeps the expected fallbacks
        // independent of the shells installed here. The fallback is /bin/bash if executable,
        // otherwise /bin/sh, even when that is not executable either.
        auto executable = [&](const fs::path& path) { return c.executables.contains(path.string()); };
        auto shell = choose_login_shell(c.shell, listed, executable);
        EXPECT_EQ(shell.path, c.chosen) << c.name;
        EXPECT_EQ(shell.name, c.label) << c.name;
    }
}

TEST(LoginShellChoice, reads_the_environment_and_the_list_of_shells)
{
    tavrin_test::RuntimeMachine machine;
    EXPECT_EQ(login_shell().path, fs::path(TAVRIN_FAKES_DIR) / "fake_login_shell");
    // This path is not in the fixture's list, so the choice falls back to bash. The test needs an
    // executable /bin/bash on the machine.
    machine.environment.set("SHELL", "/bin/definitely-not-a-shell");
    EXPECT_EQ(login_shell().path, "/bin/bash");
    // Without the test switch the machine's own list holds, which never names the fake.
    machine.environment.set("SHELL", std::string(TAVRIN_FAKES_DIR) + "/fake_login_shell");
    machine.environment.unset("TAVRIN_TEST_AUTOMATION");
    EXPECT_EQ(login_shell().path, "/bin/bash");
}

TEST(LoginShellChoice, an_unlisted_shell_is_never_run_for_lookups)
{
    tavrin_test::RuntimeMachine machine;
    // The fixture points FAKE_SHELL_PATH at shell_bin and leaves that folder out of PATH, so a hit
    // shows that the fake login shell did the lookup.
    tavrin_test::install_fake_runtime(machine.shell_bin / "claude", "1.0.0");
    EXPECT_EQ(tavrin_test::run_task(login_shell_command_path("claude")), machine.shell_bin / "claude");
    machine.environment.unset("TAVRIN_TEST_AUTOMATION");
    // bash stands in and finds nothing in the fake shell's folder.
    EXPECT_FALSE(tavrin_test::run_task(login_shell_command_path("claude")));
}

}
}
