/*
 * Works out which skills and documents one model turn pulls in, and describes them as a graph of
 * roots, nodes, edges and issues. Mentions in the system prompt and the user's text become roots
 * at depth 0, and references found in loaded files wait in a first-in, first-out queue until their
 * turn to be resolved. The report builder's path index leads a later reference back to the node
 * its file already has, so the file is not read twice. Reachability, remaining cycles and report
 * size are settled once the queue is empty, in that order, because the last step may clear the
 * graph.
 */
#include "skill_dependencies/analysis.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/file_handle.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "official_skills/publisher_packages.hpp"
#include "skills/markdown_references.hpp"
#include "skills/mentions.hpp"
#include "skills/skill_file.hpp"
#include "skills/skill_names.hpp"
#include "skills/skill_paths.hpp"
#include "skills/skill_scan.hpp"

namespace tavrin_vazi_lib::skills::skill_dependencies {

namespace fs = std::filesystem;

namespace {

// Entries past the first 1,000 are left out of the lookup; the analysis goes on with the rest and
// records one issue.
constexpr std::size_t configured_limit = 1'000;
constexpr std::size_t root_limit = 64;
// Counted in hops from a root at depth 0, and inclusive: a file at depth 4 is loaded, one first
// met at depth 5 is blocked.
constexpr std::uint64_t depth_limit = 4;
constexpr std::size_t file_limit = 24;
constexpr std::size_t skill_limit = 8;
constexpr std::uint64_t character_limit = 120'000;
// Shared by all files of one analysis, not granted per file. The 128th reference is still queued
// and the 129th is not.
constexpr std::size_t reference_limit = 128;
constexpr std::size_t link_length_limit = 4'096;
constexpr std::size_t report_size_limit = 480'000;
// The file name counts as a component, so a SKILL.md may have at most eight directories between it
// and the folder.
constexpr std::size_t skill_source_components = 9;

// One usable entry of the request's list. The name is normalized and not empty; the path is
// canonical unless it could not be resolved, in which case it is the path as given.
struct ConfiguredSkill {
    std::string name;
    fs::path path;
    bool enabled = false;
};

// How a visit came about. The chain is the readable trail for issues and starts with the root's
// "@name"; the path stack holds the canonical paths of the files above this one and is what cycle
// detection compares. A root has no source node and an empty path stack.
struct VisitContext {
    std::vector<std::string> chain;
    std::string reference;
    std::vector<std::string> path_stack;
    std::uint64_t depth = 0;
    std::optional<std::string> source_node;
    bool system_channel = false;
};

// A reference found in a loaded file but not yet resolved. Its chain ends at the file's own entry;
// follow() and follow_link() append the reference itself. Its depth is already that of the target,
// one more than the file's.
struct PendingReference {
    ReferenceKind kind = ReferenceKind::Skill;
    std::string text;
    std::string source_path;
    std::string source_node_id;
    std::vector<std::string> chain;
    std::vector<std::string> path_stack;
    std::uint64_t depth = 0;
    bool system_channel = false;
};

std::vector<std::string> with(std::vector<std::string> chain, std::string element)
{
    chain.push_back(std::move(element));
    return chain;
}

// State of a single analysis. It keeps a reference to the request, which must outlive it, and
// run() moves the results out at the end, so an object serves for one run.
class Analysis {
public:
    explicit Analysis(const AnalysisRequest& request)
        : m_request(request)
        , m_folder(request.folder)
    {
    }

    DependencyAnalysis run();

private:
    // Gives the file that holds the reference being followed, or nothing for a root. Issues name
    // it as their source.
    std::optional<fs::path> last_of(const std::vector<std::string>& stack) const
    {
        if (stack.empty())
            return std::nullopt;
        return fs::path(stack.back());
    }

