/*
 * Decides what each command answers in release-QA mode and which shell operations stay granted. A
 * name is first looked up in the allow-list, then among the commands with a fixed harmless-looking
 * result, and is otherwise refused. The fixed records take the shape of a status answer with
 * nothing available, so a caller can read them like any other status.
 */
#include "release_qa/command_gate.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "ipc/command_helpers.hpp"

namespace tavrin_vazi_lib {

using nlohmann::json;

const std::string_view release_qa_refusal = "This action is unavailable in the credential-free release QA profile";

namespace {

constexpr std::string_view providers_disabled = "Providers and authentication are disabled in the release QA profile.";

// The commands that pass the gate and run as in an ordinary run.
constexpr std::array<std::string_view, 26> release_qa_allowed {
    "state_read",
    "state_write",
    "state_delete",
    "state_read_raw",
    "audit_append",
    "audit_recent",
    "startup_ready",
    "startup_failed",
    "close_guard_claim",
    "close_guard_finish",
    "release_qa_renderer_probe",
    "local_transcript_list",
    "local_transcript_rename",
    "local_transcript_page_read",
    "local_transcript_full_read",
    "local_transcript_tail_write",
    "local_transcript_metadata_write",
    "local_transcript_snapshot_write",
    "local_transcript_write_state_read",
    "normal_chat_workspace",
    "language_tools_snapshot",
    "language_tools_set_enabled",
    "language_tools_set_auto_install",
    "preference_learning_list",
    "preference_learning_save",
    "preference_learning_forget",
};

// Claude and Cursor share this record; only Claude's has the authMethod key, which is left out for
// Cursor rather than set to null. nlohmann::json sorts object keys, so the order of assignment
// does not matter here.
json runtime_status_record(bool with_auth_method)
{
    json record = json::object();
    record["available"] = false;
    record["path"] = nullptr;
    record["version"] = nullptr;
    record["loggedIn"] = false;
    if (with_auth_method)
        record["authMethod"] = nullptr;
    record["email"] = nullptr;
    record["subscriptionType"] = nullptr;
    record["warning"] = providers_disabled;
    return record;
}

// In the order of the status command's own record.
nlohmann::ordered_json codex_status_record()
{
    // ordered_json keeps insertion order, so moving an entry changes the order in the answer.
    return nlohmann::ordered_json {
        { "available", false },
        { "source", nullptr },
        { "path", nullptr },
        { "runningPath", nullptr },
        { "dataHome", nullptr },
        { "version", nullptr },
        { "runningVersion", nullptr },
        { "runningCommands", 0 },
        { "runtimeChanged", false },
        { "compatible", false },
        { "warning", providers_disabled },
    };
}

}

std::optional<CommandResult> release_qa_gate_answer(std::string_view name)
{
    // nullopt means the gate has no answer and the command runs. Names are matched exactly and in
    // full.
    if (std::find(release_qa_allowed.begin(), release_qa_allowed.end(), name) != release_qa_allowed.end())
        return std::nullopt;
    // Model lists come back empty instead of as an error.
    if (name == "claude_models" || name == "cursor_models")
        return CommandResult(json::array());
    // These yes-or-no questions get a plain false: no key saved and no turn active.
    if (name == "has_lmstudio_key" || name == "has_openrouter_key" || name == "claude_turn_active"
        || name == "cursor_turn_active")
        return CommandResult(json(false));
    if (name == "claude_runtime_status")
        return CommandResult(runtime_status_record(true));
    if (name == "cursor_runtime_status")
        return CommandResult(runtime_status_record(false));
    if (name == "codex_runtime_status" || name == "codex_runtime_status_refresh")
        return command_helpers::answer_value(codex_status_record());
    // The default for every name not handled above, so a newly added command is refused until it
    // is listed or given a fixed answer here.
    return CommandResult(std::unexpected(std::string(release_qa_refusal)));
}

std::vector<CapabilityGrant> release_qa_capabilities()
{
    std::vector<CapabilityGrant> grants;
    // Event traffic, window and webview queries, and closing or destroying a window. The
    // operations differ in name only; the other grant fields are the same for each.
    for (std::string_view operation : { "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
             "plugin:event|emit_to", "plugin:window|get_all_windows", "plugin:window|is_focused",
             "plugin:window|is_visible", "plugin:window|is_maximized", "plugin:window|close", "plugin:window|destroy",
             "plugin:webview|get_all_webviews" }) {
        grants.push_back(CapabilityGrant { std::string(operation), { "*" }, true, {} });
    }
    return grants;
}

}
