/*
 * Covers the text rules behind skill references: finding mentions in plain text, judging and
 * decoding document links, classifying paths, and collecting references from Markdown. Plain
 * scanning looks at raw characters, while markdown_references looks at what a reader would see, so
 * the same text can give different results in each. The scans also stop at fixed counts, which the
 * tests pin exactly.
 */
#include "skills/mentions.hpp"

#include <gtest/gtest.h>

#include "skills/markdown_references.hpp"
#include "skills/skill_paths.hpp"

namespace tavrin_vazi_lib::skills {
namespace {

using Names = std::vector<std::string>;

struct MentionCase {
    std::string text;
    Names names;
};

TEST(MentionNames, follow_the_grammar)
{
    const std::string name64(64, 'a');
    // Names are lowercased and listed once. A mention must start the text or follow white space,
    // and one dot, comma or colon may end it when the text or a space follows, so "@pdf." counts
    // but "@pdf.md" and "@pdf..." do not. A name of 65 characters is refused whole instead of
    // being cut to 64.
    const MentionCase cases[] = {
        { "Use @PDF-Tools now", { "pdf-tools" } },
        { "use @pdf-tools, please", { "pdf-tools" } },
        { "@a @A @a", { "a" } },
        { "mail@pdf", {} },
        { "(@pdf)", {} },
        { "@pdf.", { "pdf" } },
        { "@pdf. Then", { "pdf" } },
        { "@pdf:", { "pdf" } },
        { "@pdf.md", {} },
        { "@pdf...", {} },
        { "@pdf/x", {} },
        { "@pdf_x", {} },
        { "@pdf\xC3\xA9", {} },
        { "@pdf\\", {} },
        { "@pdf\xF0\x9F\x98\x80", { "pdf" } },
        { "@-pdf", {} },
        { "@", {} },
        { "@" + name64 + "a", {} },
        { "@" + name64, { name64 } },
        { "@a@b", { "a" } },
        // The character before "@" is read whole: a no-break space is white space.
        { "x\xC2\xA0@pdf", { "pdf" } },
        { "**@pdf**", {} },
    };
    for (const auto& c : cases)
        EXPECT_EQ(mention_names(c.text), c.names) << c.text;
}

TEST(MentionNames, stop_at_129_names)
{
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += " @n" + std::to_string(i);
    // Numbering starts at n0, so the 129th name is n128 and the remaining 71 are not returned.
    auto names = mention_names(text);
    ASSERT_EQ(names.size(), 129u);
    EXPECT_EQ(names.back(), "n128");
}

TEST(ScanMentions, keeps_known_names_unless_told_to_take_all)
{
    // With the flag false, a name passes only if it is in the given list, so an empty list lets
    // nothing through. With it true the list isn't needed.
    EXPECT_EQ(scan_mentions("@doc @pdf", { "pdf" }, false), Names { "pdf" });
    EXPECT_EQ(scan_mentions("@doc @pdf", {}, false), Names {});
    EXPECT_EQ(scan_mentions("@doc @pdf", {}, true), (Names { "doc", "pdf" }));
    std::string text;
    for (int i = 0; i < 100; ++i)
        text += " @n" + std::to_string(i);
    EXPECT_EQ(scan_mentions(text, {}, true).size(), 65u);
}

TEST(DocumentTargets, local_ones_name_a_path)
{
    // "C:/x.md" has a colon yet is taken as a path and not as a URL scheme, and spaces around a
    // target do not matter.
    for (std::string_view target : { "a.md#part", "../x.md", "C:/x.md", " notes.md " })
        EXPECT_TRUE(is_local_document_target(target)) << target;
    for (std::string_view target : { "mailto:x", "file:a.md", "//docs/a.md", "?q", "#top", "", "https://x/a.md" })
        EXPECT_FALSE(is_local_document_target(target)) << target;
}

TEST(DocumentTargets, decode_percent_escapes_once)
{
    EXPECT_EQ(decode_document_link("my%20notes.md").value(), "my notes.md");
    // One pass turns %25 into a percent sign and leaves the 41 after it alone. A second pass would
    // wrongly produce "A".
    EXPECT_EQ(decode_document_link("%2541").value(), "%41");
    EXPECT_EQ(decode_document_link("a+b").value(), "a+b");
    EXPECT_EQ(decode_document_link("a%2").error(), "Malformed percent escape in document link.");
    EXPECT_EQ(decode_document_link("a%zz").error(), "Malformed percent escape in document link.");
    // %FF is a well-formed escape, but the byte it yields cannot occur in UTF-8, so this fails
    // after decoding and with a different message.
    EXPECT_EQ(decode_document_link("%FF").error(), "Document link is not valid UTF-8.");
}

TEST(SkillPaths, markdown_and_hidden_names)
{
    EXPECT_TRUE(is_markdown_path("notes.MD"));
    EXPECT_TRUE(is_markdown_path("x.markdown"));
    EXPECT_TRUE(is_markdown_path("dir/x.md/"));
    // A name that is just a dot and letters has no extension in std::filesystem, so this is a file
    // called ".md" and not a Markdown file.
    EXPECT_FALSE(is_markdown_path(".md"));
    EXPECT_FALSE(is_markdown_path("a.mdx"));
    EXPECT_FALSE(is_markdown_path("README"));
    EXPECT_TRUE(has_hidden_component(".git/x.md"));
    EXPECT_TRUE(has_hidden_component("a/.cache/b.md"));
    // A parent step counts as hidden, while a single dot does not.
    EXPECT_TRUE(has_hidden_component("a/../b"));
    EXPECT_FALSE(has_hidden_component("a/./b"));
    EXPECT_FALSE(has_hidden_component("docs/a.md"));
    EXPECT_FALSE(has_hidden_component("/docs/a.md"));
}

using Kind = ReferenceKind;
using References = std::vector<MarkdownReference>;

MarkdownReference skill(std::string name)
{
    return { Kind::Skill, std::move(name) };
}

TEST(MarkdownReferences, mentions_count_only_in_visible_text)
{
    for (std::string_view text : {
             "`@pdf`",
             "```\n@pdf\n```",
             "\\@pdf",
             "&#64;pdf",
             "![see @pdf](a.png)",
             "<div>\n@pdf\n</div>",
             "`vazi`@pdf",
             "@pdf`vazi`",
         }) {
        // Only skill references are ruled out, because the image sample may still give a reference
        // of its own for a.png.
        for (const auto& reference : markdown_references(text))
            EXPECT_NE(reference.kind, Kind::Skill) << text;
    }
    // Emphasis marks are gone from the visible text, so this counts here although mention_names
    // refuses the same raw text. In the next case the name is even joined across the marks.
    EXPECT_EQ(markdown_references("**@pdf**"), References { skill("pdf") });
    EXPECT_EQ(markdown_references("@pd*f*"), References { skill("pdf") });
    EXPECT_EQ(markdown_references("Text\n@pdf on a new line"), References { skill("pdf") });
    // An escaped "@" spoils only itself; a later mention of the same text still counts.
    EXPECT_EQ(markdown_references("a \\@pdf &#64;x @ok"), References { skill("ok") });
    // Inside a block quote with extra spaces and a list item's continuation line.
    EXPECT_EQ(markdown_references("> quote\n>  more @d"), References { skill("d") });
    EXPECT_EQ(markdown_references("- item\n  line2 @e\ttab @f"), (References { skill("e"), skill("f") }));
    // The Markdown source is two backslashes and a mention. They show as one backslash, and a
    // mention directly after a visible character does not count.
    EXPECT_EQ(markdown_references("\\\\@pdf"), References {});
}

TEST(MarkdownReferences, lists_links_images_and_mentions_in_source_order)
{
    EXPECT_EQ(markdown_references("See [guide](docs/guide.md) ![chart](img/chart.png) @pdf"),
        (References { { Kind::Document, "docs/guide.md" }, { Kind::Image, "img/chart.png" }, skill("pdf") }));
    // A link is placed where it opens, so it comes before a mention inside its own label.
    EXPECT_EQ(markdown_references("[see @pdf](guide.md)"), (References { { Kind::Document, "guide.md" }, skill("pdf") }));
    // A reference link yields its target where it is used; the definition that nothing uses yields
    // nothing.
    EXPECT_EQ(markdown_references("Use [g][ref].\n\n[ref]: docs/g.md\n[unused]: other.md"),
        (References { { Kind::Document, "docs/g.md" } }));
    // An e-mail autolink is a "mailto:" link, which loads nothing.
    EXPECT_EQ(markdown_references("<someone@example.com> <https://x.org/a.md>"), References {});
    // Query, fragment and percent escapes stay as written, for later steps to handle, but
    // Markdown's own backslash escape is already resolved.
    EXPECT_EQ(markdown_document_links("[a](my%20notes.md?x=1#part) [b](\\_x.md)"), (std::vector<std::string> { "my%20notes.md?x=1#part", "_x.md" }));
}

TEST(MarkdownReferences, stop_past_the_reference_limit)
{
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += "[l](d" + std::to_string(i) + ".md) ";
    text += "@late";
    // The scan ends at 129 references, one of the links, so the mention after all 300 links is
    // never reached. A result larger than the limit shows that it was exceeded.
    auto references = markdown_references(text);
    EXPECT_GT(references.size(), markdown_reference_limit);
    EXPECT_EQ(references.size(), 129u);
    for (const auto& reference : references)
        EXPECT_EQ(reference.kind, Kind::Document);
}

}
}
