#pragma once

// Starting the Cursor agent as an Agent Client Protocol server ("acp" on standard input and
// output), attaching it as a CursorProcess with its two readers, and the first request every
// connection sends.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/process/child_process.hpp"
#include "runtimes/cursor/cursor_process.hpp"

namespace tavrin_vazi_lib::cursor {

struct CursorState;
struct CursorExitList;

/// What one agent process is started for.
struct CursorLaunchRequest {
    /// The turn it serves; none for the model list.
    std::optional<CursorTurnContext> turn;
    CursorEventSink sink;
    std::filesystem::path cwd;
    /// Stamped on every Cursor event of the process when given.
    std::optional<std::string> start_request_id;
};

/// How an attached process behaves: its time limits, its output's line cap, and the exit's list.
struct CursorAttachSettings {
    CursorTimeouts timeouts;
    std::size_t line_cap = 64u << 20;
    std::shared_ptr<CursorExitList> exit_list;
};

/// Finds the agent and starts it for the request.
boost::asio::awaitable<std::expected<std::shared_ptr<CursorProcess>, std::string>> launch_cursor_agent(
    CursorState& state, CursorLaunchRequest request);

/// Starts the agent at `executable` for the request: "acp" in `cwd`, the application's
/// environment with NO_COLOR=1, leading its own process group.
boost::asio::awaitable<std::expected<std::shared_ptr<CursorProcess>, std::string>> start_cursor_agent(
    CursorState& state, std::filesystem::path executable, CursorLaunchRequest request);

/// Makes the started child a CursorProcess and starts its output and error readers.
std::expected<std::shared_ptr<CursorProcess>, std::string> attach_cursor_process(
    process::Child child, std::optional<CursorTurnContext> turn, CursorEventSink sink, CursorAttachSettings settings);

/// The "initialize" parameters the client introduces itself with.
nlohmann::json cursor_initialize_params();

/// Sends "initialize" and answers the agent's answer, or the request's failure.
boost::asio::awaitable<CursorReply> initialize_cursor_agent(std::shared_ptr<CursorProcess> process);

}
