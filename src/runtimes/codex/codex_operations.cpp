/*
 * Stands in for the Codex runtime when no app server can run. Reserving and releasing a refresh
 * share one optional token behind a mutex; the idle check, stop and restart succeed at once, while
 * obtaining a server or sending a request ends in a refusal.
 */
#include "runtimes/codex/codex_operations.hpp"

#include "release_qa/uuid.hpp"

namespace tavrin_vazi_lib {

namespace {

constexpr const char* no_codex_runtime = "The Codex app server is not available in this version of Tavrin Zedi.";

}

// Both arguments go unused here. If no UUID can be made the slot stays empty, so a later call can
// try again.
std::expected<RefreshReservation, std::string> NoCodexRuntime::reserve_refresh(bool, std::string_view)
{
    std::lock_guard lock(m_mutex);
    if (m_reservation)
        return std::unexpected("A Codex runtime refresh is already in progress.");
    auto token = release_qa::random_uuid_v4();
    if (!token)
        return std::unexpected(token.error());
    m_reservation = release_qa::uuid_text(*token);
    return RefreshReservation { *m_reservation };
}

void NoCodexRuntime::release_refresh(const std::string& token)
{
    std::lock_guard lock(m_mutex);
    // An empty optional never equals a string, so a repeated release, or one with an old token,
    // leaves a newer reservation standing.
    if (m_reservation == token)
        m_reservation.reset();
}

std::expected<void, std::string> NoCodexRuntime::auth_change_idle()
{
    return {};
}

boost::asio::awaitable<std::expected<void, std::string>> NoCodexRuntime::stop_codex_runtime()
{
    co_return std::expected<void, std::string> {};
}

boost::asio::awaitable<std::expected<void, std::string>> NoCodexRuntime::restart_codex_runtime()
{
    co_return std::expected<void, std::string> {};
}

boost::asio::awaitable<std::expected<std::shared_ptr<AppServer>, std::string>> NoCodexRuntime::retire_codex_runtime()
{
    co_return std::unexpected(no_codex_runtime);
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> NoCodexRuntime::send_request(
    AppServer&, std::string, nlohmann::json)
{
    co_return std::unexpected(std::string("TAVRIN_NOT_DISPATCHED: ") + no_codex_runtime);
}

}
