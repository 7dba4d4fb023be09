#pragma once

// The command line of a Claude Zedi turn: fixed stream-json protocol arguments, the
// model and session, the permission mode and the exact set of built-in tools.

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process/child_process.hpp"
#include "runtimes/claude/claude_turn_options.hpp"

namespace tavrin_vazi_lib {

inline constexpr std::array<std::string_view, 16> CLAUDE_BASE_TOOLS = {
    "Bash",
    "BashOutput",
    "KillShell",
    "PowerShell",
    "Read",
    "Edit",
    "Write",
    "NotebookEdit",
    "Glob",
    "Grep",
    "LSP",
    "TodoWrite",
    "WebFetch",
    "WebSearch",
    "ListMcpResourcesTool",
    "ReadMcpResourceTool",
};

inline constexpr std::array<std::string_view, 4> CLAUDE_NATIVE_AGENT_TOOLS = { "Agent", "Task", "TaskOutput", "TaskStop" };

inline constexpr std::array<std::string_view, 19> CLAUDE_AGENT_TEAM_TOOLS = {
    "Skill",
    "Agent",
    "Task",
    "Workflow",
    "TaskCreate",
    "TaskGet",
    "TaskList",
    "TaskUpdate",
    "TaskStop",
    "TaskOutput",
    "SendMessage",
    "SendUserMessage",
    "ListAgents",
    "ListPeers",
    "CronCreate",
    "CronDelete",
    "CronList",
    "ScheduleWakeup",
    "RemoteTrigger",
};

inline constexpr std::array<std::string_view, 9> CLAUDE_READ_ONLY_DENIED_TOOLS = {
    "Bash",
    "BashOutput",
    "KillShell",
    "PowerShell",
    "Write",
    "Edit",
    "NotebookEdit",
    "WebFetch",
    "WebSearch",
};

/// Refuses a value bound for the command line that is blank or could be read as an
/// option: "{label} is invalid.".
std::expected<void, std::string> validate_cli_value(std::string_view value, std::string_view label);

/// "--permission-prompt-tool stdio --permission-mode" and the mode: bypass for exactly
/// "full", manual approval for every other permission.
std::vector<std::string> claude_permission_arguments(std::string_view permission);

/// Whether a built-in tool stays offered under the permission and sub-agent mode.
bool claude_tool_allowed(std::string_view permission, bool native_subagents, std::string_view tool);

/// "--disable-slash-commands", "--tools" with the offered tools, "--disallowedTools" with
/// the refused ones (each list joined with ",").
std::vector<std::string> claude_tool_arguments(std::string_view permission, bool native_subagents);

/// "--system-prompt-snapshot off" when the installed version has the snapshot, then
/// "--append-system-prompt" with the prompt unless it is blank.
std::vector<std::string> claude_system_prompt_arguments(std::string_view system_prompt, bool prompt_snapshot);

/// The system prompt with the guidance that keeps native sub-agents in the background.
std::string claude_background_guided_prompt(std::string_view system_prompt);

/// What the turn start settled before the launch command is built.
struct ClaudeLaunchPlan {
    /// The system prompt after the start's rewrites (normal-chat instructions).
    std::string system_prompt;
    bool prompt_snapshot = false;
    bool native_background = false;
    /// The answer of `claude_compaction_settings`.
    std::optional<nlohmann::json> compaction_settings;
    /// The language-tool plug-in folder prepared for the project, if any.
    std::optional<std::filesystem::path> language_plugin_dir;
    /// Whether the start accepted the bridge configuration.
    bool bridge_accepted = false;
};

/// Completes the billed base command into the turn's command: working folder, entry
/// point, protocol arguments, pipes and process group, compaction, sub-agents, system
/// prompt, custom agents, session, permission, tools, plug-ins, bridge and attachment
/// folders, in that order.
void configure_claude_turn_command(process::Command& command, const ClaudeTurnOptions& options, const ClaudeLaunchPlan& plan);

}
