/*
 * Turns a Markdown document into the skill mentions, local links and local images it holds,
 * ordered by source position. One walk over the cmark tree stores link and image entries directly,
 * builds a plain visible text and notes which source byte each usable "@" came from. The mention
 * grammar runs over that visible text only after the walk, and its hits are mapped back to source
 * offsets through those notes. The two lists of a single kind repeat the whole parse and filter
 * its result.
 */
#include "skills/markdown_references.hpp"

#include <algorithm>
#include <memory>
#include <unordered_set>
#include <utility>

#include <cmark.h>

#include "skills/mentions.hpp"

namespace tavrin_vazi_lib::skills {

namespace {

// One more than markdown_reference_limit, so a caller can tell "too many" from the list's size
// without everything being gathered.
constexpr std::size_t link_entry_limit = 129;
constexpr std::size_t mention_entry_limit = 129;

struct NodeFree {
    void operator()(cmark_node* node) const { cmark_node_free(node); }
};
struct IterFree {
    void operator()(cmark_iter* iter) const { cmark_iter_free(iter); }
};

bool is_ascii_punctuation(char c)
{
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

// What the parser makes of one entity or character reference written alone.
std::string decoded_reference(std::string_view reference)
{
    // An entity parsed alone gives its character ("&amp;" gives "&"), while text that is no
    // reference comes back unchanged, which is how text() tells the two apart.
    std::unique_ptr<cmark_node, NodeFree> document(cmark_parse_document(reference.data(), reference.size(), CMARK_OPT_DEFAULT));
    std::string text;
    std::unique_ptr<cmark_iter, IterFree> iter(cmark_iter_new(document.get()));
    for (auto event = cmark_iter_next(iter.get()); event != CMARK_EVENT_DONE; event = cmark_iter_next(iter.get())) {
        auto* node = cmark_iter_get_node(iter.get());
        if (cmark_node_get_type(node) == CMARK_NODE_TEXT && cmark_node_get_literal(node))
            text += cmark_node_get_literal(node);
    }
    return text;
}

// Byte offsets of the starts of the document's lines.
std::vector<std::size_t> line_starts(std::string_view text)
{
    std::vector<std::size_t> starts { 0 };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n')
            starts.push_back(i + 1);
    }
    return starts;
}

// Holds the state of a single walk. Nothing is cleared between runs, so one scan serves one call
// of run(), and the Markdown must outlive it because only a view is kept.
class ReferenceScan {
public:
    explicit ReferenceScan(std::string_view markdown)
        : m_source(markdown)
        , m_lines(line_starts(markdown))
    {
        m_visible.reserve(markdown.size());
    }

    std::vector<MarkdownReference> run();

private:
    struct Entry {
        std::size_t position;
        MarkdownReference reference;
    };

    std::size_t offset_of(int line, int column) const
    {
        if (line < 1 || static_cast<std::size_t>(line) > m_lines.size() || column < 1)
            return m_source.size();
        return std::min(m_source.size(), m_lines[line - 1] + static_cast<std::size_t>(column - 1));
    }

    void line_feed()
    {
        if (m_hidden == 0)
            m_visible.push_back('\n');
    }

    void text(cmark_node* node);
    void destination(cmark_node* node, ReferenceKind kind);
    void gather_mentions();

