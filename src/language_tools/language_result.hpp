#pragma once

// A language server's raw answer made into the bounded record an agent receives: only
// locations inside the project, project-relative paths, one-based positions, filters and the
// result limit applied, long texts cut, and counters for what was left out.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "language_tools/language_query.hpp"

namespace tavrin_vazi_lib::language_queries {

/// The most bytes of compact JSON an answer may take.
inline constexpr std::size_t output_budget = 98304;

/// The shaped record of a server's result, or a refusal sentence.
std::expected<nlohmann::json, std::string> bounded_result(const nlohmann::json& result, const std::filesystem::path& root,
    std::string_view requested_path, const LanguageToolQuery& query);

/// The record fitted into the output budget: items removed last first, then strings cut.
std::expected<nlohmann::json, std::string> budget_payload(nlohmann::json record, QueryOperation operation);

/// The project-relative path of a file URI's target inside the project, or nothing.
std::optional<std::string> project_path_for_uri(const nlohmann::json& uri, const std::filesystem::path& root);

/// A range with one-based "line" and "column" positions, or nothing when it does not convert.
std::optional<nlohmann::json> one_based_range(const nlohmann::json& range);

/// A file path as a file URI with percent-encoding; a folder's form ends in "/".
std::optional<std::string> file_uri(const std::filesystem::path& path, bool folder);

}
