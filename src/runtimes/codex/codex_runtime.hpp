#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "runtimes/codex/app_server.hpp"
#include "runtimes/common/runtime_line_reader.hpp"
#include "runtimes/common/runtime_output.hpp"

namespace tavrin_vazi_lib {

class SharedChild;

/// Kills the server's process tree and waits, within the cut-off wait, for its exit;
/// nothing when the exit is confirmed, else the sentence of what failed.
boost::asio::awaitable<std::expected<void, std::string>> stop_codex_process_tree(
    std::shared_ptr<SharedChild> child, CodexCutoffState& cutoff, std::chrono::milliseconds wait);

/// Ends the server for good: marks it dead, stops its process tree and, once the exit is
/// confirmed, releases its instance and tells the page which threads lost their runtime.
boost::asio::awaitable<std::expected<void, std::string>> cut_off_codex_runtime(AppServer& server);

/// Reads the server's output until it ends: lets the lifecycle observe each message,
/// answers waiting requests, records server requests and relays everything else to the
/// page; at the end declares the server dead.
boost::asio::awaitable<void> codex_message_loop(
    std::shared_ptr<AppServer> server, std::shared_ptr<RuntimeLineReader> reader, std::optional<SpawnedTask> stderr_task);

/// Relays the server's standard-error lines to the page, batched like its deltas, with the
/// relay's token hidden.
boost::asio::awaitable<void> forward_codex_stderr(process::Child::Pipe error, EventSink events, std::string instance_id,
    std::shared_ptr<SharedChild> child, std::optional<std::string> relay_token);

/// Writes "[hidden]" over every occurrence of the OpenRouter relay's token in a text bound
/// for the page: Codex names the relay's address in its errors, and a command can print
/// the variable that holds it. Whoever has the token can spend the user's OpenRouter
/// credit while the relay runs.
void hide_relay_token(std::string& text, std::string_view token);

/// Emits the buffered standard-error line objects and empties the buffer.
void flush_codex_stderr(const EventSink& events, std::vector<nlohmann::json>& lines);

}
