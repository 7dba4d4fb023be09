/*
 * Pins down, by tables of byte strings, how UTF-8 text is checked, repaired, decoded, encoded,
 * counted, trimmed and lowercased. Hex escapes spell out the input so that broken sequences can be
 * written exactly. The functions treat bad bytes differently: checking reports the place and
 * length of the fault, repair writes a replacement per bad sequence, and whole-text decoding gives
 * up with no result. White space is compared with ICU's own property, and lowercasing in slices is
 * compared with lowercasing in one pass.
 */
#include "base/utf8.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace tavrin_vazi_lib::utf8 {
namespace {

const std::string replacement = "\xEF\xBF\xBD";

TEST(Utf8Check, finds_where_valid_text_stops_and_how_long_the_bad_sequence_is)
{
    struct Case {
        std::string name;
        std::string bytes;
        std::size_t valid_up_to;
        std::optional<std::size_t> error_length;
    };
    // An error length is given where the bytes can no longer become a character: E2 82 followed by
    // X is a proper start of two bytes, so 2, while in ED A0 the second byte already cannot follow
    // ED, so 1. With no length and a stop before the end, as for "a" and C3, the text merely ends
    // inside a character.
    std::vector<Case> cases {
        { "empty", "", 0, std::nullopt },
        { "ascii", "plain text, longer than one word", 32, std::nullopt },
        { "two, three and four bytes", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", 14, std::nullopt },
        { "bad byte after a long ascii run", "0123456789\xFF", 10, 1 },
        { "lone continuation byte", "a\x80" "b", 1, 1 },
        { "byte that never starts a character", "\xF5\x80\x80\x80", 0, 1 },
        { "overlong two bytes", "\xC0\xAF", 0, 1 },
        { "overlong three bytes", "\xE0\x80\x80", 0, 1 },
        { "overlong four bytes", "\xF0\x80\x80\x80", 0, 1 },
        { "encoded surrogate", "\xED\xA0\x80", 0, 1 },
        { "above U+10FFFF", "\xF4\x90\x80\x80", 0, 1 },
        { "largest character", "\xF4\x8F\xBF\xBF", 4, std::nullopt },
        { "second continuation missing", "\xE2\x82X", 0, 2 },
        { "third continuation missing", "x\xF0\x9F\x98X", 1, 3 },
        { "unfinished character at the end", "a\xC3", 1, std::nullopt },
        { "unfinished four-byte character at the end", "ab\xF0\x9F\x98", 2, std::nullopt },
    };
    for (const auto& c : cases) {
        auto checked = check(c.bytes);
        EXPECT_EQ(checked.valid_up_to, c.valid_up_to) << c.name;
        EXPECT_EQ(checked.error_length, c.error_length) << c.name;
        EXPECT_EQ(is_valid(c.bytes), c.valid_up_to == c.bytes.size()) << c.name;
    }
    // A bad byte or a character at every place in and after the blocks of ASCII checked at once.
    for (std::size_t at = 0; at < 100; ++at) {
        auto bad = std::string(at, 'a') + "\xFF" + std::string(70, 'b');
        EXPECT_EQ(check(bad).valid_up_to, at) << at;
        auto good = std::string(at, 'a') + "\xC3\xA9" + std::string(70, 'b');
        EXPECT_TRUE(is_valid(good)) << at;
        EXPECT_EQ(check(good.substr(0, at + 1)).valid_up_to, at) << at;
    }
}

TEST(Utf8LossyText, keeps_valid_text_and_replaces_each_invalid_sequence)
{
    struct Case {
        std::string bytes;
        std::string expected;
    };
    // The number of replacements fits the sequence lengths found by the check: F0 9F 98 before X
    // is one unfinished character and gives one, but ED A0 80 is three separate bad bytes and
    // gives three.
    std::vector<Case> cases {
        { "plain", "plain" },
        { "caf\xC3\xA9", "caf\xC3\xA9" },
        { "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80" },
        { "a\xC3", "a" + replacement },
        { "\xED\xA0\x80", replacement + replacement + replacement },
        { "\xC0\xAF", replacement + replacement },
        { "x\xF0\x9F\x98X", "x" + replacement + "X" },
        { "\xE2\x82X\xFF", replacement + "X" + replacement },
        { "ab\xF0\x9F\x98", "ab" + replacement },
    };
    for (const auto& c : cases)
        EXPECT_EQ(lossy_text(c.bytes), c.expected) << c.bytes;
}

TEST(Utf8Decode, reads_characters_and_turns_a_bad_byte_into_one_replacement)
{
    struct Case {
        std::string text;
        std::size_t offset;
        char32_t character;
        std::size_t length;
    };
    // A failed decode reports a length of 1, even for E2 82 before X, so a caller can step on by
    // one byte. The length also tells a real U+FFFD in the text, which takes 3 bytes, from the
    // replacement for a bad byte.
    std::vector<Case> cases {
        { "A", 0, U'A', 1 },
        { "x\xC3\xA9", 1, U'\u00E9', 2 },
        { "\xE2\x82\xAC", 0, U'\u20AC', 3 },
        { "\xF0\x9F\x98\x80", 0, U'\U0001F600', 4 },
        { "\xEF\xBF\xBD", 0, U'\uFFFD', 3 },
        { "\xC3", 0, U'\uFFFD', 1 },
        { "\xE2\x82X", 0, U'\uFFFD', 1 },
        { "\xED\xA0\x80", 0, U'\uFFFD', 1 },
        { "\x80", 0, U'\uFFFD', 1 },
    };
    for (const auto& c : cases) {
        auto [character, length] = decode_at(c.text, c.offset);
        EXPECT_EQ(character, c.character) << c.text;
        EXPECT_EQ(length, c.length) << c.text;
    }
    EXPECT_EQ(decode("a\xC3\xA9\xF0\x9F\x98\x80"), std::u32string(U"a\u00E9\U0001F600"));
    EXPECT_EQ(decode(""), std::u32string());
    EXPECT_EQ(decode("a\xC3"), std::nullopt);
    EXPECT_EQ(decode("\xED\xA0\x80"), std::nullopt);
}

TEST(Utf8Append, encodes_every_length_and_decodes_back)
{
    // The lowest and highest characters of each encoded length, 1 to 4 bytes: U+07FF is the last
    // that fits in two bytes and U+0800 the first that needs three.
    for (char32_t c : { U'\u0000', U'\u007F', U'\u0080', U'\u07FF', U'\u0800', U'\uFFFF', U'\U00010000', U'\U0010FFFF' }) {
        std::string text;
        append(text, c);
        EXPECT_TRUE(is_valid(text)) << static_cast<std::uint32_t>(c);
        EXPECT_EQ(decode(text), std::u32string(1, c)) << static_cast<std::uint32_t>(c);
    }
}

TEST(Utf8Count, counts_characters_and_each_bad_byte_as_one)
{
    EXPECT_EQ(count_characters(""), 0u);
    EXPECT_EQ(count_characters("abc"), 3u);
    EXPECT_EQ(count_characters("caf\xC3\xA9 \xF0\x9F\x98\x80"), 6u);
    EXPECT_EQ(count_characters("a\xED\xA0\x80"), 4u);
}

TEST(Utf8WhiteSpace, is_the_unicode_white_space_property)
{
    // Walks the entire code space, surrogates included, so a character missing from the set or
    // wrongly in it is found; the assertion stops at the first difference.
    for (char32_t c = 0; c <= 0x10FFFF; ++c)
        ASSERT_EQ(is_white_space(c), static_cast<bool>(u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE)))
            << static_cast<std::uint32_t>(c);
}

TEST(Utf8Alphanumeric, takes_letters_and_every_kind_of_number)
{
    // Beyond letters and decimal digits, U+00BD is a fraction and U+216B a Roman numeral, so a
    // test for digits alone would not pass.
    for (char32_t c : { U'a', U'Z', U'\u00E9', U'\u4E2D', U'5', U'\u0663', U'\u00BD', U'\u216B' })
        EXPECT_TRUE(is_alphanumeric(c)) << static_cast<std::uint32_t>(c);
    for (char32_t c : { U' ', U'-', U'_', U'.', U'\u00A0', U'\U0001F600' })
        EXPECT_FALSE(is_alphanumeric(c)) << static_cast<std::uint32_t>(c);
}

TEST(Utf8Trim, removes_unicode_white_space_at_both_ends_only)
{
    struct Case {
        std::string text;
        std::string expected;
    };
    // Trimming must not take a broken sequence for white space: the trailing E2 80 begins like the
    // line separator E2 80 A8 but is unfinished, so it stays.
    std::vector<Case> cases {
        { "", "" },
        { "word", "word" },
        { "\t 1.2.3 \n", "1.2.3" },
        { " a  b ", "a  b" },
        { "\xC2\xA0\xE3\x80\x80name\xE2\x80\xA8\xC2\x85", "name" },  // no-break, ideographic, line separator, next line
        { "\xE2\x80\x8B" "x\xE2\x80\x8B", "\xE2\x80\x8B" "x\xE2\x80\x8B" }, // zero-width space is not white space
        { " \xE2\x80\x83 ", "" },
        { " \xFF ", "\xFF" },
        { " a\xE2\x80", "a\xE2\x80" },
        { "\xC3\xA9 ", "\xC3\xA9" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_white_space(c.text), c.expected) << c.text;
        EXPECT_EQ(is_blank(c.text), c.expected.empty()) << c.text;
    }
}

TEST(Utf8Lowercase, maps_every_character_in_full)
{
    struct Case {
        std::string text;
        std::string expected;
    };
    std::vector<Case> cases {
        { "ABC xyz 123", "abc xyz 123" },
        { "\xC3\x80\xC3\x89T\xC3\x89", "\xC3\xA0\xC3\xA9t\xC3\xA9" },              // ÀÉTÉ
        { "\xCE\xA3\xCE\x9F\xCE\xA6", "\xCF\x83\xCE\xBF\xCF\x86" },                // ΣΟΦ
        { "\xC4\xB0stanbul", "i\xCC\x87stanbul" },                                 // İ becomes two characters
        { "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0", "\xD0\xBC\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0" },
        { "a\xFF" "B", "a" + replacement + "b" },
        // Capital sigma ending a word takes the final form: after a cased letter, with none
        // after it (marks and apostrophes do not count); alone it stays the medial form.
        { "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82" },                // ΟΔΟΣ → οδος
        { "\xCE\x9F\xCE\xA3 \xCE\x9F\xCE\xA3.", "\xCE\xBF\xCF\x82 \xCE\xBF\xCF\x82." },         // ΟΣ ΟΣ.
        { "\xCE\x9F\xCE\xA3\xCC\x81", "\xCE\xBF\xCF\x82\xCC\x81" },                          // ΟΣ + accent
        { "\xCE\x9F\xCE\xA3'\xCE\x91", "\xCE\xBF\xCF\x83'\xCE\xB1" },                        // ΟΣ'Α: a letter follows
        { "\xCE\xA3", "\xCF\x83" },                                                        // Σ alone
        { " \xCE\xA3" "A", " \xCF\x83" "a" },                                           // word-initial
    };
    for (const auto& c : cases)
        EXPECT_EQ(lowercase(c.text), c.expected) << c.text;
    // The result is text because one character can become several: U+0130 gives i followed by
    // U+0307.
    EXPECT_EQ(lowercase_character(U'\u0130'), "i\xCC\x87");
    EXPECT_EQ(lowercase_character(U'Q'), "q");
    EXPECT_EQ(lowercase_character(U'\U00010400'), "\xF0\x90\x90\xA8"); // Deseret, outside the first plane
}

TEST(Utf8, lowercase_in_slices_matches_one_pass)
{
    // Long ASCII runs, every width of character, an invalid byte, sigmas whose form
    // depends on letters outside the slice.
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += "Hello WORLD, \xC3\x89t\xC3\xA9 \xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x9F \xC4\xB0 \xE2\x84\xAA \xF0\x90\x90\x80\xFF ABCDEFGHIJKLMNOPQRSTUVWXYZ@[`{ ";
    std::string whole = lowercase(text);
    for (std::size_t step : { 1, 2, 3, 7, 8, 9, 64 }) {
        std::string pieces;
        // The loop has no step of its own: the call returns where the next slice starts, and must
        // move past at even when a step of 1 ends inside a four-byte character.
        for (std::size_t at = 0; at < text.size();)
            at = append_lowercase(text, at, at + step, pieces);
        EXPECT_EQ(pieces, whole) << step;
    }
    // @ and [ stand right outside A to Z, ` and { right outside a to z, so a range off by one
    // would change them.
    EXPECT_EQ(lowercase("@AZ[`az{ \x7F"), "@az[`az{ \x7F");
}

TEST(Utf8, medial_sigma_folding_ignores_context)
{
    // The end of 100 passed below lies beyond the ten bytes of text and must act as the end of the
    // text. The last check shows the default for contrast, where a sigma ending a word takes its
    // final form and a written ς is kept.
    std::string folded;
    // ΟΣ (final by context), ς as written, Σ alone: all the medial form.
    append_lowercase("\xCE\x9F\xCE\xA3 \xCF\x82 \xCE\xA3", 0, 100, folded, FinalSigma::AsMedial);
    EXPECT_EQ(folded, "\xCE\xBF\xCF\x83 \xCF\x83 \xCF\x83");
    EXPECT_EQ(lowercase("\xCE\x9F\xCE\xA3 \xCF\x82"), "\xCE\xBF\xCF\x82 \xCF\x82");
}

}
}
