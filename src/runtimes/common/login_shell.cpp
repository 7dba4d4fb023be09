/*
 * Picks the shell that runs command lines for the user. login_shell gathers the SHELL variable,
 * the text of the shells list and an executability test, and hands them to choose_login_shell,
 * which reads no environment itself and so depends on its arguments alone.
 */
#include "runtimes/common/login_shell.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "base/utf8.hpp"

namespace tavrin_vazi_lib {

namespace fs = std::filesystem;

namespace {

constexpr const char* system_shells_file = "/etc/shells";

// Compares whole trimmed lines, so "/bin/zsh" does not match an entry "/bin/zsh-5.9". Blank lines
// and lines starting with '#' never match.
bool listed(std::string_view listed_shells, std::string_view shell)
{
    while (!listed_shells.empty()) {
        auto end = listed_shells.find('\n');
        auto line = listed_shells.substr(0, end);
        listed_shells = end == std::string_view::npos ? std::string_view() : listed_shells.substr(end + 1);
        line = utf8::trim_white_space(line);
        if (!line.empty() && line.front() != '#' && line == shell)
            return true;
    }
    return false;
}

bool is_executable_file(const fs::path& path)
{
    std::error_code error;
    // The file-type test follows symlinks, so a linked shell passes; it also rejects folders,
    // which can carry the execute bit too.
    return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

LoginShell shell_at(fs::path path)
{
    // The name has to be taken before the path is moved away in the next statement.
    auto name = path.filename().string();
    return LoginShell { std::move(path), std::move(name) };
}

std::string shells_file()
{
    const char* automation = std::getenv("TAVRIN_TEST_AUTOMATION");
    const char* replacement = std::getenv("TAVRIN_TEST_SHELLS_FILE");
    // The replacement list counts only when both variables are set as required; an empty file name
    // falls back to the system list.
    if (automation != nullptr && std::string_view(automation) == "1" && replacement != nullptr && *replacement != '\0')
        return replacement;
    return system_shells_file;
}

std::string read_text(const std::string& path)
{
    std::ifstream input(path, std::ios::binary);
    // An unreadable list gives empty text, so no SHELL value counts as listed and the choice falls
    // to bash or sh.
    if (!input)
        return {};
    std::ostringstream text;
    text << input.rdbuf();
    return text.str();
}

}

LoginShell choose_login_shell(const std::optional<std::string>& shell_variable, std::string_view listed_shells,
    const std::function<bool(const fs::path&)>& executable)
{
    if (shell_variable && !shell_variable->empty()) {
        fs::path shell(*shell_variable);
        if (shell.is_absolute() && listed(listed_shells, *shell_variable) && executable(shell))
            return shell_at(std::move(shell));
    }
    if (executable("/bin/bash"))
        return shell_at("/bin/bash");
    // The last resort is returned without an executability test, so the function has an answer for
    // every input.
    return shell_at("/bin/sh");
}

LoginShell login_shell()
{
    std::optional<std::string> variable;
    if (const char* value = std::getenv("SHELL"))
        variable = value;
    return choose_login_shell(variable, read_text(shells_file()), is_executable_file);
}

}