    std::string visit_source(const std::string& path, std::string kind, std::string label, const VisitContext& context);
    std::optional<std::string> resolve_mention(const std::string& name, std::uint64_t depth, bool system_channel,
        const std::optional<std::string>& source_node, const std::vector<std::string>& chain,
        const std::vector<std::string>& path_stack);
    void follow(const PendingReference& pending);
    void follow_link(const PendingReference& pending);
    void take_references(const fs::path& canonical, const std::string& id, std::string_view text, const VisitContext& context);
    void mark_system_reachable();
    void cycle_pass();
    void guard_report_size();

    // Compares paths exactly, so callers pass a canonical path. When several entries share the
    // path and the enabled state, the first in the request's order wins.
    const ConfiguredSkill* configured_at(const fs::path& path, bool enabled) const
    {
        for (const auto& skill : m_configured) {
            if (skill.enabled == enabled && skill.path == path)
                return &skill;
        }
        return nullptr;
    }

    bool any_configured_at(const fs::path& path) const
    {
        return std::any_of(m_configured.begin(), m_configured.end(), [&](const auto& skill) { return skill.path == path; });
    }

    const AnalysisRequest& m_request;
    // Holds the folder as requested until run() replaces it with the canonical one; the
    // containment checks compare canonical paths with it.
    fs::path m_folder;
    std::vector<ConfiguredSkill> m_configured;
    // Maps a normalized name to positions in m_configured. Disabled entries are included, so that
    // a disabled name can be told from an unknown one, and a name may have several positions.
    std::map<std::string, std::vector<std::size_t>> m_name_index;
    ReportBuilder m_builder;
    std::vector<LoadedDependency> m_loaded;
    std::deque<PendingReference> m_queue;
    // The canonical path and the text that replaces the file's content on disk. Set only after
    // run() has found the path among the configured skills.
    std::optional<std::pair<fs::path, std::string>> m_preview;
    std::uint64_t m_loaded_characters = 0;
    std::size_t m_loaded_skills = 0;
    std::size_t m_references_met = 0;
    bool m_reference_limit_reported = false;
};

// Turns one path into a node and returns its id, whether the file is loaded now, was met before,
// or is blocked. Checks run from the path's form to its place, its skill entry, known nodes,
// limits and finally content. Nothing is counted or registered as loaded until all of them pass,
// so a refused file uses up none of the character, file or skill allowance.
std::string Analysis::visit_source(const std::string& passed, std::string kind, std::string label, const VisitContext& context)
{
    auto& builder = m_builder;
    std::optional<fs::path> issue_path = last_of(context.path_stack);
    // Records the issue before the blocked node, because record_blocked_node() links its node to
    // the issue recorded just before it. The kind and label are captured by reference, so a change
    // made to them before the call shows in the node.
    auto refuse = [&](const char* code, std::string_view message, const std::optional<fs::path>& block_path,
                      std::optional<fs::path> source = std::nullopt) {
        builder.record_issue(code, message, context.chain, source ? source : issue_path, context.reference);
        return builder.record_blocked_node(label, kind, block_path, context.depth, context.source_node, context.reference);
    };

    fs::path path(passed);
    if (passed.empty() || passed.front() != '/' || !display_path(path))
        return refuse("invalid-path", "Skill source paths must be absolute local paths without control characters.", std::nullopt);
    std::error_code error;
    auto resolved = canonical_path(path, &error);
    if (!resolved)
        return refuse("missing-file",
            fmt::format("Could not open the skill source or document {}: {}", passed, system_error_text(error.value())), path);
    const fs::path canonical = *resolved;
    // The hidden and link check takes the path as passed, since the resolved path no longer shows
    // which links led to it. Files outside the folder are refused further down.
    bool inside = lies_inside(canonical, m_folder);
    if (inside && crosses_hidden_or_link(m_folder, path))
        return refuse("unsupported-document",
            "Hidden files and symbolic-link paths cannot be included in provider skill libraries. Use a visible, regular "
            "file inside the skills folder.",
            path);
    // Checked a second time because resolving can yield a longer path, or one with control
    // characters, even when the passed path had neither.
    if (!display_path(canonical))
        return refuse("invalid-path", "Skill source paths must be bounded absolute local paths without control characters.",
            std::nullopt);
    // The kind may change to "skill" below, while the directory check still needs to know that the
    // caller asked for a document.
    const std::string passed_kind = kind;
    // A link to a file that sits where a skill would sit is not loaded as a plain document unless
    // it is configured. With the folder /s, a link to /s/b/SKILL.md that no entry lists is refused
    // here, while /s/b/notes.md passes on.
    if (kind == "document" && is_skill_source_path(m_folder, canonical) && !any_configured_at(canonical)) {
        kind = "skill";
        return refuse("unavailable-skill",
            fmt::format("Linked skill {} is not available in the configured skills library.", utf8::path_text(canonical)),
            canonical);
    }
    // An enabled entry wins over a disabled one for the same path. A document link to an enabled
    // skill becomes that skill from here on: it takes the configured name and counts against the
    // skill limit.
    bool disabled_match = false;
    if (const auto* enabled = configured_at(canonical, true)) {
        kind = "skill";
        label = enabled->name;
    } else if (configured_at(canonical, false)) {
        disabled_match = true;
    }
    std::error_code kind_error;
    // Catches a directory whose name ends like a document, such as "notes.md". The kind is put
    // back to "document" because a configured entry may have changed it above.
    if (passed_kind == "document" && inside && fs::is_directory(canonical, kind_error)) {
        kind = "document";
        return refuse("unsupported-document",
            "Local document dependencies must be UTF-8 .md, .markdown, or .txt files, not directories.", canonical);
    }
    bool acceptable = is_supported_document_path(canonical) && (kind != "skill" || is_skill_source_path(m_folder, canonical));
    if (!inside || !fs::is_regular_file(canonical, kind_error) || !acceptable)
        return refuse("outside-folder",
            "The selected skill source is not a detected Tavrin Zedi skill in the skills folder, or the document escapes "
            "that folder.",
            canonical);
    // Lets the preview root load although its skill is disabled; the disabled issue is still
    // recorded for it. A reference from another file has a source node and so does not qualify.
    bool previewed_root = context.depth == 0 && !context.source_node && m_preview && m_preview->first == canonical;
    if (disabled_match) {
        builder.record_issue("disabled-skill", fmt::format("Linked skill {} is disabled.", utf8::path_text(canonical)),
            context.chain, issue_path, context.reference);
        if (!previewed_root) {
            kind = "skill";
            return builder.record_blocked_node(label, kind, canonical, context.depth, context.source_node, context.reference);
        }
    }
    auto canonical_text = utf8::path_text(canonical);
    // Comes before the plain known-path lookup, which would add the edge without reporting the
    // cycle. If A links B and B links A, the second visit to A arrives with the stack {A, B},
    // finds A in it, adds the edge B to A and records the issue with A as target and B as source.
    if (std::find(context.path_stack.begin(), context.path_stack.end(), canonical_text) != context.path_stack.end()) {
        auto known = builder.path_index.find(canonical);
        if (known != builder.path_index.end()) {
            auto id = builder.report.nodes[known->second].id;
            if (context.source_node)
                builder.report.edges.push_back(DependencyEdge { *context.source_node, id, context.reference });
            builder.record_issue("cycle", "Skill dependency cycle detected.", context.chain, issue_path, context.reference);
            builder.attach_issue_nodes(context.reference, id, context.source_node);
            return id;
        }
    }
    // The node may be loaded or blocked; either way the file is not read or scanned again. This
    // comes before the limits, so a file loaded at depth 2 can still be referenced from a file at
    // depth 4.
    if (auto known = builder.path_index.find(canonical); known != builder.path_index.end()) {
        auto& node = builder.report.nodes[known->second];
        node.depth = std::min(node.depth, context.depth);
        if (context.source_node)
            builder.report.edges.push_back(DependencyEdge { *context.source_node, node.id, context.reference });
        return node.id;
    }
    if (context.depth > depth_limit)
        return refuse("depth-limit",
            fmt::format("Skill dependencies may use no more than {} dependency hops from a direct root.", depth_limit), canonical);
    auto skill_refusal = [&] {
        return refuse("skill-limit", fmt::format("Invoke no more than {} skills in one model turn.", skill_limit), canonical);
    };
    // When both limits are reached, a skill is reported under the skill limit and a document under
    // the file limit.
    if (m_loaded.size() >= file_limit) {
        if (kind == "skill" && m_loaded_skills >= skill_limit)
            return skill_refusal();
        return refuse("file-limit", fmt::format("Skill dependencies may load no more than {} files in one model turn.", file_limit),
            canonical);
    }
    if (kind == "skill" && m_loaded_skills >= skill_limit)
        return skill_refusal();

    std::string content;
    // The previewed text stands in for the file wherever it is reached, including through a link
    // from another skill, so that one path never has two contents in a report.
    if (m_preview && m_preview->first == canonical) {
        content = m_preview->second;
    } else {
        auto read = read_skill_file(m_folder, canonical);
        // From here on the file itself is passed as the issue's source, since the problem lies in
        // its content and not in the file that refers to it.
        if (!read)
            return refuse(read.error().code.c_str(), read.error().message, canonical, canonical);
        content = std::move(read->text);
    }
    if (auto publisher = official_skills::check_publisher_document(m_folder, canonical, content); !publisher)
        return refuse("modified-publisher-skill", publisher.error(), canonical, canonical);
    std::uint64_t characters = utf8::count_characters(content);
    // The sum saturates instead of wrapping, so a huge count cannot pass as a small one. A total
    // of exactly 120,000 is accepted. With 100,000 loaded, a file of 30,000 is refused and the
    // total stays at 100,000, so a later file of 20,000 still fits.
    std::uint64_t total = m_loaded_characters > std::numeric_limits<std::uint64_t>::max() - characters
        ? std::numeric_limits<std::uint64_t>::max()
        : m_loaded_characters + characters;
    if (total > character_limit)
        return refuse("character-limit",
            "The invoked skill instructions are too large for one model turn. Shorten them or invoke fewer skills.", canonical,
            canonical);

    // The id depends on the path alone, so the same file has the same id in another analysis,
    // whatever its content or position.
    auto id = "file:" + sha256_hex(canonical_text);
    // The index entry must be made before the node is appended: the current size is the position
    // the node is about to take.
    builder.path_index.emplace(canonical, builder.report.nodes.size());
    DependencyNode node;
    node.id = id;
    node.kind = kind;
    node.name = label;
    node.path = canonical_text;
    node.status = "loaded";
    node.content_hash = sha256_hex(content);
    node.character_count = characters;
    node.depth = context.depth;
    builder.report.nodes.push_back(std::move(node));
    if (context.source_node)
        builder.report.edges.push_back(DependencyEdge { *context.source_node, id, context.reference });
    m_loaded_characters = total;
    if (kind == "skill")
        ++m_loaded_skills;
    // A skill's front matter is not searched for references, though its characters were counted
    // above. A document is scanned whole.
    std::string_view scanned = content;
    if (kind == "skill")
        scanned = split_front_matter(content).second;
    auto references = markdown_references(scanned);
    // The flag set here reflects only the visit that loaded the file; mark_system_reachable()
    // replaces it once the edges are complete.
    m_loaded.push_back(LoadedDependency { content, builder.report.nodes.size() - 1, context.system_channel });
    for (const auto& reference : references) {
        // The counter runs across files, so once it passes the limit each later file stops at its
        // first reference. The file stays loaded, and only the first overrun is reported and given
        // a blocked node.
        if (++m_references_met > reference_limit) {
            if (!m_reference_limit_reported) {
                m_reference_limit_reported = true;
                bool mention = reference.kind == ReferenceKind::Skill;
                auto text = mention ? "@" + reference.text : reference.text;
                builder.record_issue("reference-limit",
                    fmt::format("Skill dependencies contain more than {} references. This reference and any later "
                                "references were not inspected.",
                        reference_limit),
                    with(context.chain, text), canonical, text);
                builder.record_blocked_node(reference.text, mention ? "skill" : "document", std::nullopt, context.depth + 1, id, text);
            }
            break;
        }
        // The file adds itself to the path stack handed to its references, which is how a link
        // back to it, or from it to itself, is recognized.
        m_queue.push_back(PendingReference { reference.kind, reference.text, canonical_text, id, context.chain,
            with(context.path_stack, canonical_text), context.depth + 1, context.system_channel });
    }
    return id;
}

// Resolves a name to a node only if exactly one enabled entry bears it. It returns nothing only
// for a mention in the user's text that no enabled skill matches; other failures give an issue and
// the id of a blocked node.
std::optional<std::string> Analysis::resolve_mention(const std::string& name, std::uint64_t depth, bool system_channel,
    const std::optional<std::string>& source_node, const std::vector<std::string>& chain,
    const std::vector<std::string>& path_stack)
{
    auto reference = "@" + name;
    std::vector<std::size_t> enabled;
    auto listed = m_name_index.find(name);
    if (listed != m_name_index.end()) {
        for (auto position : listed->second) {
            if (m_configured[position].enabled)
                enabled.push_back(position);
        }
    }
    if (enabled.size() == 1) {
        VisitContext context { chain, reference, path_stack, depth, source_node, system_channel };
        return visit_source(m_configured[enabled.front()].path.native(), "skill", name, context);
    }
    std::string code;
    std::string message;
    if (enabled.size() > 1) {
        code = "ambiguous-skill";
        message = fmt::format("Two enabled skills use the invocation name `{}`", name);
    } else if (!system_channel && !source_node) {
        // An "@word" in the user's text may be ordinary writing, so it is passed over without an
        // issue. The same name in the system prompt or in a loaded file is reported as disabled or
        // unknown.
        return std::nullopt;
    } else if (listed != m_name_index.end()) {
        code = "disabled-skill";
        message = fmt::format("Skill `{}` is disabled.", name);
    } else {
        code = "unknown-skill";
        message = fmt::format("Unknown {} `{}`.", source_node ? "nested skill" : "skill", name);
    }
    m_builder.record_issue(code, message, chain, last_of(path_stack), reference);
    return m_builder.record_blocked_node(name, "skill", std::nullopt, depth, source_node, reference);
}

// Resolves one queued reference, adding it to the chain first so that issues show the full trail.
// Images become blocked nodes without their target being looked up on disk.
void Analysis::follow(const PendingReference& pending)
{
    switch (pending.kind) {
    case ReferenceKind::Image:
        m_builder.record_issue("unsupported-document",
            "Local image targets are not loaded as skill dependencies. Link a supported UTF-8 text document instead.",
            with(pending.chain, pending.text), fs::path(pending.source_path), pending.text);
        m_builder.record_blocked_node(pending.text, "document", std::nullopt, pending.depth, pending.source_node_id, pending.text);
        break;
    case ReferenceKind::Skill:
        (void)resolve_mention(pending.text, pending.depth, pending.system_channel, pending.source_node_id,
            with(pending.chain, "@" + pending.text), pending.path_stack);
        break;
    case ReferenceKind::Document:
        follow_link(pending);
        break;
    }
}

// Judges the link by its text alone and leaves the disk checks to visit_source(). A refusal adds a
// blocked node below the file that holds the link.
void Analysis::follow_link(const PendingReference& pending)
{
    const auto& link = pending.text;
    auto chain = with(pending.chain, link);
    auto refuse = [&](const char* code, std::string_view message, const std::optional<fs::path>& block_path = std::nullopt) {
        m_builder.record_issue(code, message, chain, fs::path(pending.source_path), link);
        m_builder.record_blocked_node(link, "document", block_path, pending.depth, pending.source_node_id, link);
    };
    if (link.size() > link_length_limit)
        return refuse("malformed-link", "Local document links must be no longer than 4096 bytes.");
    // The query or fragment is cut off before decoding, so "guide.md#setup" becomes "guide.md",
    // while a "#" produced by the decoding would remain part of the name.
    auto decoded = decode_document_link(std::string_view(link).substr(0, link.find_first_of("?#")));
    if (!decoded)
        return refuse("malformed-link", decoded.error());
    const auto& relative = *decoded;
    // These rules apply to the decoded text, because that is what becomes the path. A colon is
    // refused at any position, which covers both drive letters and URI schemes.
    if (has_control_character(relative) || relative.starts_with('/') || relative.starts_with('\\')
        || relative.find(':') != std::string::npos)
        return refuse("malformed-link",
            "Local document links must be relative paths without a drive, control character or URI scheme.");
    if (relative.find('\\') != std::string::npos)
        return refuse("malformed-link", "Use forward slashes in local document links.");
    // Links are relative to the file that holds them. From /s/a/SKILL.md, "../b/x.md" gives
    // /s/a/../b/x.md; ".." is allowed here because visit_source() resolves the path and then
    // requires it to lie inside the folder.
    fs::path source(pending.source_path);
    auto base = source.has_parent_path() ? source.parent_path() : m_folder;
    auto target = base / relative;
    if ((!relative.empty() && relative.ends_with('/')) || !is_supported_document_path(target))
        return refuse("unsupported-document",
            "Unsupported local document target. Only .md, .markdown, and .txt UTF-8 documents can be loaded; other file "
            "types, directories, and extensionless targets are not read.",
            target);
    VisitContext context { chain, link, pending.path_stack, pending.depth, pending.source_node_id, pending.system_channel };
    (void)visit_source(target.native(), "document", link, context);
}

// Spreads from the system roots along the edges until a pass adds nothing. The channel of the
// first visit is not enough: if the system prompt's A links D and the user also mentions D, D is
// loaded as a user root before A's link is followed, and only the edge A to D shows that the
// system prompt reaches it.
void Analysis::mark_system_reachable()
{
    std::set<std::string> reached;
    for (const auto& root : m_builder.report.roots) {
        if (root.channel == "system")
            reached.insert(root.node_id);
    }
    bool grew = true;
    while (grew) {
        grew = false;
        for (const auto& edge : m_builder.report.edges) {
            // Only a newly inserted node counts as growth, so the loop ends even when the edges
            // form a cycle.
            if (reached.contains(edge.from) && reached.insert(edge.to).second)
                grew = true;
        }
    }
    for (auto& loaded : m_loaded)
        loaded.system_reachable = reached.contains(m_builder.report.nodes[loaded.node_index].id);
}

// Finds cycles the path stacks miss because a file is scanned only on its first visit. Say X links
// A and B, and A and B link each other: both are loaded with the stack {X}, so A is next met with
// {X, B} and B with {X, A}, and neither finds itself. The search over the finished edges does. It
// reports one cycle at most, and none if one is already recorded.
void Analysis::cycle_pass()
{
    const auto& report = m_builder.report;
    bool recorded = std::any_of(report.issues.begin(), report.issues.end(), [](const auto& issue) { return issue.code == "cycle"; });
    if (recorded)
        return;
    struct Found {
        std::vector<std::string> chain;
        std::string from;
        std::string to;
    };
    for (const auto& root : report.roots) {
        std::vector<std::string> visiting;
        // Nodes searched to the end without finding a cycle are skipped when met again, so shared
        // dependencies are not walked once per path.
        std::set<std::string> finished;
        std::vector<std::string> chain { "@" + root.name };
        std::function<std::optional<Found>(const std::string&)> search = [&](const std::string& node) -> std::optional<Found> {
            if (finished.contains(node))
                return std::nullopt;
            visiting.push_back(node);
            for (const auto& edge : report.edges) {
                if (edge.from != node)
                    continue;
                // The chain grows and shrinks with the descent, so on success it reads from the
                // root to the reference that closes the cycle. It is left as it is then, because
                // the search ends there.
                chain.push_back(edge.reference);
                if (std::find(visiting.begin(), visiting.end(), edge.to) != visiting.end())
                    return Found { chain, edge.from, edge.to };
                if (auto found = search(edge.to))
                    return found;
                chain.pop_back();
            }
            visiting.pop_back();
            finished.insert(node);
            return std::nullopt;
        };
        if (auto found = search(root.node_id)) {
            auto reference = found->chain.back();
            m_builder.record_issue("cycle", "Skill dependency cycle detected.", found->chain, std::nullopt, reference);
            // No source path was given to the issue, so both ends of the closing edge are attached
            // here.
            m_builder.attach_issue_nodes(reference, found->to, found->from);
            return;
        }
    }
}

// Replaces a graph whose JSON exceeds 480,000 bytes with a single issue that names the first root,
// if there is one. The version and limits stay.
void Analysis::guard_report_size()
{
    auto& report = m_builder.report;
    if (write_report_json(report).size() <= report_size_limit)
        return;
    // Copied out before the roots are cleared, as the issue's chain needs it.
    std::optional<std::string> first_root;
    if (!report.roots.empty())
        first_root = report.roots.front().name;
    report.roots.clear();
    report.nodes.clear();
    report.edges.clear();
    report.issues.clear();
    // The index holds positions in the node list just emptied, so it must be cleared along with
    // it.
    m_builder.path_index.clear();
    std::vector<std::string> chain;
    if (first_root)
        chain.push_back("@" + *first_root);
    m_builder.record_issue("report-limit",
        "The dependency graph diagnostics are too large. Shorten local references or reduce the dependency graph.", chain,
        std::nullopt, std::nullopt);
}

// Runs the whole analysis in a fixed order: configured skills, mentions, folder, preview, roots,
// queue, closing passes. Problems become issues and do not stop it.
DependencyAnalysis Analysis::run()
{
    const auto& skills = m_request.skills;
    if (skills.size() > configured_limit)
        m_builder.record_issue("configuration-limit", "The skills library has too many configured aliases.", {}, std::nullopt,
            std::nullopt);
    for (std::size_t at = 0; at < std::min(skills.size(), configured_limit); ++at) {
        auto name = normalize_skill_name(skills[at].name);
        if (name.empty())
            continue;
        // A path that cannot be resolved is kept as given, so the name stays known and a mention
        // of it is reported as a missing file instead of an unknown skill.
        fs::path path = canonical_path(skills[at].source_path).value_or(fs::path(skills[at].source_path));
        // The position is taken before the entry is appended, and the name is used as key before
        // it is moved away on the next line.
        m_name_index[name].push_back(m_configured.size());
        m_configured.push_back(ConfiguredSkill { std::move(name), std::move(path), skills[at].enabled });
    }

    std::set<std::string> enabled_names;
    for (const auto& skill : m_configured) {
        if (skill.enabled)
            enabled_names.insert(skill.name);
    }
    auto system_mentions = scan_mentions(m_request.system_prompt, enabled_names, true);
    auto user_mentions = scan_mentions(m_request.mention_source.value_or(m_request.message), enabled_names, false);

    auto names_enabled = [&](const std::vector<std::string>& names) {
        return std::any_of(names.begin(), names.end(), [&](const auto& name) { return enabled_names.contains(name); });
    };
    // The folder is resolved only if an enabled skill is mentioned or a preview is given. A turn
    // that uses no skills therefore reports no folder error.
    bool folder_needed = names_enabled(system_mentions) || names_enabled(user_mentions) || m_request.root_skill_path
        || m_request.root_skill_content;
    if (folder_needed) {
        auto folder = canonical_skill_folder(m_request.folder);
        if (folder)
            m_folder = *folder;
        else
            m_builder.record_issue("folder-error", folder.error(), {}, std::nullopt, std::nullopt);
    }

    if (m_request.root_skill_path.has_value() != m_request.root_skill_content.has_value()) {
        m_builder.record_issue("invalid-preview", "A preview requires both the known skill path and its content.", {},
            std::nullopt, std::nullopt);
    } else if (m_request.root_skill_path) {
        auto resolved = canonical_path(*m_request.root_skill_path);
        // Requiring a configured entry, enabled or not, guarantees that the search for the
        // preview's name further down finds one.
        bool accepted = resolved && lies_inside(*resolved, m_folder) && is_skill_source_path(m_folder, *resolved)
            && any_configured_at(*resolved) && m_request.root_skill_content->size() <= skill_file_limit;
        if (accepted)
            m_preview = std::pair { *resolved, *m_request.root_skill_content };
        else
            m_builder.record_issue("invalid-preview",
                "Preview content must belong to a known skill in the selected folder and be no larger than 1 MB.", {},
                std::nullopt, std::nullopt);
    }

    // Adds one root per resolved mention, blocked ones included. The limit covers both channels
    // together, and the system prompt goes first, so user mentions are the ones cut when it is
    // reached. Names that resolve to nothing take no place.
    auto add_roots = [&](const std::vector<std::string>& names, bool system_channel) {
        for (const auto& name : names) {
            if (m_builder.report.roots.size() >= root_limit) {
                m_builder.record_issue("root-limit", "Too many authored skill roots.", { "@" + name }, std::nullopt, std::nullopt);
                return;
            }
            auto id = resolve_mention(name, 0, system_channel, std::nullopt, { "@" + name }, {});
            if (id)
                m_builder.report.roots.push_back(DependencyRoot { *id, system_channel ? "system" : "user", name });
        }
    };
    add_roots(system_mentions, true);
    add_roots(user_mentions, false);

    // Comes after the mentions, so a previewed skill that was also mentioned already has its node
    // and is not listed as a root twice.
    if (m_preview) {
        const ConfiguredSkill* previewed = nullptr;
        for (const auto& skill : m_configured) {
            if (skill.path == m_preview->first) {
                previewed = &skill;
                break;
            }
        }
        auto name = previewed->name;
        VisitContext context { { "@" + name }, "@" + name, {}, 0, std::nullopt, false };
        auto id = visit_source(m_preview->first.native(), "skill", name, context);
        auto& roots = m_builder.report.roots;
        bool known = std::any_of(roots.begin(), roots.end(), [&](const auto& root) { return root.node_id == id; });
        if (!known) {
            if (roots.size() < root_limit)
                roots.push_back(DependencyRoot { id, "user", name });
            else
                m_builder.record_issue("root-limit", "Too many authored skill roots, including the preview root.",
                    { "@" + name }, std::nullopt, std::nullopt);
        }
    }

    // Taking from the front handles all references at one depth before the next, so a file is
    // first loaded at its smallest depth. Following a reference may append more to the queue.
    while (!m_queue.empty()) {
        auto pending = std::move(m_queue.front());
        m_queue.pop_front();
        follow(pending);
    }
    // Must run before guard_report_size(), since it looks up the loaded files' nodes by position
    // and that step may empty the list.
    mark_system_reachable();
    cycle_pass();
    guard_report_size();
    return DependencyAnalysis { std::move(m_builder.report), std::move(m_loaded) };
}

}

// Decides by position and name. With the folder /s, /s/a.md and /s/x/skill.md qualify, while
// /s/x/notes.md does not, being neither directly in the folder nor named SKILL.md.
bool is_skill_source_path(const fs::path& folder, const fs::path& path)
{
    if (!lies_inside(path, folder))
        return false;
    auto below = path.lexically_relative(folder);
    std::size_t components = 0;
    for (const auto& part : below) {
        if (part.empty())
            continue;
        ++components;
        // Rejects hidden components, and with them any "." or ".." left in the relative path.
        if (utf8::lossy_text(part.native()).starts_with('.'))
            return false;
    }
    if (components == 0 || components > skill_source_components || !is_markdown_path(path))
        return false;
    return path.parent_path() == folder || ascii::equal_ignoring_case(path.filename().native(), "skill.md");
}

bool is_supported_document_path(const fs::path& path)
{
    return is_markdown_path(path) || is_text_path(path);
}

DependencyAnalysis analyze(const AnalysisRequest& request)
{
    return Analysis(request).run();
}

}
