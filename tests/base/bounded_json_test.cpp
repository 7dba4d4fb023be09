/*
 * Checks the limit of 512 nesting levels on JSON text, and the measuring of values already parsed.
 * The table feeds its rows to both the bare depth check and parse_bounded_json, which must agree
 * on whether the text is accepted. Two helpers build text of an exact depth, so rows can sit right
 * at the limit and one past it. The remaining tests cover ordinary syntax errors and how levels
 * are counted in a value.
 */
#include "base/bounded_json.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace tavrin_vazi_lib;

// nested_arrays(2, "1") gives [[1]]. With nothing inside, the innermost array is empty, which is
// still valid JSON.
std::string nested_arrays(std::size_t depth, std::string_view inside = "")
{
    return std::string(depth, '[') + std::string(inside) + std::string(depth, ']');
}

// nested_objects(2) gives {"k":{"k":1}}; the number inside adds no level.
std::string nested_objects(std::size_t depth)
{
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
        text += "{\"k\":";
    text += "1";
    text += std::string(depth, '}');
    return text;
}

// The text of each row is made by the test that reads it: some are megabytes long, and a
// table built at start-up would keep them all for the whole run.
struct DepthCase {
    const char* name;
    std::string (*text)();
    bool accepted;
};

class BoundedJson : public ::testing::TestWithParam<DepthCase> { };

TEST_P(BoundedJson, refuses_nesting_past_the_limit_before_reading)
{
    const auto& row = GetParam();
    const std::string text = row.text();
    EXPECT_EQ(json_nesting_exceeds(text), !row.accepted) << row.name;
    auto parsed = parse_bounded_json(text);
    ASSERT_EQ(parsed.has_value(), row.accepted) << row.name;
    if (!row.accepted) {
        // Compared word for word, so a change to the limit or the message must be made here too.
        EXPECT_EQ(parsed.error(), "JSON nested more than 512 levels deep");
    }
}

// Objects and arrays count together: the mixed row is 1 + 512 = 513 levels. In the escaped
// backslash row the quote after the two backslashes closes the string, so the arrays behind it
// count and again make 513; taking that quote as escaped would hide them.
INSTANTIATE_TEST_SUITE_P(Table, BoundedJson,
    ::testing::Values(DepthCase { "arrays_511", [] { return nested_arrays(511); }, true },
        DepthCase { "arrays_512", [] { return nested_arrays(512); }, true },
        DepthCase { "arrays_513", [] { return nested_arrays(513); }, false },
        DepthCase { "objects_512", [] { return nested_objects(512); }, true },
        DepthCase { "objects_513", [] { return nested_objects(513); }, false },
        DepthCase { "mixed_513", [] { return "{\"a\":" + nested_arrays(512) + "}"; }, false },
        // Siblings do not add up: only the depth counts.
        DepthCase { "siblings_do_not_add_up", [] {
                       // Twenty siblings open 10,000 brackets, yet the deepest point is 1 + 500 =
                       // 501. The closing 1 keeps the last comma from being a syntax error.
                       std::string text = "[";
                       for (int i = 0; i < 20; ++i)
                           text += nested_arrays(500) + ",";
                       return text + "1]";
                   },
            true },
        // Brackets inside strings are text, escaped quotes included.
        DepthCase { "brackets_in_a_string", [] { return "[\"" + std::string(10'000, '[') + "\"]"; }, true },
        DepthCase { "brackets_after_an_escaped_quote", [] { return "[\"\\\"" + std::string(10'000, '{') + "\"]"; }, true },
        DepthCase { "escaped_backslash_ends_the_string", [] { return "[\"\\\\\"," + nested_arrays(512) + "]"; }, false },
        // Past the limit, the rest is never looked at: not even whether it is JSON.
        DepthCase { "huge_unclosed", [] { return std::string(10'000'000, '['); }, false },
        DepthCase { "deep_then_garbage", [] { return std::string(513, '{') + "\x01garbage"; }, false }),
    [](const ::testing::TestParamInfo<DepthCase>& row) { return std::string(row.param.name); });

TEST(BoundedJson, invalid_text_within_the_limit_answers_the_parser_reason)
{
    auto parsed = parse_bounded_json("{\"a\":1} x");
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().find("parse error"), std::string::npos) << parsed.error();
    EXPECT_EQ(parse_bounded_json(" {\"a\":[1,2]}\n").value(), nlohmann::json::parse(R"({"a":[1,2]})"));
}

TEST(BoundedJson, a_value_is_measured_with_itself_as_the_first_level)
{
    auto value = nlohmann::json::parse(nested_arrays(5, "1"));
    EXPECT_FALSE(json_value_nesting_exceeds(value, 5));
    EXPECT_TRUE(json_value_nesting_exceeds(value, 4));
    // Brackets within a string value are characters, and a scalar has depth 0, so even a limit of
    // 0 is not exceeded. An empty object already counts as one level.
    EXPECT_FALSE(json_value_nesting_exceeds(nlohmann::json("[[[[["), 0));
    EXPECT_TRUE(json_value_nesting_exceeds(nlohmann::json::object(), 0));
    // The outer object adds one level to the three under "b", making 4. The shallow "a" comes
    // first, so the measure must be the deepest member, not the first.
    auto deep_member = nlohmann::json { { "a", 1 }, { "b", nlohmann::json::parse(nested_objects(3)) } };
    EXPECT_FALSE(json_value_nesting_exceeds(deep_member, 4));
    EXPECT_TRUE(json_value_nesting_exceeds(deep_member, 3));
}

}
