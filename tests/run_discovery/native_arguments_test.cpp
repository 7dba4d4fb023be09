/*
 * Checks the argument lists that start the claude, codex and cursor helpers, and how a finished
 * list is narrowed for a smaller task. Each builder turns a model, an effort name and a speed flag
 * into a list, and native_task_arguments then takes that list and returns one fitted to the task
 * and the provider name. Sizes and positions are compared as well as values, so an added or moved
 * argument fails here even when the flags looked up by name are still right.
 */
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "run_discovery/helper_schemas.hpp"
#include "run_discovery/native_arguments.hpp"

using namespace tavrin_vazi_lib::run_discovery;

namespace {

// The first occurrence of the flag decides. "(absent)" covers both a missing flag and one that
// ends the list, so an argument passed as an empty string reads as "" and can be told from no
// argument.
std::string after(const ArgumentList& arguments, const std::string& flag)
{
    auto found = std::find(arguments.begin(), arguments.end(), flag);
    return found == arguments.end() || found + 1 == arguments.end() ? "(absent)" : *(found + 1);
}

std::size_t count(const ArgumentList& arguments, const std::string& value)
{
    return static_cast<std::size_t>(std::count(arguments.begin(), arguments.end(), value));
}

}

TEST(NativeArguments, claude_runs_without_settings_tools_beyond_reading_or_a_session)
{
    auto arguments = claude_arguments({ "claude-model-x", "ultra", true });
    ASSERT_EQ(arguments.size(), 31u);
    EXPECT_EQ(arguments[0], "-p");
    EXPECT_EQ(arguments[3], "--setting-sources");
    EXPECT_EQ(arguments[4], "") << "an empty argument of its own";
    EXPECT_EQ(after(arguments, "--mcp-config"), R"({"mcpServers":{}})");
    EXPECT_EQ(after(arguments, "--tools"), "Read,Glob,Grep");
    EXPECT_EQ(after(arguments, "--json-schema"), run_result_schema);
    EXPECT_EQ(after(arguments, "--model"), "claude-model-x");
    EXPECT_EQ(after(arguments, "--name"), "Tavrin Zedi");
    // Two effort names are translated, "low" passes through unchanged, and the unknown "turbo"
    // falls back to "medium" instead of being refused.
    for (auto [given, passed] : { std::pair { "ultra", "max" }, { "extra", "xhigh" }, { "low", "low" }, { "turbo", "medium" } })
        EXPECT_EQ(after(claude_arguments({ "m", given, false }), "--effort"), passed) << given;

    auto title = native_task_arguments(arguments, "claude", NativeTaskKind::ThreadTitle);
    // An equal size shows that the title task swaps values in place: the tool flags stay, each
    // followed by an empty argument.
    ASSERT_EQ(title.size(), arguments.size());
    EXPECT_EQ(after(title, "--tools"), "");
    EXPECT_EQ(after(title, "--allowedTools"), "");
    EXPECT_EQ(after(title, "--json-schema"), thread_title_schema);
    EXPECT_EQ(after(native_task_arguments(arguments, "claude", NativeTaskKind::Preferences), "--json-schema"), preferences_schema);
    EXPECT_EQ(native_task_arguments(arguments, "claude", NativeTaskKind::Discovery), arguments);
}

