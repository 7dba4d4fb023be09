#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace tavrin_vazi_lib {

/// How a command runs: to completion on the calling (main) thread, or as a task of the
/// asynchronous runtime.
enum class CommandKind {
    Direct,
    Task,
};

/// One entry of the table of every command name the page may call.
struct CommandTableEntry {
    std::string_view name;
    CommandKind kind;
    /// The subsystem that owns the command's work.
    int subsystem;
};

/// Names are between these lengths in bytes; anything outside is never a command.
inline constexpr std::size_t shortest_command_name = 9;
inline constexpr std::size_t longest_command_name = 41;

/// All 189 commands, sorted by name.
std::span<const CommandTableEntry> command_table();

/// Exact, byte-for-byte lookup. No aliases, no case folding, no prefixes.
std::optional<CommandTableEntry> find_command(std::string_view name);

}
