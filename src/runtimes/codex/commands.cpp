/*
 * Answers the page's commands about the Codex runtime: its status, its instance, loaded threads,
 * streamed output and restarts. Each command fetches the shared RuntimeState where it needs one
 * and leaves the rules about what may run together to codex_lifecycle. A restart goes either in
 * one step through restart_runtime, or in two: reserve_runtime_restart hands out a token, which
 * the page then gives to restart_runtime_reserved or release_runtime_restart.
 */
#include "runtimes/codex/commands.hpp"

#include "base/utf8.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/shared_state.hpp"
#include "runtimes/codex/app_server.hpp"
#include "runtimes/codex/codex_service.hpp"
#include "runtimes/codex/codex_start.hpp"
#include "runtimes/codex/command_output.hpp"
#include "runtimes/common/runtime_discovery.hpp"
#include "runtimes/common/runtime_state.hpp"
#include "runtimes/common/runtime_versions.hpp"

namespace tavrin_vazi_lib::codex {

namespace {

using namespace command_helpers;
using Json = nlohmann::json;

const char* missing_state = "Tavrin Zedi runtime state is not initialized";

// The running app server for a page call that holds an RPC guard while it runs.
boost::asio::awaitable<std::expected<std::shared_ptr<AppServer>, std::string>> server_for_page(
    RuntimeState& state, std::optional<RuntimeRpcGuard>& guard)
{
    // "thread/read" stands for the kind of call: it is a read-only method, so the guard does not
    // make the runtime busy. It is still refused during a held refresh, and validate_restart waits
    // for it to end.
    auto admitted = state.codex_lifecycle->begin_rpc_call("thread/read");
    if (!admitted)
        co_return std::unexpected(admitted.error());
    guard.emplace(std::move(*admitted));
    co_return co_await ensure_codex_runtime(state);
}

// Releases the reservation whether the restart worked or not, and passes the result on. Without
// the release on failure, a held reservation would go on refusing Codex work, since it does not
// expire.
std::expected<void, std::string> restart_under(RuntimeState& state, std::expected<void, std::string> restarted,
    const std::string& token)
{
    state.codex_lifecycle->release_refresh(token);
    return restarted;
}

}

void register_commands(CommandRegistry& registry)
{
    registry.add_task("codex_runtime_status", [](CommandInvocation call) -> CommandTask {
        TAVRIN_REQUIRE_STATE(state, RuntimeState, missing_state)
        auto pending = read_codex_runtime_status(*state);
        co_return answer_value(co_await std::move(pending));
    });
    registry.add_task("codex_runtime_status_refresh", [](CommandInvocation call) -> CommandTask {
        TAVRIN_REQUIRE_STATE(state, RuntimeState, missing_state)
        co_await clear_codex_executable_cache(*state);
        // Read after the cache is cleared, so the status rests on a new look for the executable.
        auto pending = read_codex_runtime_status(*state);
        co_return answer_value(co_await std::move(pending));
    });
    registry.add_task("runtime_instance", [](CommandInvocation call) -> CommandTask {
        TAVRIN_REQUIRE_STATE(state, RuntimeState, missing_state)
        std::optional<RuntimeRpcGuard> guard;
        // The guard lives in this command's own frame, not in server_for_page, so the call stays
        // counted until the answer is made.
        auto pending = server_for_page(*state, guard);
        auto server = co_await std::move(pending);
        if (!server)
            co_return fail(server.error());
        co_return answer_value(Json((*server)->instance_id));
    });
    // The output of a streamed command the app server sent since the last take, as bytes.
    registry.add_task("codex_command_output_take", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(process_id, call.required<std::string>("processId"));
        co_return RawBytes { page_command_output()->take(*process_id) };
    });
    registry.add_task("runtime_thread_state", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(thread_id, call.required<std::string>("threadId"));
        // Refused before the server is obtained, so a bad identity does not start one. The size is
        // in bytes: 256 passes, 257 does not.
        if (utf8::is_blank(*thread_id) || thread_id->size() > 256)
            co_return fail("A runtime thread identity is required.");
        TAVRIN_REQUIRE_STATE(state, RuntimeState, missing_state)
        std::optional<RuntimeRpcGuard> guard;
        auto pending = server_for_page(*state, guard);
        auto server = co_await std::move(pending);
        if (!server)
            co_return fail(server.error());
        co_return answer_value(
            Json { { "instance", (*server)->instance_id }, { "loaded", (*server)->has_loaded_thread(*thread_id) } });
    });
    registry.add_task("restart_runtime", [](CommandInvocation call) -> CommandTask {
        TAVRIN_REQUIRE_STATE(state, RuntimeState, missing_state)
        auto reservation = state->codex_lifecycle->reserve_refresh(false, codex_restart_busy_sentence);
        if (!reservation)
            co_return fail(reservation.error());
        // The reservation object is still armed here, so if this coroutine is destroyed while it
        // waits, the destructor releases the token.
        auto pending = restart_codex_runtime(*state);
        auto restarted = co_await std::move(pending);
        co_return answer_null(restart_under(*state, std::move(restarted), reservation->disarm()));
    });
    registry.add_direct("reserve_runtime_restart", [](const CommandInvocation& call) -> CommandResult {
        auto state = call.state().try_get<RuntimeState>();
        if (!state)
            return fail(missing_state);
        auto reservation = state->codex_lifecycle->reserve_restart(codex_catalog_busy_sentence);
        if (!reservation)
            return fail(reservation.error());
        nlohmann::ordered_json answer;
        // Disarming stops the destructor from releasing the token when this command returns. The
        // reservation then lasts until the page uses or releases it, or until its time runs out,
        // 60 seconds by default.
        answer["token"] = reservation->disarm();
        // The locked record is a temporary that ends with this statement, before
        // observed_native_thread_ids takes the lock for itself.
        auto instance = state->codex_lifecycle->lock()->instance;
        answer["instance"] = instance ? nlohmann::ordered_json(*instance) : nlohmann::ordered_json(nullptr);
        answer["observedNativeThreadIds"] = state->codex_lifecycle->observed_native_thread_ids();
        return answer_value(answer);
    });
    registry.add_task("restart_runtime_reserved", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(token, call.required<std::string>("token"));
        TAVRIN_REQUIRE_STATE(state, RuntimeState, missing_state)
        if (auto valid = state->codex_lifecycle->validate_restart(*token); !valid)
            co_return fail(valid.error());
        // validate_restart has turned the reservation into a held one, so it cannot run out while
        // the server is being replaced.
        auto pending = restart_codex_runtime(*state);
        auto restarted = co_await std::move(pending);
        co_return answer_null(restart_under(*state, std::move(restarted), *token));
    });
    // A token that is no longer the current one changes nothing, so a late or repeated release
    // cannot end someone else's reservation.
    registry.add_direct("release_runtime_restart", [](const CommandInvocation& call) -> CommandResult {
        TAVRIN_DECODE_DIRECT(token, call.required<std::string>("token"));
        if (auto state = call.state().try_get<RuntimeState>())
            state->codex_lifecycle->release_refresh(*token);
        return answer_null({});
    });
}

}
