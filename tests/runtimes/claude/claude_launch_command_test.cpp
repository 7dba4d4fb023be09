/*
 * Checks how a Claude turn becomes a command line and an environment. Most tests build options
 * with turn_options, add a launch plan, run configure_claude_turn_command on a process::Command
 * and compare what it holds afterwards. Arguments are compared in order, so moving a group of them
 * fails a test even when the set stays the same. Environment checks go through environment_of and
 * variable, which tell an unset name from one that is set. The last tests call the smaller helpers
 * for prompts, value checks and effort names directly.
 */
#include "runtimes/claude/claude_arguments.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtimes/claude/claude_compaction.hpp"
#include "runtimes/common/reasoning_effort.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace tavrin_vazi_lib {
namespace claude_launch_command_test {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// The wording must match the launched prompt character for character. It follows the caller's own
// prompt after a blank line, or stands alone when that prompt is blank.
const std::string guidance
    = "When you start sub-agents with the Agent tool, run them in the background (run_in_background: true) unless "
      "you cannot take another step without their result. That keeps you free to read and answer the user's new "
      "messages while they work. You are notified automatically when each one finishes; then report their results.";

// Tool lists are compared as one comma-joined string, so the order of the names counts as much as
// the names themselves.
const std::string ask_tools = "AskUserQuestion,Bash,BashOutput,KillShell,PowerShell,Read,Edit,Write,NotebookEdit,Glob,"
                              "Grep,LSP,TodoWrite,WebFetch,WebSearch,ListMcpResourcesTool,ReadMcpResourceTool";
// This is ask_tools without the nine names in read_only_denied, which leaves eight. A tool added
// to ask_tools needs a decision about which side of the read-only split it falls on.
const std::string read_only_tools = "AskUserQuestion,Read,Glob,Grep,LSP,TodoWrite,ListMcpResourcesTool,ReadMcpResourceTool";
const std::string team_tools = "Skill,Agent,Task,Workflow,TaskCreate,TaskGet,TaskList,TaskUpdate,TaskStop,TaskOutput,"
                               "SendMessage,SendUserMessage,ListAgents,ListPeers,CronCreate,CronDelete,CronList,"
                               "ScheduleWakeup,RemoteTrigger";
// This is team_tools without Agent, Task, TaskStop and TaskOutput. Native runs append those four
// to the allowed list, so they must not be denied at the same time.
const std::string native_denied_team_tools = "Skill,Workflow,TaskCreate,TaskGet,TaskList,TaskUpdate,SendMessage,"
                                             "SendUserMessage,ListAgents,ListPeers,CronCreate,CronDelete,CronList,"
                                             "ScheduleWakeup,RemoteTrigger";
// Write stands before Edit here but after it in ask_tools. The denied string is compared
// literally, so the two orders can't be swapped freely.
const std::string read_only_denied = "Bash,BashOutput,KillShell,PowerShell,Write,Edit,NotebookEdit,WebFetch,WebSearch";

// The values are chosen so that conversion shows: "ultra" must come out as "max", "Code Reviewer"
// as the key "code-reviewer", and the padded sub-agent model without its spaces.
ClaudeTurnOptions turn_options(std::string permission, bool native)
{
    ClaudeTurnOptions options;
    options.thread_id = "thread-1";
    options.cwd = "/work/project";
    options.model = "claude-fable-5";
    options.effort = "ultra";
    options.permission = std::move(permission);
    options.native_subagents = native;
    // This limit does not feed the native concurrency variable: the environment test below uses
    // the same options and expects 6 there, not 2.
    options.subagent_max = 2;
    options.custom_agents = { { "Code Reviewer", "Reviews code", "Review it.", true, std::nullopt } };
    options.native_subagent_model = "  claude-haiku-4-5 ";
    return options;
}

// Splits each NAME=value entry at its first '=', so a value may contain further '=' signs. If a
// name occurred twice, emplace would keep the first entry.
std::map<std::string, std::string> environment_of(const process::Command& command)
{
    std::map<std::string, std::string> environment;
    for (const auto& entry : command.build_environment()) {
        auto equals = entry.find('=');
        environment.emplace(entry.substr(0, equals), entry.substr(equals + 1));
    }
    return environment;
}

// An empty optional means the variable is absent, which the tests must tell apart from a variable
// that is present with an empty value.
std::optional<std::string> variable(const std::map<std::string, std::string>& environment, const std::string& name)
{
    auto found = environment.find(name);
    if (found == environment.end())
        return std::nullopt;
    return found->second;
}

// Compares the whole argument list for each permission, so an unexpected extra argument fails just
// like a missing or misplaced one.
TEST(ClaudeLaunchCommand, arguments_for_each_permission_with_and_without_native_subagents)
{
    struct Case {
        const char* permission;
        bool native;
        Strings permission_arguments;
        std::string tools;
        std::string denied;
    };
    // Both "ask" and "read-only" run in this mode. They differ in the tool lists, not in the
    // permission arguments.
    const Strings manual = { "--permission-prompt-tool", "stdio", "--permission-mode", "manual" };
    // Full access still names stdio as the prompt tool. It changes the mode and adds one more flag
    // after it.
    const Strings bypass = { "--permission-prompt-tool", "stdio", "--permission-mode", "bypassPermissions",
        "--allow-dangerously-skip-permissions" };
    const std::vector<Case> cases = {
        { "ask", false, manual, ask_tools, team_tools },
        { "ask", true, manual, ask_tools + ",Agent,Task,TaskOutput,TaskStop", native_denied_team_tools },
        { "read-only", false, manual, read_only_tools, read_only_denied + "," + team_tools },
        { "read-only", true, manual, read_only_tools + ",Agent,Task,TaskOutput,TaskStop",
            read_only_denied + "," + native_denied_team_tools },
        { "full", false, bypass, ask_tools, team_tools },
        { "full", true, bypass, ask_tools + ",Agent,Task,TaskOutput,TaskStop", native_denied_team_tools },
        // Permissions compare exactly: anything else asks.
        { "Full", false, manual, ask_tools, team_tools },
        { "read_only", false, manual, ask_tools, team_tools },
    };
    for (const auto& test : cases) {
        process::Command command("/opt/claude/bin/claude");
        ClaudeLaunchPlan plan;
        plan.system_prompt = "Be brief.";
        plan.prompt_snapshot = true;
        // Set for native and non-native rows alike, yet the guidance is expected in native rows
        // alone, so this flag by itself does not add it.
        plan.native_background = true;
        configure_claude_turn_command(command, turn_options(test.permission, test.native), plan);

        // These fifteen arguments open the command in both variants. The last one shows the effort
        // conversion: the options say "ultra" and the command says "max".
        Strings expected = { "-p", "--setting-sources", "", "--output-format", "stream-json", "--input-format",
            "stream-json", "--verbose", "--include-partial-messages", "--name", "Tavrin Zedi", "--model",
            "claude-fable-5", "--effort", "max" };
        // The flag sits between the effort and the prompt arguments. Inserting it later would
        // break the comparison for every native row.
        if (test.native)
            expected.push_back("--forward-subagent-text");
        // The snapshot pair comes before the appended prompt. In native rows the prompt and the
        // guidance travel as one argument, joined by an empty line.
        expected.insert(expected.end(),
            { "--system-prompt-snapshot", "off", "--append-system-prompt",
                test.native ? "Be brief.\n\n" + guidance : "Be brief." });
        // Custom agents are handed over as JSON in non-native rows alone. The display name turns
        // into a lower-case key with a hyphen, and the unset last field of the agent leaves no key
        // behind.
        if (!test.native)
            expected.insert(expected.end(),
                { "--agents", R"({"code-reviewer":{"description":"Reviews code","prompt":"Review it."}})" });
        // A new conversation passes its identity as two arguments. A resumed one uses the single
        // argument --resume=thread-1, as the attachment test below shows.
        expected.insert(expected.end(), { "--session-id", "thread-1" });
        expected.insert(expected.end(), test.permission_arguments.begin(), test.permission_arguments.end());
        // Allowed and denied tools close the list here because these options and this plan carry
        // no plugin, bridge or attachment, whose arguments would follow.
        expected.insert(expected.end(), { "--disable-slash-commands", "--tools", test.tools, "--disallowedTools", test.denied });

        EXPECT_EQ(command.arguments, expected) << test.permission << (test.native ? " native" : "");
        EXPECT_EQ(command.working_directory, fs::path("/work/project"));
        // All three streams must be pipes, since the turn is driven by stream-json on input and
        // output and the error stream is captured separately.
        EXPECT_EQ(command.standard_input, process::Stdio::Pipe);
        EXPECT_EQ(command.standard_output, process::Stdio::Pipe);
        EXPECT_EQ(command.standard_error, process::Stdio::Pipe);
        EXPECT_EQ(command.group, process::ProcessGroup::Own);
    }
}

// Runs the configuration over an environment that already holds conflicting values, so that each
// variable is shown to be overwritten, removed or left alone.
TEST(ClaudeLaunchCommand, environment_switches_between_native_and_own_subagents_over_inherited_values)
{
    // Without these inherited values, a variable missing from the result would prove nothing, as
    // it might never have been there. With them, absence means the configuration removed it.
    tavrin_test::ScopedEnv app_environment;
    app_environment.set("CLAUDE_CODE_SUBAGENT_MODEL", "inherited-model");
    app_environment.set("CLAUDE_CODE_SUBAGENT_MODEL_FORCE", "1");
    app_environment.set("CLAUDE_AGENT_SDK_DISABLE_BUILTIN_AGENTS", "1");
    // The depth of 5 survives a non-native launch but becomes 1 in a native one. The concurrency
    // of 9 likewise stays or becomes 6.
    app_environment.set("CLAUDE_CODE_MAX_SUBAGENT_SPAWN_DEPTH", "5");
    app_environment.set("CLAUDE_CODE_MAX_CONCURRENT_SUBAGENTS", "9");
    app_environment.set("CLAUDE_CODE_DISABLE_BACKGROUND_TASKS", "1");
    app_environment.set("CLAUDE_CODE_FORK_SUBAGENT", "1");

    struct Case {
        bool native;
        bool background;
        // An empty optional demands that the variable be absent. Names left out of the map are not
        // checked, which is why the last case can list a single one.
        std::map<std::string, std::optional<std::string>> expected;
    };
    const std::vector<Case> cases = {
        { false, true,
            {
                { "CLAUDE_CODE_ENTRYPOINT", "sdk-ts" },
                { "CLAUDE_AGENT_SDK_DISABLE_BUILTIN_AGENTS", "1" },
                { "CLAUDE_CODE_DISABLE_EXPLORE_PLAN_AGENTS", "1" },
                { "CLAUDE_CODE_FORK_SUBAGENT", "0" },
                { "CLAUDE_CODE_EXPERIMENTAL_AGENT_TEAMS", "0" },
                { "CLAUDE_CODE_SUBAGENT_MODEL", std::nullopt },
                { "CLAUDE_CODE_SUBAGENT_MODEL_FORCE", std::nullopt },
                // Left as inherited without native sub-agents.
                { "CLAUDE_CODE_MAX_SUBAGENT_SPAWN_DEPTH", "5" },
                { "CLAUDE_CODE_MAX_CONCURRENT_SUBAGENTS", "9" },
                { "CLAUDE_CODE_DISABLE_BACKGROUND_TASKS", "1" },
            } },
        { true, true,
            {
                { "CLAUDE_CODE_ENTRYPOINT", "sdk-ts" },
                { "CLAUDE_AGENT_SDK_DISABLE_BUILTIN_AGENTS", std::nullopt },
                { "CLAUDE_CODE_DISABLE_EXPLORE_PLAN_AGENTS", std::nullopt },
                { "CLAUDE_CODE_FORK_SUBAGENT", "0" },
                { "CLAUDE_CODE_EXPERIMENTAL_AGENT_TEAMS", "0" },
                { "CLAUDE_CODE_SUBAGENT_MODEL", "claude-haiku-4-5" },
                { "CLAUDE_CODE_SUBAGENT_MODEL_FORCE", "1" },
                { "CLAUDE_CODE_MAX_SUBAGENT_SPAWN_DEPTH", "1" },
                { "CLAUDE_CODE_MAX_CONCURRENT_SUBAGENTS", "6" },
                { "CLAUDE_CODE_DISABLE_BACKGROUND_TASKS", std::nullopt },
            } },
        { true, false, { { "CLAUDE_CODE_DISABLE_BACKGROUND_TASKS", "1" } } },
    };
    for (const auto& test : cases) {
        // The command's environment is not cleared here, unlike in the next test, because the
        // inherited values are what this test is about.
        process::Command command("/opt/claude/bin/claude");
        ClaudeLaunchPlan plan;
        plan.native_background = test.background;
        configure_claude_turn_command(command, turn_options("ask", test.native), plan);
        auto environment = environment_of(command);
        // The inherited model "inherited-model" must give way in both variants: removed for own
        // sub-agents, replaced by the trimmed "claude-haiku-4-5" for native ones.
        for (const auto& [name, value] : test.expected)
            EXPECT_EQ(variable(environment, name), value) << name << (test.native ? " native" : " own");
    }
}

TEST(ClaudeLaunchCommand, native_concurrency_is_held_to_one_through_twenty_four)
{
    // No choice gives 6. Given numbers are clamped to 1 through 24, so 0 rises to 1 and 100 drops
    // to 24, while both end points pass unchanged.
    const std::vector<std::pair<std::optional<std::uint64_t>, std::string>> cases
        = { { std::nullopt, "6" }, { 0, "1" }, { 1, "1" }, { 24, "24" }, { 100, "24" } };
    for (const auto& [concurrency, expected] : cases) {
        process::Command command("claude");
        // Starting from an empty environment makes the result independent of the machine. The
        // missing model variable below then shows that the call did not set one.
        command.env_clear();
        configure_claude_native_agents(command, concurrency, std::nullopt, true);
        auto environment = environment_of(command);
        EXPECT_EQ(variable(environment, "CLAUDE_CODE_MAX_CONCURRENT_SUBAGENTS"), expected);
        EXPECT_EQ(variable(environment, "CLAUDE_CODE_SUBAGENT_MODEL"), std::nullopt) << "no child model chosen";
    }
}

// Uses real folders, because a skills folder must exist for its plugin argument to appear and
// attachment folders are compared in canonical form.
TEST(ClaudeLaunchCommand, optional_groups_follow_in_order_and_attachment_folders_are_granted_once)
{
    tavrin_test::TempDir temp;
    auto skills = temp.path() / "skills-plugin";
    auto docs = temp.path() / "docs";
    fs::create_directories(skills);
    fs::create_directories(docs);
    tavrin_test::write_file(docs / "a.txt", "a");
    tavrin_test::write_file(docs / "b.txt", "b");
    tavrin_test::write_file(temp.path() / "photo.png", "png");

    auto options = turn_options("ask", false);
    options.resume = true;
    // With no custom agents left, the whole --agents group must vanish instead of carrying an
    // empty object.
    options.custom_agents.clear();
    options.skills_plugin_path = skills.string();
    options.child_agent_bridge_config = "/bridge/session/mcp.json";
    // The image leads to no granted folder. The two text files share one folder, so docs must be
    // granted once, not twice.
    options.attachments = { { (temp.path() / "photo.png").string(), "image" }, { (docs / "a.txt").string(), "file" },
        { (docs / "b.txt").string(), "file" } };
    ClaudeLaunchPlan plan;
    // A prompt of spaces counts as no prompt. The snapshot pair still appears because the plan
    // asks for it separately.
    plan.system_prompt = "   ";
    plan.prompt_snapshot = true;
    plan.language_plugin_dir = "/data/language-tools/plugin";
    plan.bridge_accepted = true;
    process::Command command("claude");
    configure_claude_turn_command(command, options, plan);

    const auto& arguments = command.arguments;
    // The last eight arguments are four option and value pairs: language plugin, skills plugin,
    // bridge configuration and folder. Another trailing group would shift this window and needs
    // the count changed.
    auto tail = Strings(arguments.end() - 8, arguments.end());
    EXPECT_EQ(tail,
        (Strings { "--plugin-dir", "/data/language-tools/plugin", "--plugin-dir", skills.string(), "--mcp-config",
            "/bridge/session/mcp.json", "--add-dir", fs::canonical(docs).string() }));
    // Matches whole arguments, not prefixes, so "--resume=thread-1" is found as one argument and a
    // bare "--session-id" is looked for separately.
    auto contains = [&](const std::string& argument) {
        return std::ranges::find(arguments, argument) != arguments.end();
    };
    EXPECT_TRUE(contains("--resume=thread-1"));
    EXPECT_FALSE(contains("--session-id"));
    EXPECT_FALSE(contains("--agents")) << "no enabled agent";
    EXPECT_TRUE(contains("--system-prompt-snapshot"));
    EXPECT_FALSE(contains("--append-system-prompt")) << "blank prompt";

    // A skills folder that is gone and a bridge the start did not accept add nothing.
    options.skills_plugin_path = (temp.path() / "missing").string();
    // The bridge path is still set in the options, so this flag alone has to keep --mcp-config
    // out.
    plan.bridge_accepted = false;
    plan.language_plugin_dir.reset();
    // A fresh command keeps the arguments of the first launch out of the two counts below.
    process::Command without("claude");
    configure_claude_turn_command(without, options, plan);
    EXPECT_EQ(std::ranges::count(without.arguments, std::string("--plugin-dir")), 0);
    EXPECT_EQ(std::ranges::count(without.arguments, std::string("--mcp-config")), 0);
}

// Checks both halves of the compaction change: the settings argument goes in, and environment
// variables that bear on the same behaviour come out.
TEST(ClaudeLaunchCommand, compaction_settings_clear_the_overriding_variables_and_follow_the_protocol_arguments)
{
    tavrin_test::ScopedEnv app_environment;
    for (const char* name :
        { "CLAUDE_CODE_AUTO_COMPACT_WINDOW", "CLAUDE_AUTOCOMPACT_PCT_OVERRIDE", "DISABLE_COMPACT", "DISABLE_AUTO_COMPACT" })
        app_environment.set(name, "1");
    auto options = turn_options("ask", false);
    ClaudeLaunchPlan plan;
    plan.compaction_settings = nlohmann::json { { "autoCompactEnabled", true }, { "autoCompactWindow", 200000 } };
    process::Command command("claude");
    configure_claude_turn_command(command, options, plan);
    // Must be an ASSERT, since the next lines index up to element 16 and would read past the end
    // of a shorter list.
    ASSERT_GE(command.arguments.size(), 17u);
    // Index 15 is the place right after the fifteen opening arguments that end with the effort, so
    // adding an opening argument moves this position.
    EXPECT_EQ(command.arguments[15], "--settings");
    // nlohmann::json writes object keys in sorted order by default, which makes this text stable
    // whatever the order of insertion.
    EXPECT_EQ(command.arguments[16], R"({"autoCompactEnabled":true,"autoCompactWindow":200000})");
    auto environment = environment_of(command);
    for (const char* name :
        { "CLAUDE_CODE_AUTO_COMPACT_WINDOW", "CLAUDE_AUTOCOMPACT_PCT_OVERRIDE", "DISABLE_COMPACT", "DISABLE_AUTO_COMPACT" })
        EXPECT_FALSE(variable(environment, name)) << name;

    // The counterpart: a plan without compaction settings must leave the inherited variables as
    // they are and add no argument.
    process::Command untouched("claude");
    configure_claude_turn_command(untouched, options, ClaudeLaunchPlan {});
    EXPECT_EQ(variable(environment_of(untouched), "DISABLE_COMPACT"), "1") << "no settings, no change";
    EXPECT_EQ(std::ranges::count(untouched.arguments, std::string("--settings")), 0);
}

TEST(ClaudeLaunchCommand, system_prompt_arguments_and_background_guidance)
{
    // The boolean asks for the snapshot pair, which does not depend on the text. The whitespace
    // prompt itself adds nothing.
    EXPECT_EQ(claude_system_prompt_arguments(" \n", true), (Strings { "--system-prompt-snapshot", "off" }));
    // Blankness is judged on the trimmed text, but the prompt is passed on untrimmed, with its
    // spaces and line break.
    EXPECT_EQ(claude_system_prompt_arguments(" keep \n", false), (Strings { "--append-system-prompt", " keep \n" }));
    EXPECT_EQ(claude_system_prompt_arguments("", false), Strings {});
    // Here the prompt is trimmed at both ends before the guidance is joined on, so exactly one
    // empty line separates them.
    EXPECT_EQ(claude_background_guided_prompt("  Rules.\n\n "), "Rules.\n\n" + guidance);
    EXPECT_EQ(claude_background_guided_prompt(" \t"), guidance);
}

TEST(ClaudeLaunchCommand, command_line_values_that_are_blank_or_look_like_options_are_refused)
{
    // The second argument is a label for the error sentence, which is built as the label followed
    // by " is invalid."
    EXPECT_EQ(validate_cli_value("--help", "The model identity"), std::unexpected("The model identity is invalid."));
    EXPECT_EQ(validate_cli_value("-", "The thread identity"), std::unexpected("The thread identity is invalid."));
    // The no-break space counts as blank too, so a check for ASCII whitespace alone would let this
    // value through.
    EXPECT_EQ(validate_cli_value(" \u00a0\t", "The thread identity"), std::unexpected("The thread identity is invalid."));
    // Surrounding spaces don't make a value invalid as long as something visible remains.
    EXPECT_TRUE(validate_cli_value("  opus  ", "The model identity"));
    EXPECT_TRUE(validate_cli_value(" -x", "The model identity")) << "only the first byte counts";
}

TEST(ClaudeLaunchCommand, reasoning_effort_maps_exact_names_only)
{
    // "extra" and "ultra" are aliases for "xhigh" and "max". Any other spelling tested here falls
    // back to "medium", including a different case, an empty name and a leading space.
    const std::vector<std::pair<std::string, std::string>> cases = { { "low", "low" }, { "medium", "medium" },
        { "high", "high" }, { "xhigh", "xhigh" }, { "max", "max" }, { "extra", "xhigh" }, { "ultra", "max" },
        { "EXTRA", "medium" }, { "", "medium" }, { " high", "medium" } };
    for (const auto& [effort, expected] : cases)
        EXPECT_EQ(normalize_reasoning_effort(effort), expected) << effort;
}

}
}
}
