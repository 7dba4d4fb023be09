#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/child_agent_state.hpp"
#include "ipc/command.hpp"

namespace tavrin_vazi_lib::agents {

/// "This thread already has {n} sub-agent(s) running, which is its configured maximum."
std::string concurrency_limit_sentence(std::uint32_t max_concurrent);

/// Records the page's answer to an initial spawn (an object with `childId` and `status`) in
/// the thread's registry, which the caller holds locked.
void record_spawned_child(ChildAgentRegistry& registry, const nlohmann::json& answer);

/// The child's turn ended; a child running a follow-up keeps its slot.
void record_finished_child(ChildAgentRegistry& registry, const std::string& child);

/// The follow-up `activation_id` of `child` ended; any other id changes nothing.
void record_finished_activation(ChildAgentRegistry& registry, const std::string& child, const std::string& activation_id);

/// Settles one spawn reservation with the answer the spawn got: an unclaimed reservation is
/// given back (never below 0) and a successful answer recorded; a claimed one is recorded
/// only when the answer names its child. Answers what the agent is to hear.
boost::asio::awaitable<ToolAnswer> settle_spawn_answer(SpawnClaim claim, ToolAnswer answer);

/// Binds initial spawn `request_id` to the child conversation the page made for it, before
/// the child's first provider turn. A refusal (a sentence) changes nothing.
boost::asio::awaitable<std::expected<void, std::string>> claim_spawn(
    ChildAgentState& state, std::string session_id, std::string registration_id, std::string request_id, std::string child_thread_id);

/// A child's turn (or, with `activation_id`, one follow-up of it) ended. Never fails.
boost::asio::awaitable<void> finish_child(
    ChildAgentState& state, std::string session_id, std::string child_thread_id, std::optional<std::string> activation_id);

/// Gives a known child a slot for a follow-up turn: the new activation id, or the refusal.
boost::asio::awaitable<std::expected<std::string, std::string>> reactivate_child(
    ChildAgentState& state, std::string session_id, std::string child_thread_id);

/// A spawn request the page remembers after it restarted.
struct UnclaimedChildSpawnCandidate {
    std::string request_id;
    std::string session_id;
    std::string child_thread_id;
    std::optional<std::string> registration_id;
};

/// {requestId, sessionId, registrationId} of a spawn and its spawning registration.
nlohmann::ordered_json retired_spawn_identity(const std::string& request_id, const SpawnClaim& claim);

/// Drops receipts 1800 s old or older (as of `now`), then the earliest while more than 256 remain.
void prune_retired_spawn_receipts(std::map<std::string, RetiredSpawnReceipt>& receipts, std::chrono::steady_clock::time_point now);

/// Retires every initial spawn no child has claimed, keeping a receipt of each, and reports
/// for each candidate whether it was retired (now or before) or preserved, and why.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> retire_unclaimed_spawns(
    ChildAgentState& state, std::vector<UnclaimedChildSpawnCandidate> candidates);

}

namespace tavrin_vazi_lib::argument_decoding {

template<>
struct Decoder<agents::UnclaimedChildSpawnCandidate> {
    static std::expected<agents::UnclaimedChildSpawnCandidate, std::string> decode(const nlohmann::json& value);
};

}
