#pragma once

// The read-only context a commit message is written from: HEAD and branch, Git's short
// status, the staged changes, all changes against HEAD, the new files, and three tokens that
// tell a later read whether the changes moved on. Blocking: call it on a blocking worker.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::commit_message {

/// The most bytes of one preview text.
inline constexpr std::size_t preview_bytes = 12'288;
/// The most new files a context accepts.
inline constexpr std::size_t most_new_files = 500;
/// What the listed new files may take: each path's bytes plus 4.
inline constexpr std::size_t new_file_list_budget = 32'768;

struct CommitMessageContext {
    std::string root_path;
    std::optional<std::string> head_oid;
    std::optional<std::string> branch;
    std::string token;
    std::string staged_token;
    std::string changes_token;
    bool has_changes = false;
    bool has_staged = false;
    std::string status;
    std::string diff;
    std::string staged_diff;
    std::vector<std::string> untracked_paths;
    bool preview_truncated = false;
};

/// The keys in their documented order.
nlohmann::ordered_json to_json(const CommitMessageContext& context);

/// The longest beginning of `text` of at most 12,288 bytes that ends on a character boundary.
std::string_view preview_text(std::string_view text);

/// The SHA-256 of every part's length (unsigned 64-bit, little-endian) and bytes, in order, as
/// 64 lower-case hexadecimal digits.
std::string context_token(const std::vector<std::string_view>& parts);

/// "{head}:{branch}", each written as None or Some("value") with `"` and `\` escaped.
std::string head_and_branch_text(const std::optional<std::string>& head, const std::optional<std::string>& branch);

/// Reads the context of the repository whose top folder is `project_folder`.
std::expected<CommitMessageContext, std::string> read_context(const std::string& project_folder);

}
