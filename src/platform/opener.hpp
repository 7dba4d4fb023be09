#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrin_vazi_lib::platform {

/// The desktop's opener: the program that shows a folder in the file manager (or opens
/// a file or address with its default application). The core hands it one absolute path
/// and does not wait for it.
struct Opener {
    /// The program to start, found on PATH when it holds no "/".
    std::string program;
    /// Arguments that come before the path.
    std::vector<std::string> leading_arguments;
};

/// The desktop's own opener: "xdg-open" when it is installed, otherwise GIO's "gio open".
Opener default_opener();

/// Starts the opener for `target`, detached: standard streams on the null device, in a
/// session of its own (so neither the application's process group nor its terminal
/// reaches it), never waited for. Answers the system's error text when it cannot start.
std::expected<void, std::string> open_detached(const Opener& opener, const std::filesystem::path& target);

}
