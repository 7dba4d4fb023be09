/*
 * Checks how the text a helper prints is turned into a JSON document, a thread title or a list of
 * preferences. Each test is a table of outputs and expected results, and success and failure are
 * both reduced to a string so that one comparison covers them. The tables hold the accepted shapes
 * next to near misses, which fixes where leniency about wrapping ends and strictness about content
 * begins. The cases share no state, so rows can be added or moved freely.
 */
#include <string>

#include <gtest/gtest.h>

#include "run_discovery/helper_answers.hpp"

using namespace tavrin_vazi_lib::run_discovery;

namespace {

const std::string malformed = "The provider returned a malformed run command proposal.";

// The prefix keeps a failure from being mistaken for a document. A found document is dumped in
// compact form, which is why the expected texts contain no spaces.
std::string document_or_error(std::string_view output)
{
    auto document = parse_json_document(output);
    return document ? document->dump() : "error: " + document.error();
}

}

TEST(HelperAnswers, one_document_is_found_in_every_shape_a_helper_prints)
{
    // In a stream the error item is skipped and the first agent message is parsed as JSON itself;
    // if that fails, a later valid message does not rescue the output. A fence may be tagged json
    // in lower case or not at all. Prose around one object is tolerated, but two objects are
    // refused as ambiguous. A repeated key is refused even inside a nested object, where a lenient
    // parser would silently keep one of the values.
    const std::pair<std::string, std::string> cases[] = {
        { "  {\"a\":1}\n", R"({"a":1})" },
        { "[1,2]", "[1,2]" },
        // A Codex stream: the first completed agent message decides.
        { "{\"type\":\"thread.started\"}\n{\"type\":\"item.completed\",\"item\":{\"type\":\"error\",\"text\":\"x\"}}\r\n"
          "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"{\\\"title\\\":\\\"Fix it\\\"}\"}}\n"
          "{\"type\":\"turn.completed\"}",
            R"({"title":"Fix it"})" },
        { "noise\n{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"not json\"}}\n"
          "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"{}\"}}",
            "error: " + malformed },
        { "```json\n{\"a\":1}\n```", R"({"a":1})" },
        { "```\n{\"a\":1}\n```", R"({"a":1})" },
        { "```JSON\n{\"a\":1}\n```", "error: " + malformed },
        { "```json\nnot json {\"a\":1}\n```", "error: " + malformed },
        { "Here it is: {\"a\": {\"b\": 2}} as asked.", R"({"a":{"b":2}})" },
        { "one {\"a\":1} and another {\"b\":2}", "error: " + malformed },
        { "} backwards {", "error: " + malformed },
        { "no json at all", "error: " + malformed },
        { "{\"a\":1,\"a\":2}", "error: " + malformed },
        { "prose {\"o\":{\"k\":1,\"k\":2}} prose", "error: " + malformed },
    };
    for (const auto& [output, expected] : cases)
        EXPECT_EQ(document_or_error(output), expected) << output;
}

TEST(HelperAnswers, a_title_is_collapsed_and_bounded)
{
    // Runs of white space, line feeds included, become one space and the ends are trimmed, but
    // another control character such as U+007F is refused. Two characters are too few, 80 are
    // accepted and 81 are not. In a result envelope structured_output wins over the result text,
    // and is_error gives its own sentence.
    const std::pair<std::string, std::string> cases[] = {
        { R"({"title":"  Fix the\n\n  cache   loop "})", "Fix the cache loop" },
        { R"({"type":"result","is_error":false,"structured_output":{"title":"From the schema"},"result":"{\"title\":\"ignored\"}"})", "From the schema" },
        { R"({"type":"result","result":"```json\n{\"title\":\"Fenced title\"}\n```"})", "Fenced title" },
        { R"({"type":"result","is_error":true,"result":"overloaded"})", "error: The provider could not generate a title." },
        { R"({"title":"ab"})", "error: The provider returned an invalid thread title." },
        { R"({"title":")" + std::string(81, 'x') + R"("})", "error: The provider returned an invalid thread title." },
        { R"({"title":")" + std::string(80, 'x') + R"("})", std::string(80, 'x') },
        { R"({"title":"bad\u007ftitle"})", "error: The provider returned an invalid thread title." },
        { R"({"title":7})", "error: The provider returned an invalid thread title." },
        { "garbage", "error: " + malformed },
    };
    for (const auto& [output, expected] : cases) {
        auto title = parse_thread_title(output);
        EXPECT_EQ(title ? *title : "error: " + title.error(), expected) << output;
    }
}

TEST(HelperAnswers, preferences_are_read_strictly_and_bounded)
{
    // The extra text goes in just before the closing brace, so it has to begin with a comma to
    // form a further key.
    auto entry = [](std::string extra = "") {
        return R"({"instruction":"Use tabs","evidenceIds":["m1"])" + extra + "}";
    };
    // A comma precedes every entry but the first, so a count of 0 gives a valid empty list.
    auto list = [&](int count, std::string one) {
        std::string text = R"({"preferences":[)";
        for (int i = 0; i < count; ++i)
            text += (i ? "," : "") + one;
        return text + "]}";
    };
    const std::string invalid = "The provider returned invalid preferences.";
    // An empty list is fine and 24 entries are the most allowed. Unknown or repeated keys, blank
    // texts and an empty evidence list are refused, while a null replaces is accepted. A tab is
    // refused in an instruction but allowed in an evidence id. The nested array form is accepted
    // too, with the inner array taken as the preferences. Output without any JSON gives the
    // preferences sentence, not the malformed proposal one.
    const std::pair<std::string, std::string> cases[] = {
        { list(1, entry()), "1" },
        { list(0, entry()), "0" },
        { list(24, entry()), "24" },
        { list(25, entry()), invalid },
        { list(1, entry(R"(,"replaces":null)")), "1" },
        { list(1, entry(R"(,"replaces":["Use spaces"])")), "1" },
        { list(1, entry(R"(,"replaces":[" "])")), invalid },
        { list(1, entry(R"(,"why":"x")")), invalid },
        { list(1, R"({"instruction":"Use tabs","evidenceIds":[]})"), invalid },
        { list(1, R"({"instruction":"  ","evidenceIds":["m1"]})"), invalid },
        { list(1, R"({"instruction":"a\tb","evidenceIds":["m1"]})"), invalid },
        { list(1, R"({"instruction":"ok","evidenceIds":["m\t1"]})"), "1" },
        { "[[" + entry() + "]]", "1" },
        { R"({"preferences":[],"more":1})", invalid },
        { R"({"preferences":[],"preferences":[]})", invalid },
        { R"({"type":"result","is_error":true})", "The provider could not analyze preferences." },
        { "nothing", invalid },
    };
    for (const auto& [output, expected] : cases) {
        auto result = parse_preferences(output);
        // Success is compared by the number of preferences, written as text so that it fits the
        // same column as the error sentences.
        EXPECT_EQ(result ? std::to_string(result->preferences.size()) : result.error(), expected) << output;
    }
    // Blank texts are refused in the table above, yet a text with content keeps its outer spaces
    // exactly as they came.
    auto kept = parse_preferences(list(1, entry(R"(,"replaces":["  Use spaces "])")));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->preferences[0].replaces, std::vector<std::string> { "  Use spaces " }) << "nothing is trimmed";
}
