/*
 * Implements the Codex runtime operations in memory, with one reservation slot, one app server
 * object and a log of requests. Tests set the public fields to choose failures or answers, run the
 * code under test, then read the counters and logs. A refresh is meant to go through
 * reserve_refresh first and hand the same token back to release_refresh. The stop, restart and
 * retire calls do not check that slot themselves.
 */
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtimes/codex/codex_operations.hpp"

namespace tavrin_test {

/// A Codex runtime for provider-account tests: an app server that "runs" when asked for,
/// answers "account/read" with a set record, counts stops, restarts and requests, and can be
/// told that Codex work is active or that stopping fails.
class FakeCodexRuntime final : public tavrin_vazi_lib::CodexRuntimeOperations {
public:
    using Json = nlohmann::json;

    // An open reservation is reported before active work, so `busy` comes back only when the slot
    // is free. `last_account_change` keeps its former value when the call is refused.
    std::expected<tavrin_vazi_lib::RefreshReservation, std::string> reserve_refresh(
        bool account_change, std::string_view busy) override
    {
        std::lock_guard lock(m_mutex);
        if (m_reservation)
            return std::unexpected("A Codex runtime refresh is already in progress.");
        if (work_active)
            return std::unexpected(std::string(busy));
        // The counter is never reset: after "reservation-1" is released the next token is
        // "reservation-2", so a late release of the first cannot free the second.
        m_reservation = "reservation-" + std::to_string(++m_reservations);
        last_account_change = account_change;
        return tavrin_vazi_lib::RefreshReservation { *m_reservation };
    }
    void release_refresh(const std::string& token) override
    {
        std::lock_guard lock(m_mutex);
        // An unknown or outdated token changes nothing, and an empty slot equals no token.
        if (m_reservation == token)
            m_reservation.reset();
    }
    std::expected<void, std::string> auth_change_idle() override
    {
        if (work_active)
            return std::unexpected("Finish or stop active Codex turns before changing the OpenAI sign-in.");
        return {};
    }
    boost::asio::awaitable<std::expected<void, std::string>> stop_codex_runtime() override
    {
        // Counted before the failure check, so a refused stop also raises `stops` while the server
        // stays running.
        ++stops;
        if (stop_failure)
            co_return std::unexpected(*stop_failure);
        server->running = false;
        co_return std::expected<void, std::string> {};
    }
    boost::asio::awaitable<std::expected<void, std::string>> restart_codex_runtime() override
    {
        ++restarts;
        server->running = true;
        co_return std::expected<void, std::string> {};
    }
    boost::asio::awaitable<std::expected<std::shared_ptr<tavrin_vazi_lib::AppServer>, std::string>>
    retire_codex_runtime() override
    {
        // A failure leaves the server as it was; success hands out the same shared server, and
        // neither `stops` nor `restarts` moves.
        if (retire_failure)
            co_return std::unexpected(*retire_failure);
        server->running = true;
        co_return server;
    }
    boost::asio::awaitable<std::expected<Json, std::string>> send_request(
        tavrin_vazi_lib::AppServer&, std::string method, Json params) override
    {
        {
            // The lock ends with this block, before answer_request runs. The mutex is not
            // recursive, so a callback that asks reserved() would otherwise deadlock.
            std::lock_guard lock(m_mutex);
            ++requests[method];
            sent.emplace_back(method, params);
        }
        // A set callback also takes over "account/read", so `account` is then ignored.
        if (answer_request)
            co_return answer_request(method, params);
        if (method == "account/read")
            co_return account;
        co_return Json::object();
    }

    /// Whether a refresh is recorded now.
    bool reserved() const
    {
        std::lock_guard lock(m_mutex);
        return m_reservation.has_value();
    }

    std::shared_ptr<tavrin_vazi_lib::AppServer> server = std::make_shared<tavrin_vazi_lib::AppServer>();
    Json account = { { "account", { { "type", "chatgpt" } } } };
    std::atomic<bool> work_active = false;
    std::optional<std::string> stop_failure;
    std::optional<std::string> retire_failure;
    /// Answers every request in place of the defaults when set.
    std::function<std::expected<Json, std::string>(const std::string& method, const Json& params)> answer_request;
    /// Every request in order, with its parameters.
    std::vector<std::pair<std::string, Json>> sent;
    std::atomic<int> stops = 0;
    std::atomic<int> restarts = 0;
    bool last_account_change = false;
    std::map<std::string, int> requests;

private:
    mutable std::mutex m_mutex;
    std::optional<std::string> m_reservation;
    int m_reservations = 0;
};

}
