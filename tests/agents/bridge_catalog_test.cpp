/*
 * Pins down what bridge_tool_catalog makes of a CatalogOptions value, and the instruction text
 * bridge_instructions makes of a catalogue. Tests build options, change a few fields and compare
 * the JSON that comes back: tool names in order, the spawn tool's description and the input
 * schemas. The instructions test hands one function's result to the other, since options reach
 * that text only through the tools listed. No state is shared between tests, and table cases start
 * from fresh options, so cases can be added or moved freely.
 */
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/bridge_catalog.hpp"

using namespace tavrin_vazi_lib::agents;
using nlohmann::json;

namespace {

// Reasoning and compaction fields keep their defaults, which the destination lines below show as
// inherited reasoning and provider default compaction. The note tests rely on the default pair
// openai / gpt-x to match their guidance.
ChildAgentTarget catalog_target(std::string id, std::string provider = "openai", std::string model = "gpt-x")
{
    ChildAgentTarget made;
    made.id = std::move(id);
    made.provider = std::move(provider);
    made.model = std::move(model);
    return made;
}

// The starting point for table cases: one destination, a project folder and full permission. The
// child thread, parent messaging and native delegation flags are left at their defaults, so a case
// has to turn them on itself.
CatalogOptions root_with_everything()
{
    CatalogOptions options;
    options.targets = { catalog_target("alpha") };
    options.max_concurrent = 2;
    options.has_project_folder = true;
    options.collaboration_v2 = true;
    options.permission = "full";
    return options;
}

// The pointer leads into `catalog`, so callers keep the catalogue in a local variable for as long
// as they use the entry. The result is null when no entry has the name; callers that dereference
// it directly must use options that list the tool.
const json* entry_named(const json& catalog, std::string_view name)
{
    for (const auto& entry : catalog)
        if (entry["name"] == name)
            return &entry;
    return nullptr;
}

// Returns a copy, because the catalogue it is read from ends with this function. A missing spawn
// tool is recorded as a failure and gives an empty string instead of a null dereference.
std::string spawn_description(const CatalogOptions& options)
{
    auto catalog = bridge_tool_catalog(options);
    const auto* spawn = entry_named(catalog, "spawn_tavrin_agent");
    EXPECT_NE(spawn, nullptr);
    return spawn ? spawn->at("description").get<std::string>() : std::string();
}

}

