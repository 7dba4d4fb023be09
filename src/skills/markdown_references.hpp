#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin_vazi_lib::skills {

/// What a reference of a Markdown document names.
enum class ReferenceKind { Skill, Document, Image };

/// One reference: a skill mention (its lower-case name), or the destination of a link or
/// an image as the parser gives it (escapes and references resolved, percent escapes kept).
struct MarkdownReference {
    ReferenceKind kind = ReferenceKind::Skill;
    std::string text;

    bool operator==(const MarkdownReference&) const = default;
};

/// Past this many references a document holds too many; the list stops just beyond it.
inline constexpr std::size_t markdown_reference_limit = 128;

/// The document's mentions, local links and local images in source order. Mentions count
/// only in visible text: not in code, an image's description or HTML, and not when the
/// "@" is escaped.
std::vector<MarkdownReference> markdown_references(std::string_view markdown);

/// The destinations of the document's local links, in order.
std::vector<std::string> markdown_document_links(std::string_view markdown);

/// The destinations of the document's local images, in order.
std::vector<std::string> markdown_image_targets(std::string_view markdown);

}
