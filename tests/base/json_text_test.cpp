#include "base/json_text.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrin_vazi_lib {
namespace {

using nlohmann::json;

std::string library_text(const json& value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The writer must give the library's text exactly: the page and stored records read either.
TEST(CompactJsonTest, WritesWhatTheLibraryWrites)
{
    std::string long_plain(1000, 'x');
    std::string long_mixed = long_plain + "\"quoted\"\n\ttab\\slash\x01\x1f\x7f" + long_plain;
    std::vector<std::string> texts = {
        "",
        "plain",
        "1234567",
        "12345678",
        "\"",
        "\\",
        "a\"b\\c",
        "\b\f\n\r\t",
        std::string("\0nul", 4),
        "\x01\x02\x1e\x1f\x20\x7f",
        "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80",
        "eight\xc3\xa9\"ab\xe2\x82\xac\x0b",
        long_plain,
        long_mixed,
        // Not UTF-8: a lone continuation byte, a cut character, an overlong form, a surrogate,
        // past U+10FFFF — each replaced as the library replaces it.
        "a\x80z",
        "cut \xe2\x82",
        "\xc0\x80",
        "\xed\xa0\x80",
        "\xf4\x90\x80\x80",
        long_plain + "\xff" + long_plain,
    };
    for (const auto& text : texts) {
        EXPECT_EQ(compact_json(json(text)), library_text(json(text))) << library_text(json(text));
        json object { { text, text } };
        EXPECT_EQ(compact_json(object), library_text(object));
    }
    std::vector<json> values = {
        json(nullptr),
        json(true),
        json(false),
        json(0),
        json(-1),
        json(std::numeric_limits<std::int64_t>::min()),
        json(std::numeric_limits<std::uint64_t>::max()),
        json(0.1),
        json(-2.5e300),
        json(1.0),
        json::array(),
        json::object(),
        json::parse(R"({"kind":"event","b":[1,[2,{"c":null}],"x"],"a":{"nested":{"deep":[true,false,1.5]}}})"),
        json::binary({ 1, 2, 3 }),
    };
    for (const auto& value : values)
        EXPECT_EQ(compact_json(value), library_text(value)) << library_text(value);
}

// The writer looks at eight bytes at a time: every byte value, at every place in a word.
TEST(CompactJsonTest, EveryByteWhereverItFalls)
{
    for (int byte = 0; byte < 256; ++byte) {
        for (std::size_t offset = 0; offset < 17; ++offset) {
            std::string text = std::string(offset, 'a') + static_cast<char>(byte) + std::string(20, 'b');
            ASSERT_EQ(compact_json(json(text)), library_text(json(text))) << "byte " << byte << " at " << offset;
        }
    }
}

TEST(CompactJsonTest, AppendsAfterWhatIsThere)
{
    std::string out = "[";
    append_compact_json(out, json { { "index", 3 }, { "text", "a\"b" } });
    EXPECT_EQ(out, R"([{"index":3,"text":"a\"b"})");
}

}
}
