/*
 * Stops, restarts and hands out the shared Codex server. Stop and restart first ask whether there
 * is a reason to keep it running, then cut off the server in the state's slot.
 * CodexAppServerRuntime offers the same functions, along with the lifecycle's reservations,
 * through the object that install_codex_runtime stores in the state.
 */
#include "runtimes/codex/codex_service.hpp"

#include "runtimes/codex/codex_runtime.hpp"
#include "runtimes/codex/codex_start.hpp"
#include "runtimes/common/runtime_state.hpp"
#include "runtimes/common/runtime_versions.hpp"

namespace tavrin_vazi_lib {

namespace asio = boost::asio;
using Outcome = std::expected<void, std::string>;

// The slot stays locked until the cut-off ends, so no one else can take or replace the server
// through it meanwhile. An empty slot counts as success.
asio::awaitable<Outcome> cut_off_current_codex_server(RuntimeState& state)
{
    auto slot = co_await state.app_server.lock();
    if (!*slot)
        co_return Outcome {};
    auto cutoff = co_await cut_off_codex_runtime(**slot);
    // Emptied only once the exit is confirmed; after a failure the server stays in the slot, so a
    // later call can try again.
    if (cutoff)
        slot->reset();
    co_return cutoff;
}

asio::awaitable<Outcome> stop_codex_runtime(RuntimeState& state)
{
    if (auto reason = co_await codex_keep_running_reason(state))
        co_return std::unexpected(*reason);
    co_return co_await cut_off_current_codex_server(state);
}

asio::awaitable<Outcome> restart_codex_runtime(RuntimeState& state)
{
    if (auto reason = co_await codex_keep_running_reason(state))
        co_return std::unexpected(*reason);
    // A failed cut-off ends the restart, so no second server is started beside one that may still
    // run.
    if (auto cutoff = co_await cut_off_current_codex_server(state); !cutoff)
        co_return cutoff;
    auto started = co_await ensure_codex_runtime(state);
    if (!started)
        co_return std::unexpected(started.error());
    co_return Outcome {};
}

// Keeps a plain reference, so the object must not be used after the state is gone.
CodexAppServerRuntime::CodexAppServerRuntime(RuntimeState& state)
    : m_state(state)
{
}

std::expected<RefreshReservation, std::string> CodexAppServerRuntime::reserve_refresh(
    bool account_change, std::string_view busy)
{
    return m_state.codex_lifecycle->reserve_refresh(account_change, busy);
}

void CodexAppServerRuntime::release_refresh(const std::string& token)
{
    m_state.codex_lifecycle->release_refresh(token);
}

std::expected<void, std::string> CodexAppServerRuntime::auth_change_idle()
{
    return m_state.codex_lifecycle->auth_change_idle();
}

asio::awaitable<Outcome> CodexAppServerRuntime::stop_codex_runtime()
{
    // The qualified name is needed: unqualified, it would find this member instead of the free
    // function.
    co_return co_await tavrin_vazi_lib::stop_codex_runtime(m_state);
}

asio::awaitable<Outcome> CodexAppServerRuntime::restart_codex_runtime()
{
    co_return co_await tavrin_vazi_lib::restart_codex_runtime(m_state);
}

asio::awaitable<std::expected<std::shared_ptr<AppServer>, std::string>> CodexAppServerRuntime::retire_codex_runtime()
{
    co_return co_await ensure_codex_runtime(m_state);
}

asio::awaitable<std::expected<nlohmann::json, std::string>> CodexAppServerRuntime::send_request(
    AppServer& server, std::string method, nlohmann::json params)
{
    co_return co_await server.send_request(std::move(method), std::move(params));
}

void install_codex_runtime(RuntimeState& state, SharedState& app)
{
    state.codex_host = application_codex_host(app);
    state.codex = std::make_shared<CodexAppServerRuntime>(state);
}

}
