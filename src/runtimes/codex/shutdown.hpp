#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace tavrin_vazi_lib {

class SharedState;
struct AppServer;
struct RuntimeState;

/// The server taken out of its slot at exit (none when the slot was empty), or nothing
/// when the slot stayed held past the limit.
boost::asio::awaitable<std::optional<std::shared_ptr<AppServer>>> take_codex_server_for_exit(
    RuntimeState& state, std::chrono::milliseconds limit);
/// Whether the server's cut-off confirmed within the limit.
boost::asio::awaitable<bool> cut_off_codex_server_for_exit(std::shared_ptr<AppServer> server, std::chrono::milliseconds limit);
/// Stops the Codex app server of this runtime state at exit, within bounded waits.
boost::asio::awaitable<void> shut_down_codex(std::shared_ptr<RuntimeState> state);

/// Stops the Codex app server at exit and returns once it has stopped.
void shutdown_codex_at_exit(SharedState& state);

}
