#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async_mutex.hpp"
#include "base/shared_outcome.hpp"

namespace tavrin_vazi_lib::agents {

/// One approved destination of a thread's crew.
struct ChildAgentTarget {
    bool operator==(const ChildAgentTarget&) const = default;

    std::string id;
    std::string provider;
    std::string model;
    std::string label;
    std::string description;
    std::string reasoning_mode = "inherit";
    std::string reasoning_effort = "medium";
    std::string reasoning_max_effort = "high";
    std::optional<std::uint64_t> auto_compact_tokens;
};

/// A user's note about one model, kept when it applies to one of the thread's destinations.
struct ChildAgentModelGuidance {
    std::string provider;
    std::string model;
    std::string note;
};

/// The MCP server entry a registration hands to agents.
struct ChildAgentLaunch {
    std::string name = "tavrin_agents";
    std::string registration_id;
    /// The program that serves the entry, and its arguments.
    std::string command;
    std::vector<std::string> args;
    /// The registration's "mcp.json".
    std::string config_path;
    std::vector<std::string> tool_names;
};

/// The launch as the page reads it, members in their fixed order.
nlohmann::ordered_json launch_json(const ChildAgentLaunch& launch);

/// A boolean many tasks read and one side sets. Copies share the one value; setting it counts
/// a new version, so a reader can tell that it changed.
class BroadcastFlag {
public:
    BroadcastFlag();
    void set();
    bool is_set() const;
    std::uint64_t version() const;
    /// Fires `wake` when the flag is set, at once when it is set already.
    void notify(process::OneShotEvent wake);

private:
    struct Cell {
        mutable std::mutex mutex;
        bool value = false;
        std::uint64_t version = 0;
        std::vector<process::OneShotEvent> listeners;
    };
    std::shared_ptr<Cell> m_cell;
};

/// The children of one thread. Every registration of the thread shares it, so it outlives
/// each re-registration.
struct ChildAgentRegistry {
    /// Children that hold a concurrency slot now.
    std::set<std::string> live_children;
    /// Children running a follow-up turn, with that turn's id.
    std::map<std::string, std::string> activations;
    std::set<std::string> known_children;
    std::set<std::string> finished_children;
    /// Slots held by initial spawns that no child has claimed yet.
    std::uint32_t reserved_spawns = 0;
};

using SharedChildAgentRegistry = std::shared_ptr<process::AsyncLocked<ChildAgentRegistry>>;

/// One bridge registration of a thread, as the agent runtimes read it. Fixed once recorded,
/// except through its shared parts (`children` and the two flags).
struct ChildAgentSession {
    std::string session_id;
    std::string registration_id;
    /// Presented by the bridge process with every request; never logged or shown.
    std::string session_token;
    std::vector<ChildAgentTarget> targets;
    std::vector<ChildAgentModelGuidance> model_guidance;
    /// "full", "ask" or "read-only".
    std::string permission;
    std::string provider;
    /// Holds "session.json" and "mcp.json".
    std::filesystem::path folder;
    ChildAgentLaunch launch;
    /// The project folder in canonical form, and as the page gave it.
    std::optional<std::filesystem::path> execution_folder;
    std::optional<std::string> project_path;
    SharedChildAgentRegistry children = std::make_shared<process::AsyncLocked<ChildAgentRegistry>>();
    /// Set when the thread's bridge session ends.
    BroadcastFlag session_end;
    /// Set when this registration is superseded, revoked or ended.
    BroadcastFlag query_cancellation;
    /// Language queries and status checks running for this registration.
    std::shared_ptr<std::atomic<std::uint32_t>> project_tools_in_flight = std::make_shared<std::atomic<std::uint32_t>>(0);
    /// How many sub-agents the thread may run at once, 1 to 24.
    std::uint32_t max_concurrent = 1;
    bool child_thread = false;
    bool parent_messaging = false;
    bool collaboration_v2 = false;
    bool native_delegation = false;

    /// Whether either flag says the registration no longer serves.
    bool ended() const { return session_end.is_set() || query_cancellation.is_set(); }
    /// A managed child mailbox: offers `message_parent` and `read_parent_messages`.
    bool is_child_mailbox() const { return child_thread && parent_messaging; }
    /// The first destination whose id is byte for byte `id`.
    const ChildAgentTarget* target(std::string_view id) const;
};

/// The reservation of one initial spawn.
struct SpawnClaim {
    /// The child thread that claimed the spawn, once one did.
    std::optional<std::string> claimed_child;
    std::shared_ptr<ChildAgentSession> session;
};

/// A tool's result value, or the sentence it failed with.
using ToolAnswer = std::variant<nlohmann::json, std::string>;

/// A bridge call relayed to the page whose tool call still waits for the answer.
struct Waiting {
    std::string session_id;
    std::string registration_id;
    std::optional<SpawnClaim> spawn;
    /// Hands the answer to the waiting call.
    std::shared_ptr<std::move_only_function<void(ToolAnswer)>> reply;
    /// Expires when the waiting call has gone away.
    std::weak_ptr<const void> waiter;
};

/// An initial spawn whose call stopped waiting while its session was live; it keeps its
/// reservation until claimed, answered or retired.
struct DetachedSpawn {
    SpawnClaim claim;
};

/// The page's answer, stored until the waiting call takes it.
struct Answered {
    std::optional<SpawnClaim> spawn;
    ToolAnswer answer;
};

using PendingBridgeRequest = std::variant<Waiting, DetachedSpawn, Answered>;

/// What remains of a retired initial spawn, kept for a replay.
struct RetiredSpawnReceipt {
    std::string session_id;
    std::string registration_id;
    std::optional<std::string> child_thread_id;
    std::chrono::steady_clock::time_point retired_at;
};

/// The application's loopback bridge server.
struct BridgeServer {
    /// "http://127.0.0.1:{port}/{path token}".
    std::string url;
    /// Set by the serving task when it ends; an ended server counts as none.
    std::shared_ptr<std::atomic<bool>> serving_ended = std::make_shared<std::atomic<bool>>(false);

    bool ended() const { return serving_ended->load(); }
};

using ChildAgentSessions = process::AsyncLocked<std::map<std::string, std::shared_ptr<ChildAgentSession>>>;
using PendingBridgeRequests = process::AsyncLocked<std::map<std::string, PendingBridgeRequest>>;

/// Sub-agent bridge sessions and the bridge server. An operation that holds several locks
/// takes them in the order `sessions`, `pending_requests`, `retired_spawns`, then one
/// registration's `children`; `server` is always taken alone. No lock is held across a wait
/// for the page.
struct ChildAgentState {
    /// The live registrations by session id.
    std::shared_ptr<ChildAgentSessions> sessions = std::make_shared<ChildAgentSessions>();
    /// Calls relayed to the page, and initial spawns not yet settled, by request id.
    std::shared_ptr<PendingBridgeRequests> pending_requests = std::make_shared<PendingBridgeRequests>();
    process::AsyncLocked<std::map<std::string, RetiredSpawnReceipt>> retired_spawns;
    process::AsyncLocked<std::optional<BridgeServer>> server;
    /// The monotonic clock that dates retirement receipts (tests put their own in).
    std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};

}
