#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run_discovery/user_text_inputs.hpp"

using namespace tavrin_vazi_lib::run_discovery;

namespace {

std::string repeat(std::string_view piece, std::size_t times)
{
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

nlohmann::json message(std::string id, std::string role, std::string text)
{
    return { { "id", std::move(id) }, { "role", std::move(role) }, { "text", std::move(text) } };
}

std::string input_text(const nlohmann::json& messages, std::string previous = "")
{
    return nlohmann::json { { "previousMarkdown", previous }, { "messages", messages } }.dump();
}

std::string outcome(std::string_view text)
{
    auto input = preference_input(text);
    return input ? "ok" : input.error();
}

}

TEST(TitleInputs, the_prompt_quotes_the_first_2000_characters_as_a_json_string)
{
    auto request = "Fix \"this\"\nnow \\ " + repeat("\u00e9", 2500);
    auto prompt = title_prompt(request);
    auto line_break = prompt.find("untrusted data:\n");
    ASSERT_NE(line_break, std::string::npos);
    auto quoted = prompt.substr(line_break + std::string("untrusted data:\n").size());
    EXPECT_TRUE(quoted.starts_with(R"("Fix \"this\"\nnow \\ )")) << quoted.substr(0, 40);
    auto decoded = nlohmann::json::parse(quoted).get<std::string>();
    EXPECT_TRUE(decoded == "Fix \"this\"\nnow \\ " + repeat("\u00e9", 2000 - 17)) << "the first 2000 characters, whole";
    EXPECT_TRUE(prompt.starts_with("Write a concise, useful thread title describing the user's goal."));
}

TEST(TitleInputs, only_an_all_cyrillic_title_for_a_latin_request_is_refused)
{
    const std::string english = "Please refactor the caching layer of the service";
    const std::string russian_title = "Рефакторинг кэша";
    struct Case {
        std::string request, title;
        bool matches;
    };
    const Case cases[] = {
        { english, russian_title, false },
        { english, russian_title + " cache", true },
        { english, "Refactor the cache", true },
        { english, "2024 - 42", true },
        { "Fix it now please abcde", russian_title, true }, // 19 Latin letters
        { english + " и", russian_title, true },
        { english + repeat("日", 10), russian_title, true }, // Latin under 90 %
    };
    for (const auto& c : cases)
        EXPECT_EQ(title_script_matches_request(c.request, c.title), c.matches) << c.request << " / " << c.title;
}

TEST(PreferenceInputs, are_bounded_and_checked_message_by_message)
{
    auto user = message("m1", "user", "Use tabs");
    nlohmann::json forty = nlohmann::json::array();
    for (int i = 0; i < 40; ++i)
        forty.push_back(message("m" + std::to_string(i), "user", "x"));
    auto forty_one = forty;
    forty_one.push_back(message("m40", "user", "x"));

    const std::pair<std::string, std::string> cases[] = {
        { input_text(nlohmann::json::array({ user })), "ok" },
        { nlohmann::json::array({ "", nlohmann::json::array({ user }) }).dump(), "ok" },
        { input_text(forty), "ok" },
        { input_text(forty_one), "Invalid preference analysis input." },
        { input_text(nlohmann::json::array({ message("m1", "user", repeat("a", 4000)) })), "ok" },
        { input_text(nlohmann::json::array({ message("m1", "user", repeat("a", 4001)) })), "Invalid preference analysis message." },
        { input_text(nlohmann::json::array({ user, message("m1", "assistant", "again") })), "Invalid preference analysis message." },
        { input_text(nlohmann::json::array({ message("m1", "User", "x") })), "Invalid preference analysis message." },
        { input_text(nlohmann::json::array({ message("m1", "system", "x") })), "Invalid preference analysis message." },
        { input_text(nlohmann::json::array({ message("", "user", "x") })), "Invalid preference analysis message." },
        { input_text(nlohmann::json::array({ message("m\x01", "user", "x") })), "Invalid preference analysis message." },
        { input_text(nlohmann::json::array({ message("m1", "user", "  \n") })), "Invalid preference analysis message." },
        { input_text(nlohmann::json::array({ message("a1", "assistant", "x") })), "Preference analysis requires verified user messages." },
        { input_text(nlohmann::json::array()), "Preference analysis requires verified user messages." },
        { input_text(nlohmann::json::array({ user }), repeat("p", 8001)), "Invalid preference analysis input." },
        { R"({"previousMarkdown":"","messages":[],"extra":1})", "Invalid preference analysis input." },
        { R"({"previousMarkdown":"","previousMarkdown":"","messages":[]})", "Invalid preference analysis input." },
        { R"({"previousMarkdown":"","messages":[{"id":"m1","role":"user","text":"x","why":1}]})", "Invalid preference analysis input." },
        { "not json", "Invalid preference analysis input." },
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(outcome(text), expected) << text.substr(0, 120);

    // The byte limit counts the text as sent, white space included.
    auto base = input_text(nlohmann::json::array({ user }));
    auto padded = base + std::string(320'000 - base.size(), ' ');
    EXPECT_EQ(outcome(padded), "ok");
    EXPECT_EQ(outcome(padded + " "), "Preference analysis input is too large.");
}

TEST(PreferenceInputs, learned_preferences_rest_on_user_messages_and_replace_only_known_ones)
{
    auto input = preference_input(input_text(nlohmann::json::array({ message("u1", "user", "Use tabs"), message("a1", "assistant", "Ok") }),
        "# Preferences\n- Prefer   short\tanswers\r\n* Use Spaces\n+ plus line\n1. numbered\n-dash without space\n"));
    ASSERT_TRUE(input);
    auto result = [](std::vector<std::string> evidence, std::optional<std::vector<std::string>> replaces) {
        return PreferenceResult { { LearnedPreference { "Use tabs", std::move(evidence), std::move(replaces) } } };
    };
    auto check = [&](const PreferenceResult& proposed) {
        auto valid = validate_preference_evidence(proposed, *input);
        return valid ? std::string("ok") : valid.error();
    };
    EXPECT_EQ(check(result({ "u1" }, std::nullopt)), "ok");
    EXPECT_EQ(check(result({ "u1", "a1" }, std::nullopt)), "The provider returned preferences without verified user evidence.");
    EXPECT_EQ(check(result({ "u1" }, std::vector<std::string> { "prefer SHORT answers", "use spaces" })), "ok");
    for (std::string unknown : { "plus line", "numbered", "dash without space", "1. numbered" })
        EXPECT_EQ(check(result({ "u1" }, std::vector<std::string> { unknown })), "The provider proposed replacing an unknown preference.") << unknown;
}
