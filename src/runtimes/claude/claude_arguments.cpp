/*
 * Builds the arguments, pipes and process group of one Claude turn from its options and from what
 * the launch plan settled beforehand. Small helpers each return the arguments for one topic, and
 * configure_claude_turn_command appends them to a command the caller has already begun; nothing
 * here starts a process. The permission text drives both the permission mode and the tool lists,
 * which are worked out separately, so a new permission value needs a look at both. The tool
 * choices come from the fixed tables in the header.
 */
#include "runtimes/claude/claude_arguments.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/utf8.hpp"
#include "desktop/attachments/image_attachments.hpp"
#include "runtimes/claude/claude_agents.hpp"
#include "runtimes/claude/claude_compaction.hpp"
#include "runtimes/common/reasoning_effort.hpp"

namespace tavrin_vazi_lib {

namespace {

constexpr std::string_view background_guidance
    = "When you start sub-agents with the Agent tool, run them in the background (run_in_background: true) unless "
      "you cannot take another step without their result. That keeps you free to read and answer the user's new "
      "messages while they work. You are notified automatically when each one finishes; then report their results.";

template<typename Names>
bool tool_table_contains(const Names& names, std::string_view tool)
{
    return std::ranges::find(names, tool) != names.end();
}

bool is_plugin_directory(const std::string& path)
{
    // The error_code overload keeps a missing or unreadable path from throwing; it simply counts
    // as no directory.
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

void append_claude_arguments(process::Command& command, std::vector<std::string> arguments)
{
    for (auto& argument : arguments)
        command.arg(std::move(argument));
}

}

std::expected<void, std::string> validate_cli_value(std::string_view value, std::string_view label)
{
    // Only the first character matters for the dash: "--model" is refused, "a-b" passes.
    if (utf8::is_blank(value) || value.starts_with('-'))
        return std::unexpected(fmt::format("{} is invalid.", label));
    return {};
}

std::vector<std::string> claude_permission_arguments(std::string_view permission)
{
    std::vector<std::string> arguments = { "--permission-prompt-tool", "stdio", "--permission-mode" };
    if (permission == "full") {
        arguments.emplace_back("bypassPermissions");
        arguments.emplace_back("--allow-dangerously-skip-permissions");
    } else {
        arguments.emplace_back("manual");
    }
    return arguments;
}

bool claude_tool_allowed(std::string_view permission, bool native_subagents, std::string_view tool)
{
    // Read-only is tested first and wins over the sub-agent mode. A tool found in neither table
    // falls through to true, so a new tool is offered unless it is listed.
    if (permission == "read-only" && tool_table_contains(CLAUDE_READ_ONLY_DENIED_TOOLS, tool))
        return false;
    if (tool_table_contains(CLAUDE_AGENT_TEAM_TOOLS, tool))
        return native_subagents && tool_table_contains(CLAUDE_NATIVE_AGENT_TOOLS, tool);
    return true;
}

std::vector<std::string> claude_tool_arguments(std::string_view permission, bool native_subagents)
{
    // AskUserQuestion is placed by hand and skips the filter, so it is offered under every
    // permission. Without native sub-agents, read-only keeps 7 of the 16 base tools and so offers
    // 8 names; any other permission offers 17.
    std::vector<std::string_view> allowed = { "AskUserQuestion" };
    auto offer = [&](std::string_view tool) {
        if (claude_tool_allowed(permission, native_subagents, tool))
            allowed.push_back(tool);
    };
    std::ranges::for_each(CLAUDE_BASE_TOOLS, offer);
    if (native_subagents)
        std::ranges::for_each(CLAUDE_NATIVE_AGENT_TOOLS, offer);

    std::vector<std::string_view> denied;
    if (permission == "read-only")
        denied.assign(CLAUDE_READ_ONLY_DENIED_TOOLS.begin(), CLAUDE_READ_ONLY_DENIED_TOOLS.end());
    // The four native agent tools also sit in the team table, so they have to be let through here
    // or they would be both offered and refused. Read-only refuses 9 + 19 = 28 names without
    // native sub-agents and 9 + 15 = 24 with them.
    for (auto tool : CLAUDE_AGENT_TEAM_TOOLS) {
        if (!(native_subagents && tool_table_contains(CLAUDE_NATIVE_AGENT_TOOLS, tool)))
            denied.push_back(tool);
    }
    return { "--disable-slash-commands", "--tools", fmt::format("{}", fmt::join(allowed, ",")), "--disallowedTools",
        fmt::format("{}", fmt::join(denied, ",")) };
}

std::vector<std::string> claude_system_prompt_arguments(std::string_view system_prompt, bool prompt_snapshot)
{
    std::vector<std::string> arguments;
    // Independent of the prompt: this pair goes out even when the prompt is blank and adds
    // nothing.
    if (prompt_snapshot) {
        arguments.emplace_back("--system-prompt-snapshot");
        arguments.emplace_back("off");
    }
    if (!utf8::is_blank(system_prompt)) {
        arguments.emplace_back("--append-system-prompt");
        arguments.emplace_back(system_prompt);
    }
    return arguments;
}

std::string claude_background_guided_prompt(std::string_view system_prompt)
{
    // The prompt trimmed at its end, a blank line and the guidance, trimmed at the start
    // as a whole: a blank prompt leaves the guidance alone.
    auto kept = utf8::trim_white_space(system_prompt);
    if (kept.empty())
        return std::string(background_guidance);
    return fmt::format("{}\n\n{}", kept, background_guidance);
}

void configure_claude_turn_command(process::Command& command, const ClaudeTurnOptions& options, const ClaudeLaunchPlan& plan)
{
    command.working_directory = std::filesystem::path(options.cwd);
    command.env("CLAUDE_CODE_ENTRYPOINT", "sdk-ts");
    append_claude_arguments(command,
        { "-p", "--setting-sources", "", "--output-format", "stream-json", "--input-format", "stream-json", "--verbose",
            "--include-partial-messages", "--name", "Tavrin Zedi", "--model", options.model, "--effort",
            normalize_reasoning_effort(options.effort) });
    command.standard_input = process::Stdio::Pipe;
    command.standard_output = process::Stdio::Pipe;
    command.standard_error = process::Stdio::Pipe;
    command.group = process::ProcessGroup::Own;

    configure_claude_compaction(command, plan.compaction_settings);
    if (options.native_subagents)
        configure_claude_native_agents(
            command, options.native_subagent_max, options.native_subagent_model, plan.native_background);
    else
        configure_claude_agents_disabled(command);

    // Worked on as a copy since the plan is const. The guidance needs both flags, as it speaks of
    // the Agent tool, which is offered only with native sub-agents.
    std::string system_prompt = plan.system_prompt;
    if (options.native_subagents && plan.native_background)
        system_prompt = claude_background_guided_prompt(system_prompt);
    append_claude_arguments(command, claude_system_prompt_arguments(system_prompt, plan.prompt_snapshot));

    auto agents = claude_agent_definitions(options.custom_agents, options.subagent_max, options.native_subagents);
    // Also empty when native sub-agents are on or no agent gave a usable key; the option is then
    // left out altogether.
    if (!agents.empty()) {
        command.arg("--agents");
        command.arg(agents.dump());
    }

    // The id is joined to --resume with "=" so that the two stay one argument, whereas a new
    // session passes its chosen id as an argument of its own.
    if (options.resume) {
        command.arg(fmt::format("--resume={}", options.thread_id));
    } else {
        command.arg("--session-id");
        command.arg(options.thread_id);
    }
    append_claude_arguments(command, claude_permission_arguments(options.permission));
    append_claude_arguments(command, claude_tool_arguments(options.permission, options.native_subagents));

    if (plan.language_plugin_dir) {
        command.arg("--plugin-dir");
        command.arg(plan.language_plugin_dir->string());
    }
    // Looked up on disk while the command is built; a path that is no directory drops the option
    // and the turn goes on without it.
    if (options.skills_plugin_path && is_plugin_directory(*options.skills_plugin_path)) {
        command.arg("--plugin-dir");
        command.arg(*options.skills_plugin_path);
    }
    if (options.child_agent_bridge_config && plan.bridge_accepted) {
        command.arg("--mcp-config");
        command.arg(*options.child_agent_bridge_config);
    }

    // Folders already passed, compared by their exact text: two documents in one folder give one
    // --add-dir. Images are skipped, and so is an attachment for which attachment_add_dir names no
    // folder.
    std::vector<std::string> granted;
    for (const auto& attachment : options.attachments) {
        if (attachment.is_image())
            continue;
        auto folder = attachment_add_dir(attachment.path);
        if (!folder || std::ranges::find(granted, folder->string()) != granted.end())
            continue;
        granted.push_back(folder->string());
        command.arg("--add-dir");
        command.arg(folder->string());
    }
}

}
