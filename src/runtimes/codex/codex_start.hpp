#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "ipc/event_sink.hpp"
#include "provider_auth/model_service_settings.hpp"
#include "runtimes/common/runtime_output.hpp"

namespace tavrin_vazi_lib {

struct AppServer;
class CommandOutputBuffers;
struct RuntimeState;
class SharedState;

/// What the start of an app server takes from the application around it.
struct CodexStartHost {
    /// Where "codex-runtime", "codex-event" and "codex-events" go.
    EventSink events;
    /// Optional: takes batches of "codex-events" as compact JSON text.
    EventTextSink event_text;
    /// Optional: waits while the pages are behind with the server's events.
    EventPace pace;
    /// Optional: keeps streamed command output for the page to take as bytes.
    std::shared_ptr<CommandOutputBuffers> command_output;
    /// Sent as the client's version in the handshake.
    std::string application_version;
    /// The model services' endpoints: the relay's upstream and the public OpenRouter API.
    ModelServiceSettings model_services;
    /// The saved OpenRouter and LM Studio keys; nothing when none is saved or it cannot be read.
    std::function<boost::asio::awaitable<std::optional<std::string>>()> read_openrouter_key;
    std::function<boost::asio::awaitable<std::optional<std::string>>()> read_lmstudio_key;
};

/// The host of the running application: page events, its version and its saved keys.
std::shared_ptr<const CodexStartHost> application_codex_host(SharedState& app);

/// The `params` of the "initialize" request.
nlohmann::json initialize_params(std::string_view application_version);

/// Brings up a new app server; the caller holds the runtime slot's lock and hands the slot.
boost::asio::awaitable<std::expected<std::shared_ptr<AppServer>, std::string>> start_codex_runtime(
    const CodexStartHost& host, RuntimeState& state, std::shared_ptr<AppServer>& slot);

/// The running app server, or a new one when the slot is empty or holds a dead server
/// whose cut-off confirms.
boost::asio::awaitable<std::expected<std::shared_ptr<AppServer>, std::string>> ensure_codex_runtime(RuntimeState& state);

}
