/*
 * Turns a thread's start options into a registered bridge session. register_session checks the
 * options, makes sure the server runs, and then either hands back the launch of a matching child
 * mailbox or writes new registration files and records a new session. The server's address and the
 * tool catalogue feed both the reuse test and the new files, so they are settled before either.
 * The server in turn calls the closures from application_bridge_services to build a session's
 * catalogue and to relay its tool calls to the page.
 */
#include "agents/session_start.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "agents/bridge_catalog.hpp"
#include "agents/bridge_registrations.hpp"
#include "agents/bridge_root.hpp"
#include "agents/interface_relay.hpp"
#include "agents/live_bridge_server.hpp"
#include "base/random_token.hpp"
#include "base/utf8.hpp"

namespace tavrin_vazi_lib::agents {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::uint32_t concurrency_limit = 24;

// A file that cannot be opened gives nothing, while an empty file gives an empty string.
std::optional<std::string> read_text(const fs::path& path)
{
    std::ifstream stream(path, std::ios::binary);
    if (!stream)
        return std::nullopt;
    std::ostringstream text;
    text << stream.rdbuf();
    if (stream.bad())
        return std::nullopt;
    return std::move(text).str();
}

// Builds the catalogue's input from the start options because no session exists yet at that point.
// Guidance and limit are parameters since they must be the checked and clamped values, not the raw
// ones in `options`. The initialisers are positional and have to follow the member order of
// CatalogOptions.
CatalogOptions options_catalog(
    const ChildAgentSessionOptions& options, const std::vector<ChildAgentModelGuidance>& guidance, std::uint32_t limit, bool has_folder)
{
    return CatalogOptions { options.targets, guidance, limit, has_folder, options.child_thread, options.parent_messaging,
        options.collaboration_v2, options.permission, options.native_delegation };
}

// Once this passes, a child thread or a natively delegating one has no targets, parent messaging
// implies a child thread, and collaboration_v2 implies a root thread without native delegation.
// register_session runs it before anything is created, so a refusal leaves nothing behind.
std::expected<void, std::string> check_options(const ChildAgentSessionOptions& options)
{
    auto refuse = [](const char* sentence) { return std::unexpected(std::string(sentence)); };
    if (utf8::trim_white_space(options.session_id).empty() || options.session_id.size() > 64)
        return refuse("A sub-agent session needs a session identity.");
    if (auto valid = validate_targets(options.targets); !valid)
        return valid;
    if (options.permission != "full" && options.permission != "ask" && options.permission != "read-only")
        return refuse("Unknown language-tool permission mode.");
    if (options.child_thread && !options.targets.empty())
        return refuse("A child thread cannot acquire delegation tools.");
    if (options.native_delegation && !options.targets.empty())
        return refuse("Native delegation cannot also acquire Tavrin crew tools.");
    if (options.parent_messaging && !options.child_thread)
        return refuse("Only a Tavrin Zedi child thread can message a parent agent.");
    if (options.parent_messaging && options.native_delegation)
        return refuse("A managed child mailbox cannot also acquire native delegation authority.");
    if (options.collaboration_v2 && (options.child_thread || options.native_delegation))
        return refuse("Managed sub-agent conversations require a managed root thread.");
    // The provider may be left empty; only a name that is given has to be a known one.
    if (!options.provider.empty() && !is_child_agent_provider(options.provider))
        return refuse("Unknown language-tool provider.");
    return {};
}

// The reuse test compares this as a JSON value, so spacing and key order in the file do not
// matter, but a changed value or an additional member does.
json expected_mcp_config(const ChildAgentLaunch& launch)
{
    return json { { "mcpServers", { { bridge_server_name, { { "args", launch.args }, { "command", launch.command }, { "type", "stdio" } } } } } };
}

}

std::expected<std::optional<fs::path>, std::string> resolve_execution_folder(const std::optional<std::string>& project_path)
{
    if (!project_path)
        return std::optional<fs::path> {};
    std::error_code error;
    // An empty path is refused, unlike an absent one, which simply means no folder. canonical()
    // also reports an error for a path that does not exist.
    auto canonical = project_path->empty() ? fs::path() : fs::canonical(fs::path(*project_path), error);
    if (project_path->empty() || error)
        return std::unexpected(std::string("The project execution folder is unavailable."));
    if (!fs::is_directory(canonical, error))
        return std::unexpected(std::string("The project execution folder must be a directory."));
    return std::optional<fs::path>(std::move(canonical));
}

std::optional<ChildAgentLaunch> reusable_managed_child_launch(const ChildAgentSession& existing, const ChildAgentSessionOptions& options,
    const std::optional<fs::path>& execution_folder, std::uint32_t max_concurrent, const std::string& url, const json& catalog)
{
    if (!options.child_thread || !options.parent_messaging || !existing.is_child_mailbox())
        return std::nullopt;
    // A session that has been told to end or cancel must not have its launch handed out again,
    // even if every setting matches.
    if (existing.session_end.is_set() || existing.query_cancellation.is_set())
        return std::nullopt;
    if (existing.permission != options.permission || existing.provider != options.provider)
        return std::nullopt;
    if (existing.execution_folder != execution_folder || existing.project_path != options.project_path)
        return std::nullopt;
    if (existing.native_delegation != options.native_delegation || existing.collaboration_v2 != options.collaboration_v2)
        return std::nullopt;
    // `max_concurrent` is the clamped limit, the same form the session stores, so starts asking
    // for 0 and for 1 compare equal.
    if (existing.targets != options.targets || existing.max_concurrent != max_concurrent)
        return std::nullopt;
    auto file = parse_bridge_session_file(read_text(existing.folder / "session.json"));
    if (!file)
        return std::nullopt;
    auto config_text = read_text(fs::path(existing.launch.config_path));
    // json::parse below throws on malformed text, so the text has to pass accept() first.
    if (!config_text || !json::accept(*config_text))
        return std::nullopt;
    if (file->url != url || file->session_id != existing.session_id || !tokens_equal(file->session_token, existing.session_token))
        return std::nullopt;
    // The instructions are derived anew from the current catalogue, so a change there that alters
    // them prevents reuse even when the settings compared above are equal.
    if (file->instructions != bridge_instructions(catalog, existing.provider))
        return std::nullopt;
    if (json::parse(*config_text) != expected_mcp_config(existing.launch))
        return std::nullopt;
    return existing.launch;
}

