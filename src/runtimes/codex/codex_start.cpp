/*
 * Starts the Codex app server as a child process and hands out the one that runs.
 * ensure_codex_runtime locks the runtime slot, returns a live server or clears a dead one, and
 * calls start_codex_runtime under that same lock. The start gathers the executable, the saved keys
 * and an optional OpenRouter relay into the child's environment, spawns it, gives its pipes to
 * tasks, and ends with the initialize handshake. The slot is filled before the handshake, so a
 * server whose cut-off stays unconfirmed is still on record there.
 */
#include "runtimes/codex/codex_start.hpp"

#include <array>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "base/process/process_tree.hpp"
#include "base/secret_text.hpp"
#include "config/app_context.hpp"
#include "ipc/event_hub.hpp"
#include "provider_auth/model_service_keys.hpp"
#include "provider_auth/openrouter_relay.hpp"
#include "release_qa/release_qa.hpp"
#include "release_qa/uuid.hpp"
#include "runtimes/codex/codex_config.hpp"
#include "runtimes/codex/codex_runtime.hpp"
#include "runtimes/codex/command_output.hpp"
#include "runtimes/common/runtime_discovery.hpp"
#include "runtimes/common/provider_credentials.hpp"
#include "runtimes/common/runtime_state.hpp"
#include "runtimes/common/shared_child.hpp"

namespace tavrin_vazi_lib {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

// Credentials and endpoints of the user's own OpenAI set-up never reach the app server,
// which signs in through its own managed home.
constexpr std::array<const char*, 8> removed_variables { "OPENAI_API_KEY", "CODEX_API_KEY", "OPENAI_ACCESS_TOKEN",
    "OPENAI_BASE_URL", "OPENAI_ORG_ID", "OPENAI_PROJECT_ID", "AZURE_OPENAI_API_KEY", "AZURE_OPENAI_ENDPOINT" };

// LM Studio accepts any key; the provider entry still needs one to be set.
constexpr const char* lmstudio_placeholder_key = "lm-studio";

using StartResult = std::expected<std::shared_ptr<AppServer>, std::string>;

Json runtime_event(const AppServer& server)
{
    // nlohmann::json turns a list of pairs that each begin with a string into an object, so this
    // is one object with three members.
    return { { "alive", true }, { "instance", server.instance_id }, { "runtimeInstance", server.instance_id } };
}

// After a failed handshake: the server is cut off, and the slot emptied only when that is confirmed.
asio::awaitable<StartResult> give_up(std::shared_ptr<AppServer>& slot, AppServer& server, std::string failure)
{
    // The caller keeps its own shared_ptr to the server, so the reference stays valid after the
    // slot lets go below.
    auto cutoff = co_await cut_off_codex_runtime(server);
    if (!cutoff)
        co_return std::unexpected(failure + ". Runtime startup cleanup remains uncertain: " + cutoff.error());
    slot.reset();
    co_return std::unexpected(std::move(failure));
}

}

Json initialize_params(std::string_view application_version)
{
    return { { "clientInfo",
                 { { "name", "tavrin-zedi" }, { "title", "Tavrin Zedi" }, { "version", application_version } } },
        { "capabilities",
            { { "experimentalApi", true }, { "requestAttestation", false }, { "mcpServerOpenaiFormElicitation", true } } } };
}

std::shared_ptr<const CodexStartHost> application_codex_host(SharedState& app)
{
    auto host = std::make_shared<CodexStartHost>();
    host->events = [](std::string_view event, Json payload) { emit_event(event, payload); };
    host->event_text = [](std::string_view event, std::string payload) { emit_event_text(event, payload); };
    host->pace = [] { return wait_for_pages(); };
    // The same buffers that the codex_command_output_take command empties; another instance here
    // would leave the page with nothing to take.
    host->command_output = page_command_output();
    host->application_version = app_context().version;
    host->model_services = model_service_settings(app);
    host->read_openrouter_key = [] { return read_openrouter_key(); };
    host->read_lmstudio_key = [] { return read_lmstudio_key(); };
    return host;
}

