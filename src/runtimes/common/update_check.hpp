#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtimes/common/update_settings.hpp"

namespace tavrin_vazi_lib {

struct RuntimeState;

/// The pause between the two attempts and the deadline of a release-feed fetch.
struct ReleaseFetchTiming {
    std::chrono::milliseconds retry_pause { 1000 };
    std::chrono::milliseconds deadline { 28'000 };
};

/// The release-feed fetch with one retry for retryable failures and a deadline.
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_latest_runtime_release(
    const UpdateServiceSettings& settings, std::string url, ReleaseFetchTiming timing = {});

std::expected<std::string, std::string> parse_latest_codex_version(std::string_view text);
std::expected<std::string, std::string> parse_latest_claude_version(std::string_view text);

/// True when both parse and the installed version orders below the latest.
bool runtime_update_available(const std::optional<std::string>& installed, const std::optional<std::string>& latest);

/// What the check found out about one runtime's installation.
struct RuntimeInstallFacts {
    bool installed = false;
    std::optional<std::string> version;
    std::optional<std::string> source;
    std::optional<std::string> error;
    std::optional<std::string> path;
};

/// The status record of one runtime (the four Codex-only keys left empty).
nlohmann::ordered_json developer_runtime_target_status(
    const RuntimeInstallFacts& facts, const std::expected<std::string, std::string>& latest, bool override_present);

/// The whole check: {checkedAt, codex, claude}. Never fails.
boost::asio::awaitable<nlohmann::ordered_json> check_developer_runtime_updates(RuntimeState& state, ReleaseFetchTiming timing = {});

}
