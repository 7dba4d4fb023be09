#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async_mutex.hpp"
#include "base/process/child_process.hpp"
#include "base/shared_outcome.hpp"
#include "ipc/event_sink.hpp"
#include "runtimes/codex/codex_protocol.hpp"
#include "runtimes/codex/command_output.hpp"
#include "runtimes/codex/runtime_lifecycle.hpp"
#include "runtimes/common/runtime_output.hpp"

namespace tavrin_vazi_lib {

class SharedChild;

/// Names the app server's process: its id and its start time (0 when the process table
/// did not report one).
struct ServerIdentity {
    std::uint32_t process_id = 0;
    std::uint64_t start_time = 0;

    bool operator==(const ServerIdentity&) const = default;
};

/// The running server's identity as published for the exit shutdown, which must find the
/// process even while the runtime slot is held.
struct PublishedServerIdentity {
    std::mutex mutex;
    std::optional<ServerIdentity> identity;

    std::optional<ServerIdentity> read()
    {
        std::lock_guard lock(mutex);
        return identity;
    }
};

/// Replaces the published identity.
void publish_server_identity(PublishedServerIdentity& published, std::optional<ServerIdentity> identity);
/// Withdraws the published identity when it is still the given one; a newer server's stays.
void clear_server_identity(PublishedServerIdentity& published, const std::optional<ServerIdentity>& identity);

/// What the stops of one app server remember between them.
struct CodexCutoffState {
    std::mutex mutex;
    /// The sentence of the last stop that failed; cleared by a confirmed stop.
    std::optional<std::string> last_error;
    /// Set when a stop begins; cleared only by a confirmed stop.
    std::atomic<bool> unconfirmed { false };
    /// Whether the last signal to the server's process group failed.
    std::atomic<bool> signal_unconfirmed { false };
};

/// A request's answer: the server's result, or one sentence.
using CodexReply = std::expected<nlohmann::json, std::string>;

/// The running Codex app server: its process, its identity, its message loop's shared
/// tables and its request transport. Created by the start, held by the runtime slot and by
/// everyone who sends it requests.
struct AppServer {
    /// The executable it was started from and the version recorded for it.
    std::filesystem::path executable_path;
    std::string version_text;
    /// The server's process id once it runs; the memory snapshot counts its tree apart.
    std::optional<std::uint32_t> process_id;
    /// The alive flag: set while the process is considered running; a cleared flag counts
    /// as no server and is never set again.
    std::atomic<bool> running { true };

    std::optional<ServerIdentity> identity;
    /// Where the server's events go.
    EventSink events;
    /// Optional: takes batches of events as compact JSON text (deltas then skip the tree).
    EventTextSink event_text;
    /// Optional: awaited before reading on after events went out.
    EventPace pace;
    /// Optional: where streamed command output waits for the page as bytes; without it the
    /// output travels inside its events.
    std::shared_ptr<CommandOutputBuffers> command_output;
    /// The UUID naming this runtime instance in events and in the lifecycle.
    std::string instance_id;
    /// The OpenRouter relay this server was pointed at, with its serving task.
    std::optional<std::string> relay_base_url;
    /// That relay's token: it is hidden from every message the page gets.
    std::optional<std::string> relay_token;
    std::shared_ptr<void> relay;
    std::shared_ptr<RuntimeLifecycle> lifecycle;
    std::shared_ptr<PublishedServerIdentity> published_identity;
    std::shared_ptr<CodexCutoffState> cutoff = std::make_shared<CodexCutoffState>();
    std::shared_ptr<SharedChild> child;

    /// Requests waiting for their answer, by id.
    std::mutex pending_mutex;
    std::map<std::uint64_t, process::OutcomeSetter<CodexReply>> pending;
    /// Requests the server sent, by the compact JSON text of their id.
    std::mutex server_requests_mutex;
    std::map<std::string, CodexServerRequestIdentity> server_requests;
    /// Threads this server knows.
    std::shared_mutex seen_threads_mutex;
    std::set<std::string> seen_threads;
    /// The model provider the server reported for each thread.
    std::shared_mutex thread_providers_mutex;
    std::map<std::string, std::string> thread_providers;
    /// The server's standard input, written one whole line at a time.
    process::AsyncLocked<std::optional<process::Child::Pipe>> input;
    std::atomic<std::uint64_t> next_request_id { 1 };

    /// Sends one request and answers its result, or a sentence whose prefix tells whether
    /// the server can have received it.
    boost::asio::awaitable<CodexReply> send_request(std::string method, nlohmann::json params);
    /// Records what a successful result says about loaded threads and their providers.
    void track_successful_request(
        const std::string& method, const std::optional<std::string>& thread_id, const nlohmann::json& result);
    /// Whether this server knows the thread.
    bool has_loaded_thread(const std::string& thread_id);
    /// Adds a thread id to the seen-thread set.
    void see_thread(const std::string& thread_id);
    /// A copy of the seen-thread set.
    std::set<std::string> seen_thread_ids();
};

/// Writes one whole line to the server's input by the deadline.
boost::asio::awaitable<std::expected<void, std::string>> write_app_server_input(
    AppServer& server, std::string line, CodexTimings::Clock::time_point deadline);

}
