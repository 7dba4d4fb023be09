#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/semver.hpp"

namespace tavrin_vazi_lib {

struct RuntimeState;

/// The first semantic version found in a runtime's version text.
std::optional<SemVer> parse_runtime_version(std::string_view text);
/// That version in canonical form.
std::optional<std::string> normalized_runtime_version(std::string_view text);
/// True only when both parse and the installed version orders below the running one.
bool codex_installed_older(std::string_view installed, std::string_view running);
/// Whether the version meets the tested App Server contract (0.145 or newer).
bool runtime_is_compatible(std::string_view version);

/// The Claude Zedi version text, cached for up to 300 seconds while the executable is
/// unchanged; `refresh` always runs the executable.
boost::asio::awaitable<std::optional<std::string>> claude_runtime_version(std::filesystem::path executable, bool refresh);

/// The Codex runtime status record, its members in their documented order; never fails.
boost::asio::awaitable<nlohmann::ordered_json> read_codex_runtime_status(RuntimeState& state);

/// Why the running App Server must be kept instead of switching to the selected
/// installation, or nothing.
boost::asio::awaitable<std::optional<std::string>> codex_keep_running_reason(RuntimeState& state);

}
