#pragma once

// The History view: pages of commits read from one fixed start commit, so that paging stays
// on one history while HEAD moves. Blocking: call these on a blocking worker thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "git/project_git/git_read.hpp"

namespace tavrin_vazi_lib::git_inspection {

inline constexpr std::uint64_t default_history_limit = 30;

/// One commit of a page.
struct HistoryEntry {
    std::string oid;
    /// Git's abbreviation; a non-empty prefix of `oid`.
    std::string short_oid;
    std::string subject;
    std::string author_name;
    /// Strict ISO 8601, as Git prints it.
    std::string authored_at;
};

/// One page of history, newest first.
struct ProjectHistory {
    std::vector<HistoryEntry> entries;
    /// The commit the page was read from; none in a repository without commits.
    std::optional<std::string> head_oid;
    std::uint64_t next_offset = 0;
    bool has_more = false;
    /// The log output went past its cap.
    bool truncated = false;
};

/// {entries [{oid, shortOid, subject, authorName, authoredAt}], hasMore, nextOffset, headOid,
/// truncated}, in that order.
nlohmann::ordered_json to_json(const ProjectHistory& history);

/// Exactly 40 or 64 hexadecimal characters, either case.
bool is_full_commit_id(std::string_view text);

/// The commit HEAD names in `root`; nothing when HEAD names no commit yet.
std::expected<std::optional<std::string>, std::string> head_commit(
    const project_git::GitReadBudget& budget, const std::filesystem::path& root);

/// The job of `git_project_history`: `limit` commits from `offset` on, counted from
/// `start` (HEAD when not given).
std::expected<ProjectHistory, std::string> history_sync(const std::filesystem::path& folder, std::uint64_t offset,
    std::uint64_t limit, const std::optional<std::string>& start);

}
