#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_vazi_lib::skills::skill_dependencies {

/// The fixed bounds of one analysis, written into every report.
struct DependencyLimits {
    std::uint64_t max_depth = 4;
    std::uint64_t max_skills = 8;
    std::uint64_t max_files = 24;
    std::uint64_t max_characters = 120'000;
    std::uint64_t max_file_bytes = 1'048'576;
};

struct DependencyRoot {
    std::string node_id;
    std::string channel;
    std::string name;
};

struct DependencyNode {
    std::string id;
    std::string kind;
    std::string name;
    std::string path;
    std::string status;
    std::uint64_t character_count = 0;
    std::uint64_t depth = 0;
    std::optional<std::string> content_hash;
};

struct DependencyEdge {
    std::string from;
    std::string to;
    std::string reference;
};

struct DependencyIssue {
    std::string code;
    std::string message;
    std::optional<std::string> root_name;
    std::vector<std::string> chain;
    std::optional<std::string> source_path;
    std::optional<std::string> reference;
    std::optional<std::string> target_node_id;
    std::optional<std::string> source_node_id;
};

/// What an analysis found for one model turn: invoked skills, the files they pull in,
/// the references between them and every problem on the way.
struct DependencyReport {
    std::uint64_t version = 1;
    DependencyLimits limits;
    std::vector<DependencyRoot> roots;
    std::vector<DependencyNode> nodes;
    std::vector<DependencyEdge> edges;
    std::vector<DependencyIssue> issues;
};

/// The report with the two companions its recorders keep: where each path's node is,
/// and whether the last recording call appended an ordinary issue.
struct ReportBuilder {
    DependencyReport report;
    std::map<std::filesystem::path, std::size_t> path_index;
    bool issue_just_recorded = false;

    void record_issue(std::string code, std::string_view message, const std::vector<std::string>& chain,
        const std::optional<std::filesystem::path>& source_path, const std::optional<std::string>& reference);

    /// Records a reference that is not followed and answers its node's id.
    std::string record_blocked_node(std::string_view label, std::string_view kind,
        const std::optional<std::filesystem::path>& path, std::uint64_t depth,
        const std::optional<std::string>& source_node_id, std::string_view reference);

    void attach_issue_nodes(std::string_view reference, const std::string& target_node_id,
        const std::optional<std::string>& source_node_id);
};

/// Control characters as spaces, at most 4,096 bytes, never cut inside a character.
std::string sanitize_diagnostic_text(std::string_view text);

/// The path as text when it is absolute, at most 4,096 bytes and free of control characters.
std::optional<std::string> display_path(const std::filesystem::path& path);

/// True when the text holds a character below U+0020 or from U+007F to U+009F.
bool has_control_character(std::string_view text);

/// The report as compact JSON with its members in their fixed order.
std::string write_report_json(const DependencyReport& report);

}
