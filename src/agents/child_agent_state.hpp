#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async_mutex.hpp"

namespace tavrin_vazi_lib::agents {

/// One approved destination of a thread's crew.
struct ChildAgentTarget {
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

/// One bridge registration of a thread, as the agent runtimes read it.
struct ChildAgentSession {
    std::string session_id;
    std::string registration_id;
    /// Presented by the bridge process with every request; never logged or shown.
    std::string session_token;
    std::vector<ChildAgentTarget> targets;
    /// "full", "ask" or "read-only".
    std::string permission;
    std::string provider;
    /// Holds "session.json" and "mcp.json".
    std::filesystem::path folder;
    ChildAgentLaunch launch;
    /// The project folder in canonical form, and as the page gave it.
    std::optional<std::filesystem::path> execution_folder;
    std::optional<std::string> project_path;
    /// Whether the registration offers `message_parent` and `read_parent_messages` to its
    /// thread's agent now.
    bool admits_parent_messaging = false;
};

/// The application's loopback bridge server.
struct BridgeServer {
    /// "http://127.0.0.1:{port}/{path token}".
    std::string url;
    /// Set once the server's task has ended or is ending; it then counts as no server.
    bool stopping = false;
};

using ChildAgentSessions = process::AsyncLocked<std::map<std::string, std::shared_ptr<ChildAgentSession>>>;

/// Sub-agent bridge sessions and the bridge server. Any operation that holds both locks takes
/// `sessions` first; `server` is always taken alone.
struct ChildAgentState {
    /// The live registrations by session id.
    std::shared_ptr<ChildAgentSessions> sessions = std::make_shared<ChildAgentSessions>();
    process::AsyncLocked<std::optional<BridgeServer>> server;
};

}
