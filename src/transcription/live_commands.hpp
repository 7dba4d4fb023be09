#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ipc/command.hpp"
#include "transcription/live_connection.hpp"

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::transcription {

/// `transcription_live_start`, `transcription_live_append` and `transcription_live_finish`.
void register_live_commands(CommandRegistry& registry);

/// The append command's body: one numbered packet into the session of the calling window.
CommandResult live_append(const CommandInvocation& call, TranscriptionState& state);
/// Opens (or rejoins) the session of `id` and waits until the service accepted it.
boost::asio::awaitable<std::expected<void, std::string>> live_start(
    LiveContext context, std::string window_label, std::string id, TranscriptionProvider provider, std::string model);
/// Queues the finish and waits for the final text.
boost::asio::awaitable<std::expected<std::string, std::string>> live_finish(
    TranscriptionState& state, std::string window_label, std::string id);

}
