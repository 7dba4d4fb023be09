/*
 * Checks how skill entries sent by the page become SkillBridgeConfig values. The command's
 * arguments are parsed first and their "skills" value is then decoded, so a fault can come from
 * either step, and the tests fix the wording of each.
 */
#include "skills/skill_bridge_decoder.hpp"

#include <gtest/gtest.h>

#include "ipc/command.hpp"

namespace tavrin_vazi_lib::skills {
namespace {

// Returns the error of whichever step fails first, or an empty string if the entries are accepted.
std::string refusal(std::string_view arguments)
{
    auto parsed = parse_arguments("local_skills_sync", arguments);
    if (!parsed)
        return parsed.error();
    auto decoded = argument_decoding::Decoder<std::vector<SkillBridgeConfig>>::decode((*parsed)["skills"]);
    return decoded ? "" : decoded.error();
}

// The page's skill entries: objects or three-value arrays, every fault in one fixed sentence.
TEST(SkillBridgeConfigReader, reads_objects_and_arrays_and_names_each_fault)
{
    // An unknown key is ignored, and an array gives its values in the order path, name, enabled.
    auto parsed = parse_arguments("x", R"({"skills":[{"sourcePath":"/a.md","name":"A","enabled":true,"other":1},["/b.md","B",false]]})");
    auto skills = argument_decoding::Decoder<std::vector<SkillBridgeConfig>>::decode((*parsed)["skills"]);
    ASSERT_TRUE(skills);
    EXPECT_EQ((*skills)[0].source_path, "/a.md");
    EXPECT_TRUE((*skills)[0].enabled);
    EXPECT_EQ((*skills)[1].name, "B");

    // A short array and a long one are worded differently. The duplicate key is caught while
    // parsing, before the decoder runs, which is why that message alone names the argument and the
    // command.
    const std::pair<std::string_view, std::string> cases[] = {
        { R"({"skills":[{"name":"a","enabled":true}]})", "missing field `sourcePath`" },
        { R"({"skills":[{"sourcePath":"/a","enabled":true}]})", "missing field `name`" },
        { R"({"skills":[{"sourcePath":"/a","name":"a"}]})", "missing field `enabled`" },
        { R"({"skills":[["/a","a"]]})", "invalid length 2, expected struct SkillBridgeConfig with 3 elements" },
        { R"({"skills":[["/a","a",true,1]]})", "invalid length 4, expected fewer elements in array" },
        { R"({"skills":[{"sourcePath":"/a","name":"a","enabled":"yes"}]})", "invalid type: a string, expected a boolean" },
        { R"({"skills":[7]})", "invalid type: integer `7`, expected struct SkillBridgeConfig" },
        { R"({"skills":[{"sourcePath":"/a","name":"a","name":"b","enabled":true}]})",
            "invalid args `skills` for command `local_skills_sync`: duplicate field `name`" },
    };
    for (const auto& [arguments, expected] : cases)
        EXPECT_EQ(refusal(arguments), expected) << arguments;
}

}
}