std::shared_ptr<const BridgeServices> application_bridge_services(std::shared_ptr<ChildAgentState> state)
{
    auto services = std::make_shared<BridgeServices>();
    services->catalog = [](const ChildAgentSession& session) { return bridge_tool_catalog(catalog_options(session)); };
    services->instructions = [](const json& catalog, const std::string& provider) { return bridge_instructions(catalog, provider); };
    // The services live as long as the server, which the state outlives.
    std::weak_ptr<ChildAgentState> weak_state = state;
    services->relay = [weak_state](std::shared_ptr<ChildAgentSession> session, std::string tool, json arguments) -> boost::asio::awaitable<ToolAnswer> {
        // Holding the locked pointer in the coroutine keeps the state alive until the relayed call
        // has finished.
        auto live = weak_state.lock();
        if (!live)
            co_return std::string("This sub-agent session has ended.");
        auto relay = page_relay();
        if (tool == "spawn_tavrin_agent")
            co_return co_await spawn_child_agent(*live, relay, std::move(session), std::move(arguments));
        co_return co_await relay_tool_call(*live, relay, std::move(session), std::move(tool), std::move(arguments));
    };
    return services;
}

boost::asio::awaitable<std::expected<ChildAgentLaunch, std::string>> register_session(
    std::shared_ptr<ChildAgentState> state, std::shared_ptr<const BridgeServices> services, ChildAgentSessionOptions options)
{
    if (auto checked = check_options(options); !checked)
        co_return std::unexpected(checked.error());
    auto execution_folder = resolve_execution_folder(options.project_path);
    if (!execution_folder)
        co_return std::unexpected(execution_folder.error());
    // Clamping in 64 bits before the cast keeps large values from wrapping: 4294967297 gives 24,
    // where a plain cast would give 1. Zero gives 1.
    auto limit = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(options.max_concurrent, 1, concurrency_limit));
    std::vector<ChildAgentModelGuidance> guidance;
    // For child threads and native delegation the notes are ignored without being checked, so a
    // malformed note does not refuse those starts.
    if (!options.child_thread && !options.native_delegation) {
        auto captured = captured_model_guidance(options.targets, options.model_guidance);
        if (!captured)
            co_return std::unexpected(captured.error());
        guidance = std::move(*captured);
    }

    auto server = co_await ensure_bridge_server(state, services);
    if (!server)
        co_return std::unexpected(server.error());
    auto catalog = bridge_tool_catalog(options_catalog(options, guidance, limit, execution_folder->has_value()));

    // Used here and again by record_registration, because another start for the same thread may
    // register while the lock is free. It refers to `options` after the two child lists have been
    // moved out of it, so the test must not read those lists.
    auto reuse = [&](const ChildAgentSession& existing) {
        return reusable_managed_child_launch(existing, options, *execution_folder, limit, server->url, catalog);
    };
    {
        // A match at this point returns before a token or any file is made. The lock ends with
        // this block and is not held while the files are written.
        auto sessions = co_await state->sessions->lock();
        if (auto found = sessions->find(options.session_id); found != sessions->end())
            if (auto launch = reuse(*found->second))
                co_return *launch;
    }

    auto token = random_hex_token();
    if (!token)
        co_return std::unexpected(token.error());
    auto root = bridge_root();
    if (!root)
        co_return std::unexpected(root.error());
    auto executable = bridge_executable();
    if (executable.empty())
        co_return std::unexpected(std::string("Could not resolve the Tavrin Zedi executable: /proc/self/exe cannot be read"));
    BridgeSessionFile file { server->url, *token, options.session_id, bridge_instructions(catalog, options.provider) };
    auto files = create_registration_files(*root, executable, file, catalog_tool_names(catalog));
    if (!files)
        co_return std::unexpected(files.error());

    // The settings that the reuse test compares are stored here in the form it expects, so a later
    // start with equal options can match this session.
    auto session = std::make_shared<ChildAgentSession>();
    session->session_id = options.session_id;
    session->registration_id = files->launch.registration_id;
    // The session file above already holds its own copy of the token, so it can be moved from
    // here.
    session->session_token = std::move(*token);
    session->targets = options.targets;
    session->model_guidance = std::move(guidance);
    session->permission = options.permission;
    session->provider = options.provider;
    session->folder = files->folder;
    session->launch = files->launch;
    session->execution_folder = *execution_folder;
    session->project_path = options.project_path;
    session->max_concurrent = limit;
    session->child_thread = options.child_thread;
    session->parent_messaging = options.parent_messaging;
    session->collaboration_v2 = options.collaboration_v2;
    session->native_delegation = options.native_delegation;
    auto reused = co_await record_registration(
        *state, session, std::move(options.known_children), std::move(options.finished_children), std::move(reuse));
    // An equal registration won while the files were being written, so the new folder belongs to
    // no session and is removed. A failed removal does not change the result.
    if (reused) {
        std::error_code ignored;
        fs::remove_all(files->folder, ignored);
        co_return *reused;
    }
    co_return files->launch;
}

}
