/*
 * Checks JSON parameters by method name and rewrites some of them in place. validate_rpc_params
 * chooses where the work runs: turn/start and command/exec go to the blocking pool and other
 * methods are checked inline, and both paths end in validate_rpc_params_now, which picks the
 * checks for the method. Delegation settings, nesting depth and the relay address have entry
 * points of their own, which validate_rpc_params does not call. A refusal comes back as a sentence
 * in the error side of the result.
 */
#include "runtimes/codex/codex_param_checks.hpp"

#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/async_runtime.hpp"
#include "base/bounded_json.hpp"
#include "config/asset_scope.hpp"
#include "git/project_git/git_read.hpp"
#include "runtimes/codex/codex_native_checks.hpp"

namespace tavrin_vazi_lib {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Checked = std::expected<void, std::string>;

std::unexpected<std::string> param_refusal(std::string sentence)
{
    return std::unexpected(std::move(sentence));
}

// Looks only at the object's own keys: a dotted "agents.x" matches the prefix "agents.", while a
// table named "agents" does not.
bool any_key_starts_with(const Json& object, std::initializer_list<std::string_view> prefixes)
{
    for (const auto& [key, value] : object.items())
        for (auto prefix : prefixes)
            if (std::string_view(key).starts_with(prefix))
                return true;
    return false;
}

// The V2 choice of the "features" table, or the sentence of its malformed form.
std::expected<bool, std::string> native_v2_choice(const Json& features)
{
    // A missing entry means off and a bare boolean is the choice itself. A table must carry a
    // boolean "enabled": {"enabled": true} gives true, while {} is refused instead of being taken
    // for off.
    auto found = features.find("multi_agent_v2");
    if (found == features.end())
        return false;
    if (found->is_boolean())
        return found->get<bool>();
    if (found->is_object()) {
        auto enabled = found->find("enabled");
        if (enabled == found->end() || !enabled->is_boolean())
            return param_refusal("Native Codex V2 configuration requires an explicit enabled flag.");
        return enabled->get<bool>();
    }
    return param_refusal("Native Codex V2 configuration has an invalid enabled flag.");
}

// --- parameter validation ---

/// The folder with its links resolved, or the system's reason.
std::expected<fs::path, std::string> canonical_checked_folder(const std::string& path)
{
    // With an error_code, a path that does not exist is reported as a value instead of an
    // exception.
    std::error_code error;
    auto canonical = fs::canonical(path, error);
    if (error)
        return param_refusal(error.message());
    return canonical;
}

Checked validate_command_array(const Json& params)
{
    // For a non-object this iterator is only a placeholder; the is_object test in the next
    // condition comes first and ends the evaluation before it is used.
    auto command = params.is_object() ? params.find("command") : params.end();
    if (!params.is_object() || command == params.end() || !command->is_array())
        return param_refusal("command/exec requires a command array");
    if (command->empty() || command->size() > 256)
        return param_refusal("command/exec received an invalid or oversized command");
    // Each part must hold 1 to 32,768 bytes. size() counts bytes, so text outside ASCII reaches
    // the limit with fewer characters.
    for (const auto& part : *command)
        if (!part.is_string() || part.get_ref<const std::string&>().empty()
            || part.get_ref<const std::string&>().size() > 32'768)
            return param_refusal("command/exec received an invalid or oversized command");
    return {};
}

/// Checks the writable roots of a "workspaceWrite" policy against the canonical cwd and
/// answers them in canonical form.
std::expected<Json, std::string> validate_writable_roots(const Json& policy, const fs::path& cwd)
{
    auto roots = policy.find("writableRoots");
    if (roots == policy.end() || !roots->is_array())
        return param_refusal("workspaceWrite requires writable roots");
    if (roots->empty() || roots->size() > 16)
        return param_refusal("workspaceWrite requires 1\u201316 writable roots");

    // The shared Git folder is read at most once, and only for a root outside the cwd.
    std::optional<std::optional<fs::path>> shared_git;
    // The outer optional tells whether Git was asked, the inner one whether it gave a folder. A
    // failed lookup is therefore remembered too and not repeated for the next outside root.
    auto shared_git_dir = [&]() -> const std::optional<fs::path>& {
        if (!shared_git) {
            auto common = project_git::git_common_dir(cwd);
            shared_git = common ? std::optional(*common) : std::nullopt;
        }
        return *shared_git;
    };

    Json canonical_roots = Json::array();
    // Set once a root equals the cwd itself. Subfolders do not count: with cwd /work/app and the
    // single root /work/app/src, the list is refused after the loop.
    bool grants_cwd = false;
    for (const auto& root : *roots) {
        if (!root.is_string())
            return param_refusal("workspaceWrite roots must be paths");
        const auto& sent = root.get_ref<const std::string&>();
        // Links are resolved before any comparison, so a link that lies inside the cwd but points
        // elsewhere is judged by its target.
        auto canonical = canonical_checked_folder(sent);
        if (!canonical)
            return param_refusal(fmt::format("workspaceWrite root `{}` is unavailable: {}", sent, canonical.error()));
        std::error_code error;
        // A path that is no folder, or is its own root such as /, stops here. The second test
        // matters when the cwd is / as well, since the root would then equal it and count as
        // granting the cwd.
        if (!fs::is_directory(*canonical, error) || *canonical == canonical->root_path())
            return param_refusal("workspaceWrite cannot grant a filesystem root");
        if (!path_is_within(*canonical, cwd)) {
            const auto& shared = shared_git_dir();
            // Outside the cwd only an exact match passes; a parent or a subfolder of the shared
            // Git folder is refused. A linked worktree depends on this, because its shared Git
            // folder normally lies outside the worktree.
            if (!shared || !(*canonical == *shared))
                return param_refusal(
                    "workspaceWrite roots must stay inside the working directory or match its shared Git directory");
        }
        grants_cwd = grants_cwd || *canonical == cwd;
        canonical_roots.push_back(canonical->string());
    }
    if (!grants_cwd)
        return param_refusal("workspaceWrite must grant its working directory");
    return canonical_roots;
}

// Resolves the cwd first, because the writable roots are compared with its canonical form. The
// policy type then decides: only "workspaceWrite" has its roots checked and replaced, and the
// other two known types return with nothing rewritten.
Checked validate_workspace(std::string_view method, Json& params)
{
    auto cwd_text = params.is_object() ? params.find("cwd") : params.end();
    if (!params.is_object() || cwd_text == params.end() || !cwd_text->is_string()
        || cwd_text->get_ref<const std::string&>().empty())
        return param_refusal(fmt::format("{} requires a working directory", method));
    auto cwd = canonical_checked_folder(cwd_text->get<std::string>());
    if (!cwd)
        return param_refusal(fmt::format("{} working directory is unavailable: {}", method, cwd.error()));
    std::error_code error;
    if (!fs::is_directory(*cwd, error))
        return param_refusal(fmt::format("{} working directory is not a folder", method));

    auto policy = params.find("sandboxPolicy");
    if (policy == params.end() || !policy->is_object())
        return param_refusal(fmt::format("{} requires an explicit sandbox policy", method));
    auto type = policy->find("type");
    if (type == policy->end() || !type->is_string())
        return param_refusal(fmt::format("{} received an unknown sandbox policy", method));
    const auto& kind = type->get_ref<const std::string&>();
    if (kind == "dangerFullAccess" || kind == "readOnly")
        return {};
    if (kind != "workspaceWrite")
        return param_refusal(fmt::format("{} received an unknown sandbox policy", method));
    // The checked roots are collected in a separate array, so a refusal at the third root leaves
    // the whole policy as it was sent.
    auto roots = validate_writable_roots(*policy, *cwd);
    if (!roots)
        return param_refusal(std::move(roots).error());
    // The cwd stays as sent (threads are recorded under it); the roots go out as checked.
    (*policy)["writableRoots"] = std::move(*roots);
    return {};
}

Checked validate_sandbox_mode(std::string_view method, const Json& params)
{
    if (!params.is_object())
        return {};
    auto mode = params.find("sandbox");
    if (mode == params.end())
        return {};
    // Comparing a JSON value of another type with a string gives false, so a null or a number ends
    // in the refusal below; only a missing member is let through.
    if (*mode == "danger-full-access" || *mode == "workspace-write" || *mode == "read-only")
        return {};
    return param_refusal(fmt::format("{} received an unknown sandbox mode", method));
}

Checked validate_config_key(const Json& params)
{
    auto key = params.is_object() ? params.find("keyPath") : params.end();
    // The prefix with its dot is 12 bytes long: "mcp_servers.x" has 13 and passes, while
    // "mcp_servers" has 11 and is refused.
    bool permitted = params.is_object() && key != params.end() && key->is_string()
        && key->get_ref<const std::string&>().size() >= 12 && key->get_ref<const std::string&>().size() <= 256
        && key->get_ref<const std::string&>().starts_with("mcp_servers.");
    if (!permitted)
        return param_refusal("Tavrin Zedi only permits MCP server settings through the desktop bridge");
    return {};
}

// Must name each method that validate_rpc_params_now hands to validate_workspace. One left out
// would have its folder lookups, and perhaps Git, run on the coroutine's own thread.
bool touches_file_system(std::string_view method)
{
    return method == "turn/start" || method == "command/exec";
}

}

std::expected<void, std::string> check_codex_param_nesting(const Json& params)
{
    if (json_value_nesting_exceeds(params, codex_max_param_nesting))
        return param_refusal(fmt::format(
            "Codex cannot read parameters nested more than {} levels deep, so the request was not sent.",
            codex_max_param_nesting));
    return {};
}

std::expected<void, std::string> enforce_codex_delegation_config(std::string_view method, Json& params)
{
    if (!is_codex_thread_start(method))
        return {};
    if (!params.is_object())
        return param_refusal("Thread startup requires an object.");

    // operator[] adds a null member when "config" is missing, so a missing and a null config both
    // become an empty object.
    auto& config = params["config"];
    if (config.is_null())
        config = Json::object();
    if (!config.is_object())
        return param_refusal("Thread startup config must be an object.");
    // A dotted key could set the same options beside the tables filled in below, and the tables
    // would then no longer state the whole choice.
    if (any_key_starts_with(config, { "agents.", "features.multi_agent" }))
        return param_refusal("Thread delegation settings must use the explicit managed configuration, not dotted overrides.");

    if (!config.contains("features"))
        config["features"] = Json::object();
    auto& features = config["features"];
    if (!features.is_object())
        return param_refusal("Thread startup features must be an object.");
    if (any_key_starts_with(features, { "multi_agent.", "multi_agent_v2." }))
        return param_refusal("Thread delegation settings cannot use dotted feature overrides.");

    auto v2 = native_v2_choice(features);
    if (!v2)
        return param_refusal(std::move(v2).error());
    if (*v2 && has_alternate_config_source(config))
        return param_refusal("Native Codex startup must use explicit MCP tables without alternate configuration profiles.");

    if (auto legacy = features.find("multi_agent"); legacy != features.end()) {
        if (!legacy->is_boolean())
            return param_refusal("Native Codex legacy configuration has an invalid enabled flag.");
        // Asking for the legacy agents without V2 is refused instead of quietly turned off. The
        // opposite mismatch, legacy false beside V2 true, is settled by the assignment that
        // follows.
        if (legacy->get<bool>() && !*v2)
            return param_refusal("Tavrin Zedi supports only the explicitly selected native Codex V2 route.");
    }
    features["multi_agent"] = *v2;
    // With V2 on, the entry stays as sent, so a table keeps its other settings. With V2 off, a
    // missing entry or a table with "enabled" false becomes a plain false.
    if (!*v2)
        features["multi_agent_v2"] = false;

    if (!config.contains("agents"))
        config["agents"] = Json::object();
    auto& agents = config["agents"];
    if (!agents.is_object())
        return param_refusal("Thread startup agents must be an object.");
    if (auto enabled = agents.find("enabled"); enabled != agents.end()) {
        if (!enabled->is_boolean())
            return param_refusal("Native Codex agents require a boolean enabled flag.");
        if (enabled->get<bool>() && !*v2)
            return param_refusal("Native Codex agents require the explicitly selected V2 route.");
    }
    // Overwrites an explicit false when V2 is on, so this flag and the feature flags cannot
    // disagree.
    agents["enabled"] = *v2;
    return {};
}

// A plain "mcp_servers" table does not count, because its key lacks the dot; "mcp_servers.x" does.
// Only top-level keys are compared.
bool has_alternate_config_source(const Json& config)
{
    if (!config.is_object())
        return false;
    for (const auto& [key, value] : config.items())
        if (key == "profile" || key == "profiles" || key.starts_with("profiles.") || key.starts_with("mcp_servers."))
            return true;
    return false;
}

// For command/exec the command array comes first, so a malformed command is refused before any
// folder is looked up. A method without a branch here passes unchanged.
std::expected<void, std::string> validate_rpc_params_now(std::string_view method, Json& params)
{
    if (method == "command/exec") {
        if (auto checked = validate_command_array(params); !checked)
            return checked;
        return validate_workspace(method, params);
    }
    if (method == "turn/start")
        return validate_workspace(method, params);
    if (is_codex_thread_start(method))
        return validate_sandbox_mode(method, params);
    if (method == "config/value/write" || method == "config/value/delete")
        return validate_config_key(params);
    return {};
}

boost::asio::awaitable<std::expected<void, std::string>> validate_rpc_params(std::string method, Json& params)
{
    if (!touches_file_system(method))
        co_return validate_rpc_params_now(method, params);
    // The job owns the parameters while it runs, so the caller's object is moved-from until then:
    // it must not be read meanwhile and must outlive the coroutine.
    auto work = [method, checked = std::move(params)]() mutable {
        auto outcome = validate_rpc_params_now(method, checked);
        return std::pair(std::move(outcome), std::move(checked));
    };
    auto pending = run_blocking(std::move(work));
    auto [outcome, checked] = co_await std::move(pending);
    // The parameters come back with the outcome and are restored before it is looked at, so a
    // refused request gets its parameters back too.
    params = std::move(checked);
    co_return outcome;
}

void inject_openrouter_proxy_config(Json& params, const std::optional<std::string>& relay_base_url)
{
    if (!relay_base_url || !params.is_object())
        return;
    auto provider = params.find("modelProvider");
    if (provider == params.end() || *provider != "openrouter")
        return;
    Json* at = &params;
    // Walks down to config.model_providers.openrouter. A step that is missing or not an object is
    // replaced by an empty one; existing objects keep their other members, and only base_url is
    // overwritten.
    for (const char* name : { "config", "model_providers", "openrouter" }) {
        auto& next = (*at)[name];
        if (!next.is_object())
            next = Json::object();
        at = &next;
    }
    (*at)["base_url"] = *relay_base_url;
}

}