TEST(NativeArguments, codex_lists_grow_with_effort_speed_and_task)
{
    struct Case {
        const char* effort;
        bool fast;
        std::size_t size;
        const char* reasoning;
    };
    // The sizes add up: 29 is the plain list, a named effort adds two and the fast flag two more,
    // so "extra" with fast gives 33. Unlike the claude list, "extra" is passed on as it is.
    const Case cases[] = {
        { "default", false, 29, "(absent)" },
        { "ultra", false, 31, R"(model_reasoning_effort="max")" },
        { "extra", true, 33, R"(model_reasoning_effort="extra")" },
        { "xhigh", false, 31, R"(model_reasoning_effort="xhigh")" },
    };
    for (const auto& c : cases) {
        auto arguments = codex_arguments({ "gpt-x", c.effort, c.fast }, "/tmp/w/result-schema.json");
        EXPECT_EQ(arguments.size(), c.size) << c.effort;
        // Key and value share one argument here, so the search goes by prefix and after() would
        // not find it.
        auto effort = std::find_if(arguments.begin(), arguments.end(), [](const std::string& a) { return a.starts_with("model_reasoning_effort="); });
        EXPECT_EQ(effort == arguments.end() ? std::string("(absent)") : *effort, c.reasoning) << c.effort;
        EXPECT_EQ(count(arguments, R"(service_tier="priority")"), c.fast ? 1u : 0u);
        EXPECT_EQ(arguments[arguments.size() - 3], "--output-schema");
        EXPECT_EQ(arguments[arguments.size() - 2], "/tmp/w/result-schema.json");
        EXPECT_EQ(arguments.back(), "-");
    }
    auto discovery = codex_arguments({ "gpt-x", "default", false }, "/s.json");
    // The policy is set between the quotes unescaped, so a quote mark in its text would end the
    // value early.
    EXPECT_EQ(discovery[17], "multi_agent_mode={ custom = \"" + std::string(native_delegation_policy) + "\" }");
    EXPECT_EQ(native_delegation_policy.size(), 342u);

    auto title = native_task_arguments(discovery, "openai", NativeTaskKind::ThreadTitle);
    // The additions go in before the closing "-", which has to stay last: 29 grows to 35 here, and
    // to 89 for preferences.
    EXPECT_EQ(title.size(), discovery.size() + 6);
    EXPECT_EQ(title[title.size() - 2], R"(web_search="disabled")");
    EXPECT_EQ(title.back(), "-");
    auto preferences = native_task_arguments(discovery, "openai", NativeTaskKind::Preferences);
    EXPECT_EQ(preferences.size(), discovery.size() + 60);
    EXPECT_EQ(count(preferences, "features.code_mode=false"), 1u);
    EXPECT_EQ(count(preferences, "features.code_mode_host=false"), 1u);
    EXPECT_EQ(preferences[preferences.size() - 2], "features.standalone_web_search=false");
    EXPECT_EQ(preferences.back(), "-");
    // The provider name chooses the rewrite, not the look of the list: under "cursor" even a codex
    // list comes back unchanged.
    EXPECT_EQ(native_task_arguments(discovery, "cursor", NativeTaskKind::Preferences), discovery);
}

TEST(NativeArguments, cursor_refuses_parameterised_models_then_non_default_effort)
{
    auto arguments = cursor_arguments({ "composer-2", "default", true }, "/work/project");
    ASSERT_TRUE(arguments);
    // The whole list is compared, which also shows that the fast flag given above leaves no trace
    // in it.
    EXPECT_EQ(*arguments, (ArgumentList { "-p", "--output-format", "json", "--mode", "ask", "--sandbox", "enabled", "--trust", "--workspace",
                              "/work/project", "--model", "composer-2" }));
    const std::string model_sentence = "Choose an unparameterized Cursor model before discovering a run command.";
    const std::string effort_sentence = "Cursor model names already include their reasoning level. Choose Default reasoning for the selected Cursor model.";
    EXPECT_EQ(cursor_arguments({ "gpt[high]", "high", false }, "w").error(), model_sentence) << "the model test comes first";
    // A lone closing bracket is enough to count as parameterised, even with the default effort.
    EXPECT_EQ(cursor_arguments({ "a]b", "default", false }, "w").error(), model_sentence);
    EXPECT_EQ(cursor_arguments({ "composer-2", "high", false }, "w").error(), effort_sentence);

    auto permissions = text_only_cursor_permissions();
    EXPECT_EQ(permissions.dump(),
        R"json({"allow":[],"deny":["Shell(*)","Read(**)","Read(/**)","Read(*:/**)","Write(**)","Write(/**)","Write(*:/**)","WebFetch(*)","Mcp(*:*)"]})json");
}
