#pragma once

// The two readers of a Cursor agent process. The output reader sorts each JSON-RPC line
// (an answer to one of our requests, a request of the agent's, or a notification) before it
// builds any tree, answers or forwards it, batches notifications for the page, and at the end
// of the output fails whatever still waits and makes sure the child is gone. The error reader
// forwards each standard-error line as it comes.

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/process/child_process.hpp"
#include "runtimes/common/runtime_output.hpp"
#include "runtimes/cursor/cursor_process.hpp"

namespace tavrin_vazi_lib::cursor {

/// Reads the agent's standard output to its end; `stderr_reader` is joined briefly at the end.
boost::asio::awaitable<void> read_cursor_output(
    std::shared_ptr<CursorProcess> process, process::Child::Pipe output, SpawnedTask stderr_reader, std::size_t line_cap);

/// Forwards every standard-error line as a "stderr" turn message (none without a turn).
boost::asio::awaitable<void> forward_cursor_stderr(process::Child::Pipe error_output, std::shared_ptr<SharedChild> child,
    std::optional<CursorTurnContext> turn, CursorEventSink sink, std::size_t line_cap);

}
