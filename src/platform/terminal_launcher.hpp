#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrin_vazi_lib::platform {

/// Why no terminal window was opened.
struct TerminalLaunchFailure {
    enum class Kind {
        /// No terminal program is installed.
        NoTerminal,
        /// A terminal program was found but did not start.
        StartFailed,
    };
    Kind kind = Kind::NoTerminal;
    /// The system's error text, for a terminal that did not start.
    std::string reason;
};

/// Opens a terminal window that runs `program` with `arguments`. The terminal gets them as
/// arguments of their own, never as a command line to split or a shell script, and is
/// started detached; the call does not wait for the program.
std::expected<void, TerminalLaunchFailure> open_in_terminal(
    const std::filesystem::path& program, const std::vector<std::string>& arguments);

}
