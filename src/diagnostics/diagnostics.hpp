#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace tavrin_vazi_lib {

class SharedState;
struct RuntimeState;

/// The diagnostics report: version, platform, runtime status, memory, database path and
/// the newest 200 audit events.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> diagnostics_report(SharedState& state, RuntimeState& runtime);

/// The export command's whole work after the argument decoding.
boost::asio::awaitable<std::expected<void, std::string>> export_diagnostics(SharedState& state, RuntimeState& runtime, std::string path);

}

namespace tavrin_vazi_lib::persistence {

class Connection;

/// The newest 200 audit events as diagnostics audit records.
std::expected<nlohmann::json, std::string> read_diagnostics_audit_events(Connection& connection);

}
