#pragma once

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtimes/codex/codex_operations.hpp"

namespace tavrin_vazi_lib {

struct RuntimeState;
class SharedState;

/// Cuts off the server in the slot, emptying the slot only when the cut-off confirms.
boost::asio::awaitable<std::expected<void, std::string>> cut_off_current_codex_server(RuntimeState& state);
/// Cuts off the running app server unless it must keep running; the next use starts one.
boost::asio::awaitable<std::expected<void, std::string>> stop_codex_runtime(RuntimeState& state);
/// Cuts off the running app server and starts a replacement.
boost::asio::awaitable<std::expected<void, std::string>> restart_codex_runtime(RuntimeState& state);

/// The Codex runtime of the running application, as account changes reach it.
class CodexAppServerRuntime final : public CodexRuntimeOperations {
public:
    explicit CodexAppServerRuntime(RuntimeState& state);

    std::expected<RefreshReservation, std::string> reserve_refresh(bool account_change, std::string_view busy) override;
    void release_refresh(const std::string& token) override;
    std::expected<void, std::string> auth_change_idle() override;
    boost::asio::awaitable<std::expected<void, std::string>> stop_codex_runtime() override;
    boost::asio::awaitable<std::expected<void, std::string>> restart_codex_runtime() override;
    boost::asio::awaitable<std::expected<std::shared_ptr<AppServer>, std::string>> retire_codex_runtime() override;
    boost::asio::awaitable<std::expected<nlohmann::json, std::string>> send_request(
        AppServer& server, std::string method, nlohmann::json params) override;

private:
    RuntimeState& m_state;
};

/// Gives the runtime state the application's app-server start and Codex runtime.
void install_codex_runtime(RuntimeState& state, SharedState& app);

}