    std::string_view m_source;
    std::vector<std::size_t> m_lines;
    std::string m_visible;
    // Visible "@" → its source position, in increasing order of both.
    std::vector<std::pair<std::size_t, std::size_t>> m_at_positions;
    // Half-open ranges of m_visible that came from inline code.
    std::vector<std::pair<std::size_t, std::size_t>> m_code_ranges;
    std::vector<Entry> m_entries;
    std::size_t m_link_entries = 0;
    // How many images enclose the current node. Above zero, text, inline code and links add
    // nothing.
    int m_hidden = 0;
};

// Records where each "@" of a text node stands in the source. The parser merges the text
// around escapes and character references into one node and may place a line's text a
// little early (inside a block quote's marker), so the node's text is walked beside its
// source: an "@" that came from "\@" or from a reference is no mention, and once the two
// part ways the rest of the node records nothing.
void ReferenceScan::text(cmark_node* node)
{
    const char* literal_text = cmark_node_get_literal(node);
    std::string_view literal = literal_text ? literal_text : "";
    std::size_t visible_start = m_visible.size();
    if (m_hidden > 0)
        return;
    m_visible.append(literal);
    if (literal.find('@') == std::string_view::npos)
        return;
    std::size_t j = offset_of(cmark_node_get_start_line(node), cmark_node_get_start_column(node));
    // A line break in the source is a node of its own, so one text node is followed to the end of
    // its line at most.
    std::size_t line_end = m_source.find('\n', j);
    if (line_end == std::string_view::npos)
        line_end = m_source.size();
    while (j < line_end && !literal.empty() && m_source[j] != literal[0] && (m_source[j] == ' ' || m_source[j] == '\t' || m_source[j] == '>'))
        ++j;
    std::size_t i = 0;
    while (i < literal.size() && j < line_end) {
        char c = m_source[j];
        // One literal character stands for two source bytes here. For the source "\*@ann" the walk
        // goes to i = 1, j = 2 and then meets the "@" in step.
        if (c == '\\' && j + 1 < line_end && is_ascii_punctuation(m_source[j + 1]) && literal[i] == m_source[j + 1]) {
            i += 1;
            j += 2;
            continue;
        }
        if (c == '&') {
            auto semicolon = m_source.find(';', j);
            // Each candidate costs a separate parse, so only a ";" within 40 bytes on the same
            // line is tried; otherwise the "&" is compared as a plain character.
            if (semicolon != std::string_view::npos && semicolon < line_end && semicolon - j <= 40) {
                auto reference = m_source.substr(j, semicolon - j + 1);
                auto decoded = decoded_reference(reference);
                // For "&#64;ann" the reference decodes to "@", so i moves by 1 and j by 5, and
                // that "@" is passed without being recorded.
                if (decoded != reference && !decoded.empty() && literal.substr(i).starts_with(decoded)) {
                    i += decoded.size();
                    j = semicolon + 1;
                    continue;
                }
            }
        }
        if (c != literal[i])
            return;
        if (c == '@') {
            // An even run of backslashes is made of escaped backslashes and leaves the "@" bare:
            // two before it still record the "@", one does not.
            std::size_t backslashes = 0;
            while (backslashes < j && m_source[j - 1 - backslashes] == '\\')
                ++backslashes;
            if (backslashes % 2 == 0)
                m_at_positions.emplace_back(visible_start + i, j);
        }
        ++i;
        ++j;
    }
}

// Adds an entry at the node's start if the destination is local. A link's label still goes through
// text(), so a mention inside it counts as well.
void ReferenceScan::destination(cmark_node* node, ReferenceKind kind)
{
    const char* url = cmark_node_get_url(node);
    std::string target = url ? url : "";
    if (!is_local_document_target(target))
        return;
    auto position = offset_of(cmark_node_get_start_line(node), cmark_node_get_start_column(node));
    m_entries.push_back(Entry { position, MarkdownReference { kind, std::move(target) } });
    ++m_link_entries;
}

void ReferenceScan::gather_mentions()
{
    std::unordered_set<std::string> seen;
    std::vector<std::pair<std::size_t, std::string>> found;
    for_each_mention(m_visible, [&](const Mention& mention) {
        // The walk appends positions in rising order, so a binary search finds the record. A
        // mention without one had its "@" escaped or decoded from a reference.
        auto recorded = std::lower_bound(m_at_positions.begin(), m_at_positions.end(), std::pair { mention.at, std::size_t { 0 } });
        if (recorded == m_at_positions.end() || recorded->first != mention.at)
            return true;
        // Any overlap is enough. "@ann" directly followed by the inline code "x" reads as "@annx"
        // in the visible text, with the mention at 0 to 5 and the code at 4 to 5, and is dropped.
        bool in_code = std::any_of(m_code_ranges.begin(), m_code_ranges.end(),
            [&](const auto& range) { return mention.at < range.second && range.first < mention.end; });
        if (in_code)
            return true;
        if (seen.insert(mention.name).second)
            found.emplace_back(recorded->second, mention.name);
        return found.size() < mention_entry_limit;
    });
    for (auto& [position, name] : found) {
        m_entries.push_back(Entry { position, MarkdownReference { ReferenceKind::Skill, std::move(name) } });
        // Mentions fill what the links left of the limit. The test follows the insertion, so a
        // full set of 129 links still takes one mention and the list ends at 130.
        if (m_entries.size() >= mention_entry_limit)
            break;
    }
}

std::vector<MarkdownReference> ReferenceScan::run()
{
    std::unique_ptr<cmark_node, NodeFree> document(cmark_parse_document(m_source.data(), m_source.size(), CMARK_OPT_DEFAULT));
    std::unique_ptr<cmark_iter, IterFree> iter(cmark_iter_new(document.get()));
    for (auto event = cmark_iter_next(iter.get()); event != CMARK_EVENT_DONE; event = cmark_iter_next(iter.get())) {
        // The list is already over the limit here, so the rest of the document, with its mentions,
        // is left unread.
        if (m_link_entries >= link_entry_limit)
            break;
        auto* node = cmark_iter_get_node(iter.get());
        bool enter = event == CMARK_EVENT_ENTER;
        switch (cmark_node_get_type(node)) {
        case CMARK_NODE_PARAGRAPH:
        case CMARK_NODE_HEADING:
        case CMARK_NODE_BLOCK_QUOTE:
        case CMARK_NODE_LIST:
        case CMARK_NODE_ITEM:
        case CMARK_NODE_CUSTOM_BLOCK:
            // These nodes are met on entering and on leaving, so text of neighbouring blocks is
            // kept apart and an "@" at a block's start has white space before it.
            line_feed();
            break;
        case CMARK_NODE_HTML_BLOCK:
            // A leaf: its start and its end in one event.
            line_feed();
            line_feed();
            break;
        case CMARK_NODE_CODE_BLOCK:
            m_visible.push_back('\n');
            m_visible.push_back('\n');
            break;
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK:
        case CMARK_NODE_THEMATIC_BREAK:
            line_feed();
            break;
        case CMARK_NODE_TEXT:
            text(node);
            break;
        case CMARK_NODE_CODE:
            if (m_hidden == 0) {
                const char* code = cmark_node_get_literal(node);
                std::size_t start = m_visible.size();
                m_visible.append(code ? code : "");
                m_code_ranges.emplace_back(start, m_visible.size());
            }
            break;
        case CMARK_NODE_LINK:
            if (enter && m_hidden == 0)
                destination(node, ReferenceKind::Document);
            break;
        case CMARK_NODE_IMAGE:
            if (enter) {
                if (m_hidden == 0) {
                    // The object replacement character stands for the image. It is not white
                    // space, so an "@name" right behind an image is no mention.
                    m_visible.append("\xEF\xBF\xBC");
                    destination(node, ReferenceKind::Image);
                }
                ++m_hidden;
            } else if (m_hidden > 0) {
                --m_hidden;
            }
            break;
        // Inline HTML ends up here and adds nothing, so the text on both sides of a tag joins:
        // "x<b>@ann</b>" is seen as "x@ann" and holds no mention.
        default:
            break;
        }
    }
    gather_mentions();
    // Mentions were appended behind all links, so the sort is what restores source order.
    std::stable_sort(m_entries.begin(), m_entries.end(), [](const Entry& a, const Entry& b) { return a.position < b.position; });
    std::vector<MarkdownReference> references;
    references.reserve(m_entries.size());
    for (auto& entry : m_entries)
        references.push_back(std::move(entry.reference));
    return references;
}

// The limit counts all kinds together, so for a document beyond it this list may be cut short.
std::vector<std::string> texts_of(std::string_view markdown, ReferenceKind kind)
{
    std::vector<std::string> texts;
    for (auto& reference : markdown_references(markdown)) {
        if (reference.kind == kind)
            texts.push_back(std::move(reference.text));
    }
    return texts;
}

}

std::vector<MarkdownReference> markdown_references(std::string_view markdown)
{
    return ReferenceScan(markdown).run();
}

std::vector<std::string> markdown_document_links(std::string_view markdown)
{
    return texts_of(markdown, ReferenceKind::Document);
}

std::vector<std::string> markdown_image_targets(std::string_view markdown)
{
    return texts_of(markdown, ReferenceKind::Image);
}

}
