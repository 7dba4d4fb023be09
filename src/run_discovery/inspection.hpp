#pragma once

// The read-only project inspection of a helper model reached over HTTP: the model asks to
// list a folder, read a text file, search text or locate an executable, and gets back one
// bounded, sanitised evidence text. Paths stay inside the canonical project folder, links
// are never followed, hidden, generated and credential-like names are invisible and binary
// files are refused. Also the first evidence of a discovery: the root listing and a bounded
// snapshot of the project's conventional metadata files.
//
// Everything here is blocking file-system work; callers run it on the blocking pool. The
// cancellation flag is the request's and is only read.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::run_discovery {

enum class InspectionOperation : std::uint8_t { List = 0, Read = 1, Search = 2, Locate = 3 };

std::string_view operation_name(InspectionOperation operation);

/// One request of a model for more evidence.
struct Inspection {
    InspectionOperation operation = InspectionOperation::List;
    std::string path;
    std::string query;
    std::uint64_t offset = 0;

    bool operator==(const Inspection&) const = default;
};

/// Reads a JSON array of requests, each an object (`operation` and `path` required, `query`
/// and `offset` optional, no other key) or an array of two to four values in that order.
std::expected<std::vector<Inspection>, std::string> inspections_from_value(const nlohmann::json& value);

/// The request as compact JSON, keys in the order operation, path, query, offset.
std::string inspection_json(const Inspection& request);

inline constexpr std::string_view invalid_request_sentence = "The model returned an invalid project inspection request.";
inline constexpr std::string_view truncation_note = "\n[Evidence truncated to the inspection byte limit.]\n";

/// Nothing, or `invalid_request_sentence`: at most eight requests within their bounds.
std::expected<void, std::string> validate_requests(const std::vector<Inspection>& requests);

/// Dot names and generated, dependency and version-control folder names.
bool is_skipped_name(std::string_view name);
/// Names inspection never shows or enters (see the source for the list).
bool is_excluded_entry(std::string_view name);
/// Launch scripts such as "run.sh" or "dev.py": named, never opened.
bool is_launch_script_name(std::string_view name);

/// Each line without trailing white space; lines over 2,000 bytes dropped; sensitive settings
/// and private-key blocks replaced by "[redacted sensitive setting]"; control characters
/// other than the tab removed.
std::string sanitize_evidence(std::string_view text);

/// The `name`, `packageManager`, `scripts` and `workspaces` of a "package.json", indented and
/// sanitised; nothing when the text is no JSON object or holds none of them.
std::optional<std::string> package_json_summary(std::string_view text);

/// The text cut back to at most `cap` bytes, ending with `truncation_note` when cut.
std::string cap_evidence(std::string text, std::size_t cap);

/// One round of requests against the project folder: the evidence text, or an error sentence.
std::expected<std::string, std::string> inspect(
    const std::filesystem::path& project, const std::vector<Inspection>& requests, const std::atomic<bool>& cancelled);

/// The first evidence of a discovery: the root listing and the metadata snapshot.
std::expected<std::string, std::string> initial_context(const std::filesystem::path& project, const std::atomic<bool>& cancelled);

/// The bounds of one metadata snapshot.
struct SnapshotLimits {
    std::size_t max_files = 48;
    std::size_t max_folders = 192;
    std::size_t max_entries = 16'384;
    std::size_t max_bytes = 24'576;
};

inline constexpr std::string_view snapshot_limit_notice
    = "[Project metadata scan reached its bounded limit; additional files or directories were omitted.]\n";

/// Excerpts of the project's conventional manifests, documentation and launch-script names,
/// found by a bounded breadth-first walk; or an error sentence. `root` is canonical.
std::expected<std::string, std::string> project_metadata_snapshot(
    const std::filesystem::path& root, const SnapshotLimits& limits, const std::atomic<bool>& cancelled);

}