TEST(BridgeCatalogTest, OffersTheToolsItsOptionsAllow)
{
    using Names = std::vector<std::string>;
    // `change` edits a full set of options in place, so a case states only how it differs from
    // root_with_everything.
    struct Case {
        const char* name;
        std::function<void(CatalogOptions&)> change;
        Names tools;
    };
    const Case cases[] = {
        { "root thread with every option", [](auto&) {},
            { "spawn_tavrin_agent", "agent_status", "collect_agent", "cancel_agent", "send_agent_message", "accept_agent",
                "propose_agent_settings", "set_project_run_command", "set_project_check_command", "get_commit_message_context",
                "set_commit_message", "read_project_terminal", "language_tools_status", "install_language_tool", "language_tool_query" } },
        { "no managed conversations",
            [](auto& o) {
                // With both off, the 15 names of the first case shrink to 7: the message and
                // accept tools go, and so do the commit, terminal and language tools.
                o.collaboration_v2 = false;
                o.has_project_folder = false;
            },
            { "spawn_tavrin_agent", "agent_status", "collect_agent", "cancel_agent", "propose_agent_settings", "set_project_run_command",
                "set_project_check_command" } },
        { "root thread without destinations",
            [](auto& o) {
                // The delegation tools need a destination: without one they disappear, although
                // collaboration_v2 and max_concurrent are still set.
                o.targets.clear();
                o.has_project_folder = false;
            },
            { "propose_agent_settings", "set_project_run_command", "set_project_check_command" } },
        { "ask mode leaves out the installer",
            [](auto& o) {
                // The folder stays, so the status and query language tools remain; only
                // install_language_tool depends on the permission here.
                o.targets.clear();
                o.permission = "ask";
            },
            { "propose_agent_settings", "set_project_run_command", "set_project_check_command", "get_commit_message_context",
                "set_commit_message", "read_project_terminal", "language_tools_status", "language_tool_query" } },
        { "child mailbox in a project",
            [](auto& o) {
                // A child gets neither the settings, run and check tools nor the commit and
                // terminal tools, even with a project folder. What remains comes from the mailbox
                // and from the language tools.
                o.targets.clear();
                o.collaboration_v2 = false;
                o.child_thread = true;
                o.parent_messaging = true;
            },
            { "message_parent", "read_parent_messages", "language_tools_status", "install_language_tool", "language_tool_query" } },
        { "child thread without mailbox or project",
            [](auto& o) {
                // Full permission and collaboration_v2 are still on here, so this also shows that
                // neither gives a child thread any tool by itself.
                o.targets.clear();
                o.child_thread = true;
                o.has_project_folder = false;
            },
            {} },
        { "native delegation without a project",
            [](auto& o) {
                // Compared with the root thread without destinations, native delegation also takes
                // away propose_agent_settings.
                o.targets.clear();
                o.collaboration_v2 = false;
                o.native_delegation = true;
                o.has_project_folder = false;
            },
            { "set_project_run_command", "set_project_check_command" } },
        { "native delegation in a project",
            [](auto& o) {
                // The same thread with its folder kept: the six project tools join the two command
                // tools, giving eight.
                o.targets.clear();
                o.collaboration_v2 = false;
                o.native_delegation = true;
            },
            { "set_project_run_command", "set_project_check_command", "get_commit_message_context", "set_commit_message",
                "read_project_terminal", "language_tools_status", "install_language_tool", "language_tool_query" } },
    };
    for (const auto& c : cases) {
        auto options = root_with_everything();
        c.change(options);
        auto catalog = bridge_tool_catalog(options);
        // Both sides are vectors, so the order of the tools is checked as well as their presence.
        // Adding a tool means placing its name at the right position in each case that lists it.
        EXPECT_EQ(catalog_tool_names(catalog), c.tools) << c.name;
        for (const auto& entry : catalog) {
            // An exact count, so a top-level field added to or dropped from a single tool fails
            // here even though no other check reads it.
            EXPECT_EQ(entry.size(), 4u) << c.name;
            EXPECT_EQ(entry["inputSchema"]["type"], "object") << c.name;
            // Under JSON Schema this makes a tool refuse arguments it does not declare. A new tool
            // must set it too, even one that takes no arguments.
            EXPECT_EQ(entry["inputSchema"]["additionalProperties"], false) << c.name;
        }
        EXPECT_EQ(bridge_tool_catalog(options), catalog) << "equal options give an equal catalogue: " << c.name;
    }
}

// The same line has to appear in two places, the spawn tool's description and the description of
// its `target` argument, so both are compared with one expected text.
TEST(BridgeCatalogTest, WritesEachDestinationAsOneLine)
{
    struct Case {
        const char* name;
        std::function<void(ChildAgentTarget&)> change;
        std::string line;
    };
    const Case cases[] = {
        { "fixed reasoning, compaction and a description",
            [](auto& t) {
                // Fixed mode takes its level from reasoning_effort, and a token count replaces the
                // default compaction wording.
                t.reasoning_mode = "fixed";
                t.reasoning_effort = "high";
                t.auto_compact_tokens = 200000;
                t.description = "Alpha desc";
            },
            "`alpha`: openai / gpt-x / reasoning fixed at high / auto-compaction at 200000 tokens \u2014 Alpha desc" },
        { "empty model and inherited reasoning", [](auto& t) { t.model.clear(); },
            "`alpha`: openai / provider default / reasoning inherited from the parent / provider default auto-compaction" },
        { "agent-chosen reasoning",
            [](auto& t) {
                // Agent mode reads reasoning_max_effort instead, as the upper bound of what the
                // agent may ask for.
                t.reasoning_mode = "agent";
                t.reasoning_max_effort = "xhigh";
            },
            "`alpha`: openai / gpt-x / you may choose reasoning up to xhigh with `reasoningEffort` / provider default auto-compaction" },
        { "an unknown mode reads as inherited", [](auto& t) { t.reasoning_mode = "Fixed"; },
            "`alpha`: openai / gpt-x / reasoning inherited from the parent / provider default auto-compaction" },
        { "a description with line feeds stays as it is", [](auto& t) { t.description = "one\ntwo"; },
            "`alpha`: openai / gpt-x / reasoning inherited from the parent / provider default auto-compaction \u2014 one\ntwo" },
    };
    for (const auto& c : cases) {
        auto options = root_with_everything();
        c.change(options.targets[0]);
        auto description = spawn_description(options);
        // The heading is 16 characters long: two line feeds, the 13 of `Destinations:` and one
        // more line feed. With a single destination and no model notes, everything after it is
        // that destination's line, including line feeds inside its description.
        auto list = description.substr(description.find("\n\nDestinations:\n") + 16);
        EXPECT_EQ(list, c.line) << c.name;
        auto catalog = bridge_tool_catalog(options);
        EXPECT_EQ(entry_named(catalog, "spawn_tavrin_agent")->at("inputSchema")["properties"]["target"]["description"],
            "Which approved destination runs this child.\n" + c.line)
            << c.name;
    }
}

