/*
 * Tests the check that tells whether a JSON text is already exactly what the writer would produce,
 * and the splitter that cuts a stored chunk into entry texts without decoding it. The JSON library
 * serves as the reference: an accepted text must survive parsing and dumping byte for byte, and a
 * refused one must either come out different or not be JSON. Refusing is also the answer for texts
 * that are valid but written another way.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "persistence/json_canonical.hpp"

namespace tavrin_vazi_lib::persistence::testing {
namespace {

using nlohmann::json;

// What the command layer writes for a decoded value.
std::string rewritten(std::string_view text)
{
    // Compact, with characters beyond ASCII left as they are. The replace handler puts a
    // substitute for invalid UTF-8 where the default would throw.
    return json::parse(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

TEST(CanonicalJson, accepts_exactly_the_texts_that_decode_and_encode_to_themselves)
{
    struct Case {
        std::string text;
        bool canonical;
    };
    // The integers mark the edges of 64 bits: 18446744073709551615 fits unsigned and returns
    // unchanged, while one more is read as a floating-point number and written differently. Keys
    // must be in byte order, so "Z" may precede "a", and a repeated key is refused because
    // decoding keeps one of the two. The last text is valid JSON followed by a stray x.
    const Case cases[] = {
        { R"({"a":1,"b":[true,false,null],"c":"x"})", true },
        { "\"\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x98\x80\x7F/\"", true },
        { R"("\"\\\b\f\n\r\t\u0001\u001f\u000b")", true },
        { "0", true },
        { "-5", true },
        { "18446744073709551615", true },
        { "-9223372036854775808", true },
        { "2.5", true },
        { "1e+20", true },
        { "0.1", true },
        { "1.0", true },
        { R"({"":{},"a":[],"b":[[{"c":"d"}]]})", true },
        { R"({"Z":1,"a":2,"\u00e9":3})", false }, // escaped key: left to the reader
        { R"({"b":1,"a":2})", false },
        { R"({"a":1,"a":2})", false },
        { R"( {"a":1})", false },
        { R"({"a": 1})", false },
        { "[1,2] ", false },
        { R"("\u00e9")", false },
        { R"("\ud83d\ude00")", false },
        { R"("\/")", false },
        { R"("\u000a")", false },
        { R"("\u001F")", false },
        { "-0", false },
        { "1.0e2", false },
        { "1E5", false },
        { "1.50", false },
        { "18446744073709551616", false },
        { "-9223372036854775809", false },
        { R"({"a":1,"b":2})"
          "x",
            false },
    };
    for (const auto& [text, canonical] : cases) {
        EXPECT_EQ(is_canonical_json(text), canonical) << text;
        // The expectations are themselves checked against the library, so a wrong table entry
        // fails too. For a refused text that is valid JSON, the rewritten form has to differ, or
        // the refusal would have been needless.
        if (canonical) {
            EXPECT_EQ(rewritten(text), text) << text;
        } else if (json::accept(text)) {
            EXPECT_NE(rewritten(text), text) << text << " is written this way";
        }
    }
}

TEST(CanonicalJson, a_long_string_is_judged_the_same_wherever_its_special_byte_falls)
{
    // The scan of a string's plain bytes takes them in blocks: each special byte is put at
    // every place around the block boundaries, and at the very end.
    const std::pair<std::string, bool> specials[] = {
        { "\"", false }, // an unescaped quote ends the string early
        { "\\n", true },
        { "\\u00e9", false },
        { "\x01", false },
        { "\xC3\xA9", true },
        { "\xC3", false },
        { "\x7F", true },
    };
    for (const auto& [special, canonical] : specials) {
        for (std::size_t at = 0; at <= 70; ++at) {
            // The filling is 70 bytes in each case and just the place of the special byte moves.
            // At 0 it follows the opening quote, at 70 it stands right before the closing one.
            std::string text = "\"" + std::string(at, 'p') + special + std::string(70 - at, 'q') + "\"";
            EXPECT_EQ(is_canonical_json(text), canonical) << at << " " << text;
        }
    }
}

TEST(CanonicalJson, refuses_what_is_not_json)
{
    // The byte sequences are broken UTF-8 in different ways: an overlong form, a surrogate half, a
    // code point above U+10FFFF and a character cut short. The JSON library must refuse the same
    // texts.
    for (std::string text : { std::string("tru"), std::string("[1,]"), std::string("01"), std::string("\"a"), std::string("{\"a\"}"),
             std::string("\"\xC0\x80\""), std::string("\"\xED\xA0\x80\""), std::string("\"\xF4\x90\x80\x80\""), std::string("\"\xE2\x82\""),
             std::string("\"\x01\""), std::string(""), std::string("[") }) {
        EXPECT_FALSE(is_canonical_json(text)) << text;
        EXPECT_FALSE(json::accept(text)) << text;
    }
}

TEST(CanonicalJson, whatever_the_writer_writes_is_canonical)
{
    // The last object is built with "z" before "a"; json sorts its keys, so the dump is in order
    // all the same.
    json values = json::array({ json::object(), json::array(), 0, -1, 1u << 31, 3.25, 1e-7, -1e300, "", std::string(300, 'x'),
        std::string("line\nbreak \x01 tab\t quote\" back\\ \xE2\x80\xA8"), json { { "z", 1 }, { "a", { { "y", nullptr }, { "b", true } } } } });
    for (const auto& value : values) {
        auto text = value.dump();
        EXPECT_TRUE(is_canonical_json(text)) << text;
    }
    // Long strings cross the 16-byte steps at every offset.
    for (std::size_t length = 0; length < 40; ++length) {
        // Lengths 0 to 39 put the special character before, on and after bytes 16 and 32. Dumping
        // escapes the first three, and "é" stays as two raw bytes.
        for (const char* special : { "\"", "\\", "\n", "\xC3\xA9" }) {
            std::string text = std::string(length, 'a') + special + std::string(length, 'b');
            EXPECT_TRUE(is_canonical_json(json(text).dump())) << length;
        }
    }
}

TEST(CanonicalJson, splits_a_chunk_into_its_entry_texts)
{
    ChunkEntryTexts entries;
    // The results are string_views rather than copies, so the text they point into has to outlive
    // them. The third entry has a further key after "kind", which is allowed.
    ASSERT_TRUE(split_canonical_chunk(R"([{"entry":{"text":"a"},"kind":"message"},{"entry":[1,2],"kind":"activity"},{"entry":null,"kind":"message","z":0}])",
        entries));
    // Each list keeps the order of the chunk, but how messages and activities alternated is not
    // recorded.
    EXPECT_EQ(entries.messages, (std::vector<std::string_view> { R"({"text":"a"})", "null" }));
    EXPECT_EQ(entries.activities, (std::vector<std::string_view> { "[1,2]" }));

    ChunkEntryTexts empty;
    // An empty chunk is a success with two empty lists, unlike the refusals below.
    EXPECT_TRUE(split_canonical_chunk("[]", empty));
    EXPECT_TRUE(empty.messages.empty() && empty.activities.empty());

    // Everything else is for the reader to judge.
    for (std::string text : { R"({"entry":1,"kind":"message"})", R"([{"kind":"message"}])", R"([{"entry":1}])", R"([{"entry":1,"kind":"other"}])",
             R"([{"entry":1,"kind":1}])", R"([{"entry":1,"kind":"m\u0065ssage"}])", R"([1])", R"([{}])", R"([{"kind":"message","entry":1}])",
             R"([{"entry":"\u00e9","kind":"message"}])", R"([{"entry":1,"kind":"message"}] )" }) {
        ChunkEntryTexts refused;
        // Several of these are valid JSON with the right meaning, such as the kind spelled with an
        // escape, "kind" placed before "entry" or a trailing blank. They are refused because the
        // splitter takes canonical text alone.
        EXPECT_FALSE(split_canonical_chunk(text, refused)) << text;
    }
}

}
}
