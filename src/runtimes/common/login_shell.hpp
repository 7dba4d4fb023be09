#pragma once

// The user's login shell: the one program that runs command lines for the terminal, the
// project's Run and check commands, and runtime lookups through the login environment.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin_vazi_lib {

struct LoginShell {
    std::filesystem::path path;
    /// The file name of the path ("bash", "zsh", "sh"), shown to the user.
    std::string name;
};

/// `$SHELL` when it is an absolute path listed in `listed_shells` (the text of /etc/shells)
/// and executable; otherwise /bin/bash when executable; otherwise /bin/sh.
LoginShell choose_login_shell(const std::optional<std::string>& shell_variable, std::string_view listed_shells,
    const std::function<bool(const std::filesystem::path&)>& executable);

/// The choice for this process's environment and the machine's /etc/shells (under
/// TAVRIN_TEST_AUTOMATION=1, TAVRIN_TEST_SHELLS_FILE names another list).
LoginShell login_shell();

}
