#include "base/strict_json.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using tavrin_vazi_lib::parse_object_with_unique_keys;
using namespace std::string_view_literals;

struct StrictCase {
    const char* name;
    std::string_view text;
    bool accepted;
    /// When not 0, the text is an object whose member holds this many arrays, one in the
    /// other, made by the test that reads it.
    std::size_t nesting = 0;
};

class StrictJson : public ::testing::TestWithParam<StrictCase> { };

TEST_P(StrictJson, accepts_only_one_object_with_unique_keys)
{
    const auto& row = GetParam();
    std::string nested;
    if (row.nesting > 0)
        nested = "{\"a\":" + std::string(row.nesting, '[') + std::string(row.nesting, ']') + "}";
    auto parsed = parse_object_with_unique_keys(row.nesting > 0 ? std::string_view(nested) : row.text);
    EXPECT_EQ(parsed.has_value(), row.accepted) << row.name;
}

INSTANTIATE_TEST_SUITE_P(Table, StrictJson,
    ::testing::Values(StrictCase { "object", R"({"a":1,"b":{"a":2}})"sv, true },
        StrictCase { "white_space_after", "{\"a\":1} \n\t"sv, true },
        StrictCase { "repeated_key", R"({"a":1,"a":2})"sv, false },
        StrictCase { "repeated_key_spelled_with_an_escape", R"({"a":1,"\u0061":2})"sv, false },
        StrictCase { "array", "[1]"sv, false },
        StrictCase { "text_after", "{\"a\":1} x"sv, false },
        // A NUL byte is no JSON white space: what follows it is text after the object.
        StrictCase { "nul_then_text_after", "{\"a\":1}\0junk"sv, false },
        StrictCase { "nul_after", "{\"a\":1}\0"sv, false },
        StrictCase { "nul_before", "\0{\"a\":1}"sv, false },
        // Refused before it is read: the value would be too deep to copy safely.
        StrictCase { "nested_past_the_limit", {}, false, 512 },
        StrictCase { "nested_to_the_limit", {}, true, 511 }),
    [](const ::testing::TestParamInfo<StrictCase>& row) { return std::string(row.param.name); });

}

namespace {

using tavrin_vazi_lib::RepeatedKeyWatch;

std::optional<RepeatedKeyWatch::Repetition> first_repetition(std::string_view text, std::size_t from_depth)
{
    RepeatedKeyWatch watch(from_depth);
    auto parsed = nlohmann::json::parse(text, std::ref(watch));
    EXPECT_FALSE(parsed.is_discarded());
    return watch.found();
}

// The watch reports the first repetition at or below its depth, with the member of the
// outermost object that holds it.
TEST(RepeatedKeyWatch, finds_a_repetition_at_any_depth)
{
    auto top = first_repetition(R"({"a":1,"a":2})", 1);
    ASSERT_TRUE(top);
    EXPECT_EQ(top->key, "a");
    EXPECT_EQ(top->outer_key, "");
    EXPECT_EQ(RepeatedKeyWatch::sentence(*top), "duplicate field `a`");
    EXPECT_FALSE(first_repetition(R"({"a":1,"a":2})", 2));
    auto deep = first_repetition(R"({"a":1,"a":2,"list":[{"x":1},{"y":{"z":1,"z":2}}]})", 2);
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->key, "z");
    EXPECT_EQ(deep->outer_key, "list");
    EXPECT_EQ(deep->depth, 3u);
    EXPECT_FALSE(first_repetition(R"({"a":{"k":1},"b":{"k":2},"c":[{"k":1},{"k":2}]})", 1));
}

}