// One and two are the values where the sentence changes from singular to plural, so the limit is
// tried at both.
TEST(BridgeCatalogTest, SpawnSentenceCountsTheLimitAndListsTheTargets)
{
    auto options = root_with_everything();
    options.max_concurrent = 1;
    options.collaboration_v2 = false;
    EXPECT_NE(spawn_description(options).find("At most 1 child agent may run concurrently."), std::string::npos);
    options.max_concurrent = 2;
    // An empty model is allowed for a destination, and the enum below still identifies it by its
    // id alone.
    options.targets.push_back(catalog_target("beta", "claude", ""));
    EXPECT_NE(spawn_description(options).find("At most 2 child agents may run concurrently."), std::string::npos);
    auto catalog = bridge_tool_catalog(options);
    const auto& schema = entry_named(catalog, "spawn_tavrin_agent")->at("inputSchema");
    // Ids keep the order of `targets`, not a sorted one; the two names here happen to agree with
    // both.
    EXPECT_EQ(schema["properties"]["target"]["enum"], json::array({ "alpha", "beta" }));
    // Only these two arguments are compulsory; whatever else the schema offers has to stay
    // optional.
    EXPECT_EQ(schema["required"], json::array({ "target", "prompt" }));
}

TEST(BridgeCatalogTest, AppendsModelNotesWithinTheDescriptionLimit)
{
    auto options = root_with_everything();
    // Two destinations share a provider and model, so one note must appear once and name both. The
    // third has a different pair, for the case with two notes.
    options.targets = { catalog_target("alpha"), catalog_target("beta"), catalog_target("gamma", "claude", "opus") };
    options.model_guidance = { { "openai", "gpt-x", "Good at tests." } };
    auto description = spawn_description(options);
    EXPECT_NE(description.find("\n\nUser model guidance: consult the note for each model you consider;"), std::string::npos);
    EXPECT_TRUE(description.ends_with("\n- openai / gpt-x (used by `alpha`, `beta`): Good at tests.")) << description;

    // A note longer than the room left is replaced by a notice of it.
    options.model_guidance = { { "openai", "gpt-x", std::string(3700, 'n') } };
    // When no note fits, the guidance heading is left out too: the notice follows a blank line and
    // does not say `more`.
    EXPECT_TRUE(spawn_description(options).ends_with("\n\n(1 user model note(s) omitted to fit the tool description limit.)"));

    // Later notes go first; the first ones stay.
    options.model_guidance = { { "openai", "gpt-x", std::string(1200, 'a') }, { "claude", "opus", std::string(2000, 'b') } };
    // The two notes total 3200 characters, below the limit of 3800, but the description and
    // headings share that space, so only the first still fits.
    description = spawn_description(options);
    EXPECT_NE(description.find(std::string(1200, 'a')), std::string::npos);
    EXPECT_EQ(description.find(std::string(2000, 'b')), std::string::npos);
    // At least one note was written, so the notice says `more` and follows on the next line
    // without a blank one.
    EXPECT_TRUE(description.ends_with("\n(1 more model note(s) omitted to fit the tool description limit.)"));

    // The limit counts UTF-16 units: a character outside the Basic Multilingual Plane counts two.
    auto without_notes = options;
    // Measures the description without notes, so the test follows changes in its wording instead
    // of holding a fixed length.
    without_notes.model_guidance.clear();
    // Counts UTF-16 units from UTF-8 bytes: continuation bytes add nothing, the lead byte of a
    // four-byte character adds two, other bytes add one. The face used below is F0 9F 98 80, which
    // gives 2 + 0 + 0 + 0 = 2.
    auto units = [](std::string_view text) {
        std::size_t count = 0;
        for (unsigned char c : text)
            count += (c & 0xC0) != 0x80 ? ((c & 0xF8) == 0xF0 ? 2 : 1) : 0;
        return count;
    };
    const std::string prefix = "\n- openai / gpt-x (used by `alpha`, `beta`): ";
    // What is left for the note's own text, as its prefix is already taken off. The arithmetic is
    // unsigned, so a base description that left no space would wrap to a huge number.
    std::size_t room = 3800 - units(spawn_description(without_notes)) - 216 - units(prefix);
    auto faces = [](std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i)
            text += "\U0001F600";
        return text;
    };
    // Tries both sides of the limit. With a room of 101, 50 faces take 100 units and fit, while 51
    // take 102 and do not. Counting bytes would reject the first, and counting characters would
    // accept the second.
    options.model_guidance = { { "openai", "gpt-x", faces(room / 2) } };
    EXPECT_TRUE(spawn_description(options).ends_with(prefix + faces(room / 2)));
    options.model_guidance = { { "openai", "gpt-x", faces(room / 2 + 1) } };
    EXPECT_TRUE(spawn_description(options).ends_with("\n\n(1 user model note(s) omitted to fit the tool description limit.)"));

    // A child thread never shows notes, and a catalogue without destinations has nowhere to put them.
    options.targets.clear();
    // The oversized note from the previous step is still set, so the absence of guidance comes
    // from the missing destinations alone.
    for (const auto& entry : bridge_tool_catalog(options))
        EXPECT_EQ(entry.dump().find("User model guidance"), std::string::npos);
}

