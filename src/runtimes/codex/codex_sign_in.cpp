/*
 * Carries an account request to the Codex app server while other Codex work is shut out. The call
 * takes a refresh reservation, asks the running server which account it holds, and swaps the
 * server for a fresh one when that account is an API key. Only then does the caller's request go
 * out, and its answer comes back unchanged; a failure at an earlier step ends the call with that
 * step's error.
 */
#include "runtimes/codex/codex_rpc.hpp"

#include "runtimes/codex/app_server.hpp"
#include "runtimes/codex/codex_service.hpp"
#include "runtimes/codex/codex_start.hpp"
#include "runtimes/common/runtime_state.hpp"

namespace tavrin_vazi_lib {

namespace {

constexpr const char* account_change_busy = "Finish or stop active Codex work (turns, commands, sub-agents or "
                                            "requests) before changing how OpenAI is billed.";

}

// The reservation is taken with sign-in allowed, so begin_activity still admits account/logout and
// account/login/start while it refuses other work that is not read-only.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> codex_account_road(
    RuntimeState& runtime, std::string method, nlohmann::json params)
{
    using Json = nlohmann::json;
    // Released on every way out, a cancelled call's too.
    auto reservation = runtime.codex_lifecycle->reserve_refresh(true, account_change_busy);
    if (!reservation)
        co_return std::unexpected(std::move(reservation).error());

    auto obtaining = ensure_codex_runtime(runtime);
    auto server = co_await std::move(obtaining);
    if (!server)
        co_return std::unexpected(std::move(server).error());
    auto reading = (*server)->send_request("account/read", Json { { "refreshToken", false } });
    auto account = co_await std::move(reading);
    if (!account)
        co_return std::unexpected(std::move(account).error());

    const Json* type = account->is_object() && account->contains("account") && (*account)["account"].is_object()
        ? &(*account)["account"]
        : nullptr;
    bool on_api_key = type && type->contains("type") && (*type)["type"] == "apiKey";
    if (on_api_key) {
        // A server that holds an API key is replaced before signing in or out.
        server->reset();
        auto stopping = stop_codex_runtime(runtime);
        auto stopped = co_await std::move(stopping);
        if (!stopped)
            co_return std::unexpected(std::move(stopped).error());
        auto replacing = ensure_codex_runtime(runtime);
        server = co_await std::move(replacing);
        if (!server)
            co_return std::unexpected(std::move(server).error());
        // Checked before the method is moved into the last request. Any other method,
        // account/logout included, goes straight to that request on the new server.
        if (method == "account/login/start") {
            auto logging_out = (*server)->send_request("account/logout", Json::object());
            auto logout = co_await std::move(logging_out);
            if (!logout)
                co_return std::unexpected(std::move(logout).error());
        }
    }
    auto sending = (*server)->send_request(std::move(method), std::move(params));
    auto answer = co_await std::move(sending);
    co_return answer;
}

}
