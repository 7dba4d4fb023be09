#pragma once

// The tool statuses an agent sees for its project: the settings window's record, with tools
// the thread's permission, the user's switch or the project-safety rule rules out reported
// unavailable, each with the reason.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "language_tools/state.hpp"

namespace tavrin_vazi_lib::language_tools {

/// The adjusted statuses for a project folder as the thread gives it.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> project_status(
    std::filesystem::path project, std::string permission, std::optional<std::vector<std::string>> ids);

/// The adjusted statuses for a storage root and a canonical project root.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> project_status_for_root(std::filesystem::path root,
    std::shared_ptr<LanguageToolRuntime> state, std::filesystem::path project, std::string permission,
    std::optional<std::vector<std::string>> ids);

}
