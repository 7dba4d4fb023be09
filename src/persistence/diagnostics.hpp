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

/// The destination of an export the user chose: a plain, visible file name in a visible
/// folder inside the home folder, not a symbolic link. Answers the canonical path.
std::expected<std::filesystem::path, std::string> validated_export_path(std::string_view path);

/// Writes text to the destination through a private temporary file beside it that is
/// renamed over it, so a failure never damages an existing file and a link is replaced,
/// not followed. Answers the system's message on failure.
std::expected<void, std::string> replace_file_contents(const std::filesystem::path& destination, std::string_view contents);

/// The export command's whole work after the argument decoding.
boost::asio::awaitable<std::expected<void, std::string>> export_diagnostics(SharedState& state, RuntimeState& runtime, std::string path);

}

namespace tavrin_vazi_lib::persistence {

class Connection;

/// The newest 200 audit events as diagnostics audit records.
std::expected<nlohmann::json, std::string> read_diagnostics_audit_events(Connection& connection);

}