// Steps that can fail without a process come first, so up to the spawn an error needs no process
// cleanup. After the handshake begins, failures go through give_up, which decides whether the slot
// may be emptied.
asio::awaitable<StartResult> start_codex_runtime(
    const CodexStartHost& host, RuntimeState& state, std::shared_ptr<AppServer>& slot)
{
    if (auto allowed = release_qa::require_providers(); !allowed)
        co_return std::unexpected(allowed.error());
    auto app_data = release_qa::app_data_dir();
    if (!app_data)
        co_return std::unexpected("Could not resolve app data directory: " + app_data.error());
    auto codex_home = *app_data / "codex-home";

    auto executable = co_await resolve_codex_executable(state);
    if (!executable)
        co_return std::unexpected(executable.error());
    auto home = release_qa::home_dir();

    process::Command command(executable->path, { "app-server" });
    command.env("CODEX_HOME", codex_home.string());
    for (auto name : removed_variables)
        command.env_remove(name);
    remove_provider_credentials(command, anthropic_and_cloud_credentials);
    command.standard_input = process::Stdio::Pipe;
    command.standard_output = process::Stdio::Pipe;
    command.standard_error = process::Stdio::Pipe;
    command.group = process::ProcessGroup::Own;

    // NOTE: g++ 12 mishandles co_await inside a conditional expression.
    std::optional<std::string> openrouter_key;
    if (host.read_openrouter_key)
        openrouter_key = co_await host.read_openrouter_key();
    std::optional<std::string> lmstudio_key;
    if (host.read_lmstudio_key)
        lmstudio_key = co_await host.read_lmstudio_key();
    WipedOnExit wipe_openrouter_key(openrouter_key);
    WipedOnExit wipe_lmstudio_key(lmstudio_key);

    // The relay serves only while this start or its server holds it: dropped, it stops.
    std::shared_ptr<OpenRouterRelay> relay;
    // Used as it stands when no OpenRouter key is saved; with a key, the relay's own address takes
    // its place below.
    std::string openrouter_base_url = host.model_services.openrouter_base + "/api/v1";
    if (openrouter_key) {
        auto started = start_openrouter_relay(host.events, std::move(*openrouter_key), host.model_services);
        if (!started)
            co_return std::unexpected(started.error());
        relay = std::move(*started);
        openrouter_base_url = relay->base_url();
        // The relay sends the saved key upstream in place of whatever Codex sends; Codex
        // gets the relay's own token, so that the key never enters its environment, its
        // shell snapshots or the commands its agents run.
        command.env("OPENROUTER_API_KEY", relay->token());
    }
    command.env("LMSTUDIO_API_KEY", lmstudio_key.value_or(lmstudio_placeholder_key));

    // Must follow the relay's start, because the home is prepared with the address that Codex will
    // call, and that is known only once the relay is up.
    if (auto prepared = prepare_codex_home(codex_home, openrouter_base_url); !prepared)
        co_return std::unexpected(prepared.error());
    if (auto path = runtime_path(executable->path, home ? std::optional(*home) : std::nullopt))
        command.env("PATH", *path);

    // The key reads above suspend this coroutine, so the file may have been replaced since it was
    // resolved. A changed identity also drops the cached executable, so that the next try resolves
    // it anew instead of failing on the same stale entry.
    if (co_await executable_identity(executable->path) != executable->identity) {
        co_await clear_codex_executable_cache(state);
        co_return std::unexpected("Codex changed while Tavrin Zedi was starting it. Try again.");
    }
    auto executor = co_await asio::this_coro::executor;
    auto spawned = process::Child::spawn(command, executor);
    if (!spawned)
        co_return std::unexpected(
            "Could not start the Codex runtime at `" + executable->path.string() + "`: " + spawned.error());

    std::optional<ServerIdentity> identity;
    if (auto pid = spawned->id()) {
        // The process id alone can be reused by the system, so the start time is kept beside it;
        // it is 0 when the process could not be looked up.
        auto table = process_identity(static_cast<std::uint32_t>(*pid));
        identity = ServerIdentity { static_cast<std::uint32_t>(*pid), table ? table->start_time : 0 };
    }
    publish_server_identity(*state.codex_identity, identity);
    // The pipes and the process id are taken while the child is still held here; further down it
    // is moved into the SharedChild.
    auto input = spawned->take_stdin();
    auto output = spawned->take_stdout();
    if (!input || !output) {
        (void)spawned->start_kill();
        clear_server_identity(*state.codex_identity, identity);
        co_return std::unexpected(
            input ? "Codex App Server did not expose stdout" : "Codex App Server did not expose stdin");
    }
    auto error_output = spawned->take_stderr();

    auto uuid = release_qa::random_uuid_v4();
    if (!uuid) {
        clear_server_identity(*state.codex_identity, identity);
        co_return std::unexpected(uuid.error());
    }
    auto server = std::make_shared<AppServer>();
    server->executable_path = executable->path;
    server->version_text = executable->version;
    server->process_id = identity ? std::optional(identity->process_id) : std::nullopt;
    server->identity = identity;
    server->events = host.events;
    server->event_text = host.event_text;
    server->pace = host.pace;
    server->command_output = host.command_output;
    server->instance_id = release_qa::uuid_text(*uuid);
    server->lifecycle = state.codex_lifecycle;
    server->published_identity = state.codex_identity;
    server->child = SharedChild::make(std::move(*spawned));
    // Whatever the server spawned ends with it, also when it exits on its own.
    server->child->end_group_with_child();
    {
        auto locked = co_await server->input.lock();
        *locked = std::move(input);
    }
    // Records the new instance id and drops the work counted for the previous one. begin_activity
    // compares against this id, so requests that are not read-only would be refused as long as it
    // was not set.
    server->lifecycle->begin_instance(server->instance_id);

    std::optional<SpawnedTask> forwarder;
    if (error_output)
        forwarder = SpawnedTask::spawn(
            executor, forward_codex_stderr(std::move(*error_output), host.events, server->instance_id, server->child,
                          relay ? std::optional(relay->token()) : std::nullopt));
    // Known before the message loop starts, which hides the token from every message.
    if (relay) {
        // Address and token are copied out before the relay itself is moved into the server, which
        // from then on keeps it serving. The stderr forwarder was given its own copy of the token
        // above.
        server->relay_base_url = relay->base_url();
        server->relay_token = relay->token();
        server->relay = std::move(relay);
    }
    // One oversized message fails only the request it answers: the server and every other
    // conversation on it go on.
    RuntimeLineReader::Limits limits;
    limits.skip_overlong = true;
    auto reader = std::make_shared<RuntimeLineReader>(std::move(*output), server->child, 65'536, limits);
    // Runs before the handshake because the answer to "initialize" arrives on the output this loop
    // reads; without it the request below would wait until its deadline.
    SpawnedTask::spawn(executor, codex_message_loop(server, reader, std::move(forwarder)));
    // Set before the handshake so that give_up can leave the server in the slot when its cut-off
    // is not confirmed. The slot's lock, held by the caller, keeps others from picking it up half
    // started.
    slot = server;

    auto initialized = co_await server->send_request("initialize", initialize_params(host.application_version));
    if (!initialized)
        co_return co_await give_up(slot, *server, initialized.error());
    // A notification carries no id and gets no answer, so it is written directly instead of
    // through send_request. The deadline is a point in time: now plus the request deadline, 120
    // seconds by default.
    auto notified = co_await write_app_server_input(*server, R"({"method":"initialized","params":{}})"
                                                             "\n",
        CodexTimings::Clock::now() + server->lifecycle->timings().request_deadline);
    if (!notified) {
        // Marked as not running before the cut-off: if the server has to stay in the slot,
        // ensure_codex_runtime will try to cut it off again rather than hand it out.
        server->running.store(false, std::memory_order_release);
        co_return co_await give_up(slot, *server, notified.error());
    }
    // Announced only after both handshake steps, so that listeners do not hear of a server that
    // was given up.
    if (host.events)
        host.events("codex-runtime", runtime_event(*server));
    co_return server;
}

// The slot stays locked through the cut-off and the whole start. Callers that arrive meanwhile
// wait and then receive the same server, instead of each starting one.
asio::awaitable<StartResult> ensure_codex_runtime(RuntimeState& state)
{
    auto slot = co_await state.app_server.lock();
    if (*slot) {
        if ((*slot)->running.load(std::memory_order_acquire))
            co_return *slot;
        // A server that no longer runs may have left processes behind, so its cut-off must confirm
        // before a second one starts. On failure the slot keeps it, and the next call tries again.
        auto cutoff = co_await cut_off_codex_runtime(**slot);
        if (!cutoff)
            co_return std::unexpected(
                "The previous Codex runtime cutoff is unconfirmed; replacement was refused: " + cutoff.error());
        slot->reset();
    }
    if (!state.codex_host)
        co_return std::unexpected("The Codex app server is not available in this version of Tavrin Zedi.");
    auto started = co_await start_codex_runtime(*state.codex_host, state, *slot);
    if (!started)
        co_return std::unexpected(started.error());
    *slot = *started;
    co_return *started;
}

}
