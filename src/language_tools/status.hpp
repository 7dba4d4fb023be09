#pragma once

// What the settings window shows for each tool (state, health, one sentence), the short
// cache that keeps repeated requests cheap, the settings changes, and the re-check of health.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "language_tools/catalog.hpp"
#include "language_tools/state.hpp"

namespace tavrin_vazi_lib::language_tools {

/// The snapshot of all tools for the current generation (cached for under two seconds).
boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> snapshot(
    std::filesystem::path root, std::shared_ptr<LanguageToolRuntime> state);

/// The statuses of the listed tools (all when none is given) for a generation.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> tool_statuses(std::filesystem::path root,
    std::shared_ptr<LanguageToolRuntime> state, std::uint64_t generation,
    std::optional<std::vector<std::string>> ids);

/// One tool's status from copies of the settings and the installing ids.
nlohmann::ordered_json tool_status(const std::filesystem::path& root, const LanguageToolSpec& row,
    const Settings& settings, const std::set<std::string>& installing);

/// A change of the settings: one tool's switch, or automatic setup.
struct SettingsChange {
    std::optional<std::string> enabled_id;
    bool value = false;
};

/// Writes the changed settings, forgets remembered failures and announces the change.
boost::asio::awaitable<std::expected<void, std::string>> update_settings(std::filesystem::path root,
    std::shared_ptr<LanguageToolRuntime> state, SettingsChange change, Announcer announce);

/// What a status collection covers.
struct StatusRequest {
    std::optional<std::pair<std::filesystem::path, std::string>> project;
    std::optional<std::vector<std::string>> ids;
    std::filesystem::path root;
    std::shared_ptr<LanguageToolRuntime> state;
};

/// Forgets and re-verifies the selected tools, unless a collection that just finished covered them.
boost::asio::awaitable<std::expected<void, std::string>> collect_status(StatusRequest request);

}