TEST(BridgeCatalogTest, WritesTheSchemasNumbersAsGiven)
{
    CatalogOptions options;
    options.child_thread = true;
    options.parent_messaging = true;
    options.has_project_folder = true;
    options.permission = "full";
    auto catalog = bridge_tool_catalog(options);
    // Dumped to text because 30.0 and 30 compare equal as JSON values, and only the text shows
    // which was written. Keys come out in alphabetical order, which is why maximum precedes
    // minimum and type.
    auto read = entry_named(catalog, "read_parent_messages")->dump();
    EXPECT_NE(read.find(R"("maximum":30.0,"minimum":0,"type":"number")"), std::string::npos) << read;
    // The `x` delimiter is needed because the pattern itself contains a parenthesis followed by a
    // quote. Backslashes are doubled as JSON text has them. The closing lookahead allows no
    // character after the match, not even the final line feed that `$` lets through in some
    // engines.
    EXPECT_NE(read.find(R"x("pattern":"^[A-Za-z0-9._:-]{1,80}(?![\\s\\S])")x"), std::string::npos) << read;
    const auto& ids = entry_named(catalog, "install_language_tool")->at("inputSchema")["properties"]["id"]["enum"];
    // Stops the test on a wrong size, since front and back may not be called on an empty array.
    ASSERT_EQ(ids.size(), 25u);
    EXPECT_EQ(ids.front(), "typescript");
    EXPECT_EQ(ids.back(), "vue");
    EXPECT_EQ(entry_named(catalog, "language_tools_status")->at("inputSchema")["properties"]["id"]["enum"], ids);

    auto root = bridge_tool_catalog(root_with_everything());
    auto context = entry_named(root, "get_commit_message_context")->at("inputSchema");
    // A tool without arguments still has an empty `properties` object and has no `required` key.
    // Values are compared, so key order in this literal is irrelevant.
    EXPECT_EQ(context, json::parse(R"({"additionalProperties":false,"properties":{},"type":"object"})"));
    EXPECT_EQ(entry_named(root, "propose_agent_settings")->at("inputSchema")["properties"]["targets"]["items"]["required"],
        json::array({ "id", "provider", "model", "label", "reasoningMode" }));
}

