#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtimes/codex/app_server.hpp"
#include "runtimes/codex/runtime_lifecycle.hpp"

namespace tavrin_vazi_lib {

/// What provider accounts ask of the Codex runtime when OpenAI billing, the OpenAI sign-in
/// or a model-service key changes: reserve a refresh so no new Codex work starts, check that
/// no Codex work runs, stop, restart or obtain the app server, and send it a request.
class CodexRuntimeOperations {
public:
    virtual ~CodexRuntimeOperations() = default;

    /// Records a refresh; refused while another is recorded, or with `busy` while Codex work
    /// runs. `account_change` marks a change of the OpenAI account or billing.
    virtual std::expected<RefreshReservation, std::string> reserve_refresh(bool account_change, std::string_view busy)
        = 0;
    /// Drops the refresh with that token; any other token does nothing.
    virtual void release_refresh(const std::string& token) = 0;
    /// Refuses while any Codex turn, command or request runs.
    virtual std::expected<void, std::string> auth_change_idle() = 0;
    /// Cuts off the running app server without starting another.
    virtual boost::asio::awaitable<std::expected<void, std::string>> stop_codex_runtime() = 0;
    /// Cuts off the running app server and starts a new one at once.
    virtual boost::asio::awaitable<std::expected<void, std::string>> restart_codex_runtime() = 0;
    /// The running app server, starting one when none runs.
    virtual boost::asio::awaitable<std::expected<std::shared_ptr<AppServer>, std::string>> retire_codex_runtime() = 0;
    /// Sends one request to the app server and answers the response's result.
    virtual boost::asio::awaitable<std::expected<nlohmann::json, std::string>> send_request(
        AppServer& server, std::string method, nlohmann::json params)
        = 0;
};

/// The Codex runtime while no app server can run: refreshes are recorded one at a time, no
/// Codex work is ever active, stopping or restarting finds nothing to do, and asking for an
/// app server is refused.
class NoCodexRuntime final : public CodexRuntimeOperations {
public:
    std::expected<RefreshReservation, std::string> reserve_refresh(bool account_change, std::string_view busy) override;
    void release_refresh(const std::string& token) override;
    std::expected<void, std::string> auth_change_idle() override;
    boost::asio::awaitable<std::expected<void, std::string>> stop_codex_runtime() override;
    boost::asio::awaitable<std::expected<void, std::string>> restart_codex_runtime() override;
    boost::asio::awaitable<std::expected<std::shared_ptr<AppServer>, std::string>> retire_codex_runtime() override;
    boost::asio::awaitable<std::expected<nlohmann::json, std::string>> send_request(
        AppServer& server, std::string method, nlohmann::json params) override;

private:
    std::mutex m_mutex;
    std::optional<std::string> m_reservation;
};

}
