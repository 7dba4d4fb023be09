#include "platform/terminal_launcher.hpp"

#include "platform/detached_start.hpp"

namespace tavrin_vazi_lib::platform {

namespace {

/// A terminal program and the option after which it takes the program to run and its
/// arguments, each as an argument of its own.
struct TerminalProgram {
    const char* name;
    const char* run_option;
};

// The desktop's chosen terminal (Debian's alternatives) first, then the common ones.
constexpr TerminalProgram terminal_programs[] = {
    { "x-terminal-emulator", "-e" },
    { "gnome-terminal", "--" },
    { "xterm", "-e" },
};

}

std::expected<void, TerminalLaunchFailure> open_in_terminal(
    const std::filesystem::path& program, const std::vector<std::string>& arguments)
{
    for (const auto& terminal : terminal_programs) {
        auto found = find_program_on_path(terminal.name);
        if (!found)
            continue;
        std::vector<std::string> terminal_arguments { terminal.run_option, program.native() };
        terminal_arguments.insert(terminal_arguments.end(), arguments.begin(), arguments.end());
        auto started = start_detached(*found, terminal_arguments);
        if (!started)
            return std::unexpected(TerminalLaunchFailure { TerminalLaunchFailure::Kind::StartFailed, started.error() });
        return {};
    }
    return std::unexpected(TerminalLaunchFailure { TerminalLaunchFailure::Kind::NoTerminal, {} });
}

}