TEST(BridgeInstructionsTest, SpeaksOnlyOfListedTools)
{
    // Each constant is a fragment of one possible sentence, long enough to find it while the rest
    // of its wording stays free to change.
    const std::string L1 = "Use language_tool_query for project definitions";
    const std::string L2 = "Prefer Claude's native LSP tool";
    const std::string L3 = "install_language_tool accepts a curated id";
    const std::string L4 = "Missing tools can be installed manually";
    const std::string P1 = "Use propose_agent_settings for requested crew changes";
    const std::string M1 = "You are a sub-agent started by a parent agent";
    const std::string D1 = "spawn_tavrin_agent is the authoritative delegation route";
    const std::string D2 = "Children can send you questions and updates";
    const std::string R1 = "Use set_project_run_command for the project's Run button";
    const std::string T1 = "Use read_project_terminal to inspect output";
    const std::string C1 = "Use set_project_check_command for the full relevant";
    const std::string G1 = "After completing file changes in a local Git repository";
    const std::vector<std::string> all { L1, L2, L3, L4, P1, M1, D1, D2, R1, T1, C1, G1 };

    struct Case {
        const char* name;
        std::function<void(CatalogOptions&)> change;
        std::string provider;
        std::vector<std::string> sentences;
    };
    const Case cases[] = {
        { "claude root with every option", [](auto&) {}, "claude", { L1, L2, L3, P1, D1, D2, R1, T1, C1, G1 } },
        { "another provider", [](auto&) {}, "openai", { L1, L3, P1, D1, D2, R1, T1, C1, G1 } },
        { "provider names compare exactly", [](auto&) {}, "Claude", { L1, L3, P1, D1, D2, R1, T1, C1, G1 } },
        { "ask mode", [](auto& o) { o.permission = "ask"; }, "openai", { L1, L4, P1, D1, D2, R1, T1, C1, G1 } },
        { "no project folder", [](auto& o) { o.has_project_folder = false; }, "claude", { P1, D1, D2, R1, C1 } },
        { "no destinations",
            [](auto& o) {
                o.targets.clear();
                o.has_project_folder = false;
            },
            "claude", { P1, R1, C1 } },
        { "child mailbox",
            [](auto& o) {
                // Any permission but full brings the manual installation sentence here, because
                // the catalogue then lacks the installer. The child also gets the sub-agent
                // sentence in place of those on delegation.
                o.targets.clear();
                o.child_thread = true;
                o.parent_messaging = true;
                o.permission = "read-only";
            },
            "claude", { L1, L2, L4, M1 } },
        { "child without anything",
            [](auto& o) {
                // Empty catalogue, empty text: the checks on the first position and on spaces must
                // also hold for this case.
                o.targets.clear();
                o.child_thread = true;
                o.has_project_folder = false;
            },
            "claude", {} },
    };
    for (const auto& c : cases) {
        auto options = root_with_everything();
        c.change(options);
        auto text = bridge_instructions(bridge_tool_catalog(options), c.provider);
        std::vector<std::pair<std::size_t, std::string>> found;
        for (const auto& sentence : all)
            if (auto at = text.find(sentence); at != std::string::npos)
                found.emplace_back(at, sentence);
        // Pairs sort by offset first, so the fragments end up in the order the text has them, and
        // the comparison below checks order as well as presence.
        std::sort(found.begin(), found.end());
        std::vector<std::string> order;
        for (const auto& [at, sentence] : found)
            order.push_back(sentence);
        EXPECT_EQ(order, c.sentences) << c.name;
        if (!found.empty()) {
            // No text may come before the first known sentence. The guard is needed because an
            // empty result has no front.
            EXPECT_EQ(found.front().first, 0u) << c.name;
        }
        // A sentence that was left out but kept its separator would show up as a double or
        // trailing space.
        EXPECT_EQ(text.find("  "), std::string::npos) << c.name;
        EXPECT_FALSE(text.ends_with(" ")) << c.name;
    }
    // An object where an array of tools is expected is treated as having no tools.
    EXPECT_EQ(bridge_instructions(json::object(), "claude"), "");
}
