#pragma once

// An agent's language query: the record it sends, its limits, the conversion of its one-based
// line and UTF-16 column into a protocol position, and the rules that keep it to one regular
// UTF-8 file inside the thread's project.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::language_queries {

/// In this order; the order indexes the session's per-operation table.
enum class QueryOperation { definition, references, hover, symbols };

struct LanguageToolQuery {
    QueryOperation operation = QueryOperation::definition;
    std::string path;
    std::optional<std::uint32_t> line;
    std::optional<std::uint32_t> column;
    std::optional<std::uint64_t> max_results;
    std::optional<std::string> path_filter;
    std::optional<std::string> name_filter;
};

/// The largest source file a query reads.
inline constexpr std::size_t source_limit = 1048576;

/// Reads the record from tool arguments (an object, or an array of the seven values in order);
/// the failure's text is the reader's own.
std::expected<LanguageToolQuery, std::string> read_query(const nlohmann::json& arguments);

/// A reading failure in the bridge's words.
std::expected<LanguageToolQuery, std::string> invalid_query_arguments(std::expected<LanguageToolQuery, std::string> read);

/// The result limit to use (maxResults, or 50), or the first failing sentence.
std::expected<std::uint64_t, std::string> validate_filters(const LanguageToolQuery& query);

/// The protocol position of the query in the text (none for symbols), or a sentence.
std::expected<std::optional<nlohmann::json>, std::string> position(const LanguageToolQuery& query, std::string_view text);

struct ScopedPath {
    std::filesystem::path project;
    std::filesystem::path file;
    bool operator==(const ScopedPath&) const = default;
};

struct ScopedFile {
    std::filesystem::path project;
    std::filesystem::path file;
    std::string text;
};

/// The canonical project folder and file, reached without any link, or a sentence.
std::expected<ScopedPath, std::string> scoped_path(const std::filesystem::path& project, std::string_view relative);

/// As `scoped_path`, and the file's UTF-8 text, read from a descriptor opened beneath the
/// project folder without following any link.
std::expected<ScopedFile, std::string> scoped_file(const std::filesystem::path& project, std::string_view relative);

/// The text of the file at the plain relative path, read from a descriptor opened beneath the
/// canonical project folder without following any link (1 MiB, UTF-8), or a sentence.
std::expected<std::string, std::string> read_beneath(const std::filesystem::path& canonical_project, std::string_view relative);

/// The file's path relative to the folder with "/" between components, or nothing when it
/// lies outside.
std::optional<std::string> relative_path(const std::filesystem::path& file, const std::filesystem::path& folder);

/// The operation's name as the agent writes it.
std::string_view operation_name(QueryOperation operation);

}
