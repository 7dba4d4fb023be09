/*
 * Builds the command lines that run_native_helper gives to the provider agents, as plain string
 * lists with no state kept between calls. A base list comes from the Claude, Codex or Cursor
 * builder. For title and preference runs, native_task_arguments then edits a Claude or Codex list
 * by finding flags or by position, so the base lists and that function must change together.
 * Cursor lists pass through it unchanged, and those runs are narrowed by a permissions object
 * instead.
 */
#include "run_discovery/native_arguments.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "run_discovery/helper_schemas.hpp"
#include "runtimes/common/reasoning_effort.hpp"

namespace tavrin_vazi_lib::run_discovery {

namespace {

// Quotes and escapes text for use as the value in a key=value setting, so max becomes "max" with
// its quotes. dump() throws on text that is not valid UTF-8.
std::string json_string(std::string_view text)
{
    return nlohmann::json(std::string(text)).dump();
}

// Codex features a preference run switches off besides its tools. Code mode is named as codex
// itself reads it ("code_mode", "code_mode_host").
constexpr std::string_view preference_features_off[] = {
    "unified_exec", "plugins", "apps", "hooks", "memories", "skill_search", "skill_mcp_dependency_install", "code_mode",
    "code_mode_host", "browser_use", "browser_use_external", "computer_use", "image_generation", "view_image", "sleep_tool", "goals",
    "workspace_dependencies", "artifact", "tool_suggest", "remote_plugin", "enable_mcp_apps", "standalone_web_search",
};

// Overwrites the element after the first match of the flag. A flag that is absent, or is the last
// element, leaves the list as it was, so a renamed flag in claude_arguments would go unnoticed
// here.
void replace_after(ArgumentList& arguments, std::string_view flag, std::string value)
{
    auto found = std::find(arguments.begin(), arguments.end(), flag);
    if (found != arguments.end() && found + 1 != arguments.end())
        *(found + 1) = std::move(value);
}

}

// The prompt is not an argument: it arrives on standard input as one stream-json message.
// native_task_arguments later looks up --tools, --allowedTools and --json-schema, so each must
// stay directly followed by its value.
ArgumentList claude_arguments(const NativeRunOptions& options)
{
    return {
        "-p", "--no-session-persistence", "--safe-mode", "--setting-sources", "", "--strict-mcp-config", "--mcp-config",
        R"({"mcpServers":{}})", "--tools", "Read,Glob,Grep", "--allowedTools", "Read,Glob,Grep", "--permission-mode", "dontAsk",
        "--permission-prompts", "none", "--disable-slash-commands", "--no-chrome", "--input-format", "stream-json", "--output-format",
        "stream-json", "--verbose", "--json-schema", std::string(run_result_schema), "--model", options.model, "--effort",
        normalize_reasoning_effort(options.effort),
        // Named as a turn is: without a name claude asks a model of its own for a session title,
        // and the run's usage then names two models.
        "--name", "Tavrin Zedi",
    };
}

ArgumentList codex_arguments(const NativeRunOptions& options, const std::filesystem::path& schema_path)
{
    // Each setting is a --config element followed by one key=value element. String values carry
    // their own quotes inside the element, since no shell is there to strip or add them.
    ArgumentList arguments {
        "exec", "--ephemeral", "--json", "--ignore-user-config", "--ignore-rules", "--skip-git-repo-check", "--sandbox", "read-only",
        "--color", "never", "--model", options.model, "--config", R"(cli_auth_credentials_store="keyring")", "--config",
        "project_doc_max_bytes=0", "--config", "multi_agent_mode={ custom = " + json_string(native_delegation_policy) + " }", "--config",
        "agents.max_threads=1", "--config", "agents.max_depth=1", "--config", "features.multi_agent=false", "--config",
        "features.multi_agent_v2=false",
    };
    // "default" passes no effort at all and leaves the choice to the agent. "ultra" is sent as
    // "max"; other names go through unchanged, so "high" gives model_reasoning_effort="high".
    if (options.effort != "default") {
        arguments.push_back("--config");
        arguments.push_back("model_reasoning_effort=" + json_string(options.effort == "ultra" ? "max" : options.effort));
    }
    if (options.fast) {
        arguments.push_back("--config");
        arguments.push_back(R"(service_tier="priority")");
    }
    // The lone "-" makes the agent read its prompt from standard input. It must stay the last
    // element, because native_task_arguments inserts its extras just before the end.
    arguments.insert(arguments.end(), { "--output-schema", schema_path.string(), "-" });
    return arguments;
}

std::expected<ArgumentList, std::string> cursor_arguments(const NativeRunOptions& options, std::string_view workspace_argument)
{
    std::string_view model = options.model;
    // Steps by whole characters, not bytes. A model such as "abc[x]" is refused at offset 3; an
    // empty name passes the loop.
    for (std::size_t offset = 0; offset < model.size();) {
        auto [character, length] = utf8::decode_at(model, offset);
        if (character == U'[' || character == U']')
            return std::unexpected("Choose an unparameterized Cursor model before discovering a run command.");
        offset += length;
    }
    // The list below has no flag for effort, so a chosen level is refused rather than silently
    // dropped.
    if (options.effort != "default")
        return std::unexpected("Cursor model names already include their reasoning level. Choose Default reasoning for the selected Cursor model.");
    return ArgumentList { "-p", "--output-format", "json", "--mode", "ask", "--sandbox", "enabled", "--trust", "--workspace",
        std::string(workspace_argument), "--model", options.model };
}

// prepare_cursor stores this under "permissions" for title and preference runs. The Cursor
// arguments are the same for every kind, so this object is what sets those runs apart.
nlohmann::json text_only_cursor_permissions()
{
    // "allow" sorts before "deny", so the object keeps the order the agent is given.
    return {
        { "allow", nlohmann::json::array() },
        { "deny", { "Shell(*)", "Read(**)", "Read(/**)", "Read(*:/**)", "Write(**)", "Write(/**)", "Write(*:/**)", "WebFetch(*)", "Mcp(*:*)" } },
    };
}

ArgumentList native_task_arguments(ArgumentList arguments, std::string_view provider, NativeTaskKind kind)
{
    if (kind == NativeTaskKind::Discovery || (provider != "openai" && provider != "claude"))
        return arguments;
    // Values are swapped in place, so the list keeps its length and order. Title and preference
    // runs differ only in the schema they get.
    if (provider == "claude") {
        replace_after(arguments, "--tools", "");
        replace_after(arguments, "--allowedTools", "");
        replace_after(arguments, "--json-schema", std::string(kind == NativeTaskKind::Preferences ? preferences_schema : thread_title_schema));
        return arguments;
    }
    ArgumentList extra { "--config", "features.shell_tool=false", "--config", "features.apply_patch_freeform=false", "--config",
        R"(web_search="disabled")" };
    // A title run gets just the three settings above; a preference run also gets these and one
    // "features.<name>=false" pair for each name in the table.
    if (kind == NativeTaskKind::Preferences) {
        extra.insert(extra.end(), { "--config", "mcp_servers={}", "--config", R"(developer_instructions="")", "--config",
            "project_doc_fallback_filenames=[]", "--config", "skills.config=[]", "--config", "features.skip_host_skill_discovery=true" });
        for (auto feature : preference_features_off) {
            extra.push_back("--config");
            extra.push_back("features." + std::string(feature) + "=false");
        }
    }
    // Inserts before the closing "-": a list ending in path, "-" becomes path, extras, "-". An
    // empty list has no last element to step back to, so its end is used.
    auto closing = arguments.empty() ? arguments.end() : arguments.end() - 1;
    arguments.insert(closing, extra.begin(), extra.end());
    return arguments;
}

}
