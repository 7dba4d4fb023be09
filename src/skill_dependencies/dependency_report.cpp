/*
 * Builds the dependency report under fixed bounds and writes it as JSON. The builder's methods
 * share the report, the index from path to node position and a flag saying that the last issue is
 * still open for linking. Callers record an issue first and the blocked node next, which lets the
 * node attach itself to that issue. Diagnostic text is stripped of control characters and cut to a
 * byte limit on the way in.
 */
#include "skill_dependencies/dependency_report.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/sha256.hpp"
#include "base/utf8.hpp"

namespace tavrin_vazi_lib::skills::skill_dependencies {

namespace {

constexpr std::size_t diagnostic_text_limit = 4'096;
// Leaves one more place for the notice that further issues were dropped, so a report holds at most
// 256.
constexpr std::size_t ordinary_issue_limit = 255;
// Compared with all nodes, loaded ones included. A blocked node is still added when there are 192,
// making 193, and none after that.
constexpr std::size_t blocked_node_ceiling = 192;

bool is_control(char32_t character)
{
    return character < 0x20 || (character >= 0x7F && character <= 0x9F);
}

}

// Decodes characters instead of testing bytes: the second byte of "À" in UTF-8 is 0x80, which on
// its own would look like a control character.
bool has_control_character(std::string_view text)
{
    std::size_t offset = 0;
    while (offset < text.size()) {
        auto [character, length] = utf8::decode_at(text, offset);
        if (is_control(character))
            return true;
        offset += length;
    }
    return false;
}

// Turns each control character into a space and stops before the character that would pass the
// limit, so none is split. With 4,095 bytes kept, a two-byte character ends the text there.
std::string sanitize_diagnostic_text(std::string_view text)
{
    std::string clean;
    std::size_t offset = 0;
    while (offset < text.size()) {
        auto [character, length] = utf8::decode_at(text, offset);
        offset += length;
        std::string piece;
        utf8::append(piece, is_control(character) ? U' ' : character);
        if (clean.size() + piece.size() > diagnostic_text_limit)
            break;
        clean += piece;
    }
    return clean;
}

// Also serves callers as a test of the path: it gives nothing for an empty or relative path, one
// with control characters, or one over 4,096 bytes once converted to text.
std::optional<std::string> display_path(const std::filesystem::path& path)
{
    const auto& bytes = path.native();
    if (bytes.empty() || bytes.front() != '/')
        return std::nullopt;
    auto text = utf8::lossy_text(bytes);
    if (text.size() > diagnostic_text_limit || has_control_character(text))
        return std::nullopt;
    return text;
}

void ReportBuilder::record_issue(std::string code, std::string_view message, const std::vector<std::string>& chain,
    const std::optional<std::filesystem::path>& source_path, const std::optional<std::string>& reference)
{
    // Cleared first, so that when this issue is dropped, a following attach_issue_nodes() cannot
    // alter an older one.
    issue_just_recorded = false;
    auto& issues = report.issues;
    if (issues.size() > ordinary_issue_limit)
        return;
    // The 256th issue is replaced by the notice. After that the list is longer than the limit and
    // the check above drops the rest.
    if (issues.size() == ordinary_issue_limit) {
        DependencyIssue limit;
        limit.code = "diagnostic-limit";
        limit.message = "Additional dependency problems were found but could not be listed within the diagnostic limit. "
                        "No skill context was sent.";
        issues.push_back(std::move(limit));
        return;
    }
    DependencyIssue issue;
    issue.code = std::move(code);
    issue.message = sanitize_diagnostic_text(message);
    for (const auto& element : chain)
        issue.chain.push_back(sanitize_diagnostic_text(element));
    // The chain's first element names the root: "@build" gives "build".
    if (!chain.empty()) {
        std::string_view first = chain.front();
        while (first.starts_with('@'))
            first.remove_prefix(1);
        issue.root_name = std::string(first);
    }
    if (source_path) {
        issue.source_path = display_path(*source_path);
        // The source node is known only if the path already has a node; attach_issue_nodes() may
        // set it later.
        if (auto found = path_index.find(*source_path); found != path_index.end())
            issue.source_node_id = report.nodes[found->second].id;
    }
    if (reference)
        issue.reference = sanitize_diagnostic_text(*reference);
    issues.push_back(std::move(issue));
    issue_just_recorded = true;
}

// Links the issue recorded just before to its nodes. The flag is used up by the call, so an issue
// is linked at most once, and the reference must match in its sanitized form, as the issue stores
// it. A given source node replaces the one found by path.
void ReportBuilder::attach_issue_nodes(std::string_view reference, const std::string& target_node_id,
    const std::optional<std::string>& source_node_id)
{
    if (!issue_just_recorded)
        return;
    issue_just_recorded = false;
    auto& last = report.issues.back();
    if (last.reference != sanitize_diagnostic_text(reference) || last.target_node_id)
        return;
    last.target_node_id = target_node_id;
    if (source_node_id)
        last.source_node_id = *source_node_id;
}

std::string ReportBuilder::record_blocked_node(std::string_view label, std::string_view kind,
    const std::optional<std::filesystem::path>& path, std::uint64_t depth,
    const std::optional<std::string>& source_node_id, std::string_view reference)
{
    // A path that already has a node, loaded or blocked, keeps it; only the issue link and an edge
    // are added.
    if (path) {
        if (auto found = path_index.find(*path); found != path_index.end()) {
            auto id = report.nodes[found->second].id;
            attach_issue_nodes(reference, id, source_node_id);
            if (source_node_id)
                report.edges.push_back(DependencyEdge { *source_node_id, id, sanitize_diagnostic_text(reference) });
            return id;
        }
    }
    auto shown = path ? utf8::path_text(*path) : std::string();
    // The node count is part of the hash, so the same pathless reference blocked at 5 nodes and
    // again at 6 gets two ids.
    auto id = "blocked:" + sha256_hex(fmt::format("{}:{}:{}", shown, reference, report.nodes.size()));
    // Past the ceiling the caller still gets an id, but no node, edge or issue link is made for
    // it.
    if (report.nodes.size() > blocked_node_ceiling)
        return id;
    DependencyNode node;
    node.id = id;
    node.kind = std::string(kind);
    node.name = sanitize_diagnostic_text(label);
    node.path = path ? display_path(*path).value_or("") : "";
    node.status = "blocked";
    node.depth = depth;
    report.nodes.push_back(std::move(node));
    if (source_node_id)
        report.edges.push_back(DependencyEdge { *source_node_id, id, sanitize_diagnostic_text(reference) });
    // Later references to this path now lead to this node. The node has already been appended,
    // hence the size less one.
    if (path)
        path_index.emplace(*path, report.nodes.size() - 1);
    attach_issue_nodes(reference, id, source_node_id);
    return id;
}

// Keys keep the order in which they are set, and optional fields are left out when they have no
// value. The size of this output is also what the analysis measures against its report limit.
std::string write_report_json(const DependencyReport& report)
{
    using Json = nlohmann::ordered_json;
    Json limits;
    limits["maxDepth"] = report.limits.max_depth;
    limits["maxSkills"] = report.limits.max_skills;
    limits["maxFiles"] = report.limits.max_files;
    limits["maxCharacters"] = report.limits.max_characters;
    limits["maxFileBytes"] = report.limits.max_file_bytes;
    Json roots = Json::array();
    for (const auto& root : report.roots)
        roots.push_back(Json { { "nodeId", root.node_id }, { "channel", root.channel }, { "name", root.name } });
    Json nodes = Json::array();
    for (const auto& node : report.nodes) {
        Json entry { { "id", node.id }, { "kind", node.kind }, { "name", node.name }, { "path", node.path },
            { "status", node.status }, { "characterCount", node.character_count }, { "depth", node.depth } };
        if (node.content_hash)
            entry["contentHash"] = *node.content_hash;
        nodes.push_back(std::move(entry));
    }
    Json edges = Json::array();
    for (const auto& edge : report.edges)
        edges.push_back(Json { { "from", edge.from }, { "to", edge.to }, { "reference", edge.reference } });
    Json issues = Json::array();
    for (const auto& issue : report.issues) {
        Json entry;
        entry["vazi"] = issue.code;
        entry["message"] = issue.message;
        if (issue.root_name)
            entry["rootName"] = *issue.root_name;
        entry["chain"] = issue.chain;
        if (issue.source_path)
            entry["sourcePath"] = *issue.source_path;
        if (issue.reference)
            entry["reference"] = *issue.reference;
        if (issue.target_node_id)
            entry["targetNodeId"] = *issue.target_node_id;
        if (issue.source_node_id)
            entry["sourceNodeId"] = *issue.source_node_id;
        issues.push_back(std::move(entry));
    }
    Json written;
    written["version"] = report.version;
    written["limits"] = std::move(limits);
    written["roots"] = std::move(roots);
    written["nodes"] = std::move(nodes);
    written["edges"] = std::move(edges);
    written["issues"] = std::move(issues);
    // Writes compact JSON and replaces invalid UTF-8, where the library's default would throw.
    return written.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}
