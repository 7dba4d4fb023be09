// The pieces of a Cursor session set-up that need no agent: the prompt's content blocks and
// the choice of the model and effort options from a session answer.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtimes/cursor/cursor_prompt_content.hpp"
#include "runtimes/cursor/cursor_session.hpp"
#include "support/async_support.hpp"
#include "support/test_support.hpp"

namespace tavrin_vazi_lib::cursor {
namespace cursor_session_test {

using json = nlohmann::json;
using tavrin_test::run_task;

// The block builder only hands back a task, so run_task drives it to its end here. Tests can then
// check either the finished blocks or the error text as a plain value.
std::expected<std::vector<json>, std::string> content(std::string message, std::optional<std::string> system_prompt, std::vector<CursorAttachment> attachments)
{
    auto building = cursor_prompt_content(std::move(message), std::move(system_prompt), std::move(attachments));
    return run_task(std::move(building));
}

TEST(CursorPromptContent, the_system_prompt_is_wrapped_before_the_message_word_for_word)
{
    // Repeated in full instead of taken from the implementation, so a changed word there fails
    // here. Both texts must be changed together.
    const std::string preamble
        = "Tavrin Zedi current app system-prompt configuration for this turn. This latest snapshot supersedes earlier app "
          "system-prompt snapshots, resolved system-skill envelopes, and unresolved @skill selections from earlier app system "
          "prompts. Do not treat removed system-selected skills as current requirements. User-message skills and ordinary "
          "conversation instructions remain valid independently. Native permissions, delegation policy, and other non-app-system "
          "instructions remain in force.";
    // The prompt is trimmed before it is wrapped: "  Be brief.\n" loses its two leading blanks and
    // its newline. The user's message comes after the closing tag, parted from it by one empty
    // line.
    EXPECT_EQ(cursor_prompt_text("Fix the bug", std::string("  Be brief.\n")),
        "<brenvolt_instructions>\n" + preamble + "\n\nBe brief.\n</brenvolt_instructions>\n\nFix the bug");
    // A blank prompt is not the same as no prompt. It is still wrapped, and a sentence takes its
    // place saying that none is in effect, so that earlier snapshots are superseded as well.
    EXPECT_EQ(cursor_prompt_text("Fix the bug", std::string(" \n\t ")),
        "<brenvolt_instructions>\n" + preamble
            + "\n\nCurrent effective app system prompt: none. There is no additional app system prompt or system-selected skill for "
              "this turn.\n</brenvolt_instructions>\n\nFix the bug");
    // Steering sends no system prompt: the message is the whole text.
    EXPECT_EQ(cursor_prompt_text("  more please ", std::nullopt), "  more please ");
}

TEST(CursorPromptContent, attachments_follow_the_text_as_links_or_embedded_images)
{
    tavrin_test::TempDir folder;
    auto image = folder.path() / "shot one.PNG";
    // Eight bytes are enough for this test, as the content is passed on encoded and not decoded as
    // a picture. The length is given so that the file holds exactly these bytes.
    tavrin_test::write_file(image, std::string("\x89PNG\r\n\x1a\n", 8));
    // The same image is attached twice, once as "image" and once as "Image", to show that the type
    // and not the file name decides between embedding and linking. The notes file is never created
    // here, yet it still gets its link.
    auto blocks = content("Look", std::nullopt,
        { { "/home/me/notes #1.txt", "file" }, { image.string(), "image" }, { image.string(), "Image" }, { "/", "file" } });
    ASSERT_TRUE(blocks) << blocks.error();
    // One text block and four attachments, in the order in which they were given.
    ASSERT_EQ(blocks->size(), 5u);
    EXPECT_EQ((*blocks)[0], (json { { "type", "text" }, { "text", "Look" } }));
    // The path as it stands: no percent-encoding, blanks and "#" included.
    EXPECT_EQ((*blocks)[1], (json { { "type", "resource_link" }, { "name", "notes #1.txt" }, { "uri", "file:///home/me/notes #1.txt" } }));
    // The upper-case suffix .PNG still gives image/png. The data is Base64: 8 bytes fill two
    // groups of three and leave two over, hence 12 characters with one "=" at the end.
    EXPECT_EQ((*blocks)[2], (json { { "type", "image" }, { "mimeType", "image/png" }, { "data", "iVBORw0KGgo=" }, { "uri", "file://" + image.string() } }));
    // Only "image" exactly is read.
    EXPECT_EQ((*blocks)[3], (json { { "type", "resource_link" }, { "name", "shot one.PNG" }, { "uri", "file://" + image.string() } }));
    // The path "/" has no last part to use as a name, so the link falls back to "attachment".
    EXPECT_EQ((*blocks)[4], (json { { "type", "resource_link" }, { "name", "attachment" }, { "uri", "file:///" } }));
}

TEST(CursorPromptContent, an_image_that_cannot_be_sent_fails_the_whole_content)
{
    tavrin_test::TempDir folder;
    struct Case {
        const char* name;
        std::string answer;
    };
    // All four files get the same content, so the different answers come from the names alone.
    // HEIC and HEIF have a sentence of their own, matched in any case, while an unknown suffix and
    // a missing one share the general refusal.
    std::vector<Case> cases {
        { "photo.heic", "HEIC/HEIF images are not supported. Convert this image to PNG, JPEG, GIF, or WebP before attaching it." },
        { "photo.HeIf", "HEIC/HEIF images are not supported. Convert this image to PNG, JPEG, GIF, or WebP before attaching it." },
        { "photo.bmp", "The attachment is not a supported image. Use PNG, JPEG, GIF, or WebP." },
        { "photo", "The attachment is not a supported image. Use PNG, JPEG, GIF, or WebP." },
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto path = folder.path() / test.name;
        tavrin_test::write_file(path, "bytes");
        // A file that could be linked comes first, which shows that one bad image discards the
        // blocks already possible instead of being left out of the list.
        auto blocks = content("Look", std::nullopt, { { "/tmp/a.txt", "file" }, { path.string(), "image" } });
        ASSERT_FALSE(blocks);
        EXPECT_EQ(blocks.error(), test.answer);
    }
    // The .png name is an accepted one, so this case gets past the check of the format and fails
    // on reading the file.
    auto missing = content("Look", std::nullopt, { { (folder.path() / "gone.png").string(), "image" } });
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Could not read ")) << missing.error();
}

TEST(CursorSessionChoices, the_model_and_effort_options_are_found_as_the_session_answer_offers_them)
{
    // Puts the options into the shape of a session answer, the form both lookups take.
    auto answer = [](json options) { return json { { "sessionId", "s" }, { "configOptions", std::move(options) } }; };
    json model_option { { "id", "model" }, { "name", "Model" }, { "category", "model" }, { "options", json::array() } };
    // The item values "lo" and "hi" differ from their names "Low" and "High", so a test can tell
    // whether an effort was matched by name or by value.
    json reasoning { { "id", "effort-option" }, { "name", "Reasoning" }, { "category", "thought_level" },
        { "options", json::array({ { { "value", "lo" }, { "name", "Low" } }, { { "value", "hi" }, { "name", "High" } } }) } };

    // Entries that are not objects, such as the bare "text", are passed over, and the model option
    // need not come first.
    EXPECT_EQ(model_config_id(answer(json::array({ "text", reasoning, model_option }))), "model");
    EXPECT_EQ(model_config_id(answer(json::array({ reasoning }))), std::nullopt);
    EXPECT_EQ(model_config_id(json { { "sessionId", "s" } }), std::nullopt);
    // The first option of category "model" settles the search. Its id is a number and gives no
    // answer, and the valid option after it is not tried.
    EXPECT_EQ(model_config_id(answer(json::array({ { { "id", 5 }, { "category", "model" } }, model_option }))), std::nullopt);

    // An empty choice means that the session offers no effort option at all. An option without a
    // matching item still gives a choice.
    struct Case {
        const char* name;
        json options;
        std::string effort;
        std::optional<CursorConfigChoice> choice;
    };
    // "high" finds the item named "High" and yields its value "hi", and "LO" finds the value "lo".
    // An effort that matches no item, "ultra" or even the empty text, goes through unchanged. An
    // option without a category can be recognised by its id or its name, and a missing id comes
    // back as an empty text.
    std::vector<Case> cases {
        { "matched by name", json::array({ model_option, reasoning }), "high", CursorConfigChoice { "effort-option", "hi" } },
        { "matched by value, any case", json::array({ reasoning }), "LO", CursorConfigChoice { "effort-option", "lo" } },
        { "no matching item", json::array({ reasoning }), "ultra", CursorConfigChoice { "effort-option", "ultra" } },
        { "empty effort", json::array({ reasoning }), "", CursorConfigChoice { "effort-option", "" } },
        { "label from the id", json::array({ { { "id", "thinking_budget" }, { "name", "Budget" } } }), "high", CursorConfigChoice { "thinking_budget", "high" } },
        { "id missing", json::array({ { { "name", "Effort" } } }), "high", CursorConfigChoice { "", "high" } },
        { "no effort option", json::array({ model_option }), "high", std::nullopt },
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(config_option_id(answer(test.options), test.effort), test.choice);
    }
}

TEST(CursorSessionChoices, auto_or_blank_models_are_left_to_the_agent)
{
    // Case does not matter for the word itself, and a text of blanks counts as no model. The word
    // is compared untrimmed, however, so " auto " below is taken for a model's name.
    EXPECT_TRUE(cursor_model_is_automatic("auto"));
    EXPECT_TRUE(cursor_model_is_automatic("Auto"));
    EXPECT_TRUE(cursor_model_is_automatic("AUTO"));
    EXPECT_TRUE(cursor_model_is_automatic("   "));
    EXPECT_TRUE(cursor_model_is_automatic(""));
    EXPECT_FALSE(cursor_model_is_automatic(" auto "));
    EXPECT_FALSE(cursor_model_is_automatic("gpt-5"));
}

TEST(CursorSessionChoices, the_bridge_is_the_only_mcp_server)
{
    // Without a bridge the result is an empty array and not null. With one, the arguments keep
    // their order and "env" is present although it is empty.
    EXPECT_EQ(acp_mcp_servers(std::nullopt), json::array());
    EXPECT_EQ(acp_mcp_servers(ChildAgentBridge { "tavrin_agents", "/app", { "--brenvolt-agent-bridge", "/s/session.json" } }),
        json::parse(R"([{"name":"tavrin_agents","command":"/app","args":["--brenvolt-agent-bridge","/s/session.json"],"env":[]}])"));
}

}
}
