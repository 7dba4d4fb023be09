#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace tavrin_vazi_lib {

class SharedState;

/// The payload text to store: unchanged up to 16,384 bytes, else the truncation record.
std::string truncate_audit_payload(std::string_view encoded);

/// Appends one audit event on the blocking pool (handle lookup included) and prunes the
/// history to the newest 20,000 events.
boost::asio::awaitable<std::expected<void, std::string>> append_audit_event(SharedState& state, std::string kind,
    std::optional<std::string> thread_id, nlohmann::json payload);

}

namespace tavrin_vazi_lib::persistence {

class Connection;

inline constexpr std::size_t audit_payload_limit = 16'384;

/// The body of an append, on a locked writer.
std::expected<void, std::string> append_audit_event_locked(Connection& connection, std::string_view kind,
    std::optional<std::string_view> thread_id, const nlohmann::json& payload, std::int64_t now);

/// The pattern-and-limit part of `audit_recent`: limit defaulting and the kind filter check.
std::expected<std::optional<std::string>, std::string> audit_kind_filter(std::optional<std::string_view> kind_prefix);
std::uint32_t audit_recent_limit(std::optional<std::uint32_t> limit);

/// The newest events as audit records, highest id first.
std::expected<nlohmann::json, std::string> read_recent_audit_events(Connection& connection, std::optional<std::string_view> kind_prefix,
    std::uint32_t limit);

/// The stored payload text as JSON, or the text itself as a string when it does not parse.
nlohmann::json audit_payload_value(std::string_view text);

}
