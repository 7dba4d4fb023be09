/*
 * Checks spelling lookups, from the validation of word and language through the choice of a
 * dictionary to the suggestions returned. Most lookups pass a fake checker to the coroutine and
 * wait for its answer; the last test uses the real system checker through the command. One lookup
 * at a time is allowed, even across checkers, so a test that starts one must let it finish or
 * later lookups could be refused.
 */
#include "desktop/spelling/spelling_suggestions.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async_runtime.hpp"
#include "platform/spell_checker.hpp"
#include "support/services_support.hpp"

namespace tavrin_vazi_lib::spelling {
namespace {

using nlohmann::json;

// A spelling service with fixed dictionaries; with a gate it holds every lookup until
// the test opens it.
class FakeChecker : public platform::SpellChecker {
public:
    std::vector<std::string> languages { "en_US", "de_DE" };
    std::vector<std::string> guess_list;
    // Stays empty until is_misspelled gets past the gate, so an empty value shows that no word was
    // checked.
    std::string last_language;
    // A default shared_future is not valid, which means no gate.
    std::shared_future<void> gate;
    // A promise can be set once, so a checker with a gate is good for a single is_misspelled call;
    // a second would throw.
    std::promise<void> entered;

    std::string current_language() override { return "en_US"; }
    std::vector<std::string> available_languages() override { return languages; }
    std::expected<bool, std::string> is_misspelled(std::string_view word, std::string_view language) override
    {
        if (gate.valid()) {
            entered.set_value();
            gate.wait();
        }
        last_language = language;
        return word != "right";
    }
    std::expected<std::vector<std::string>, std::string> guesses(std::string_view, std::string_view) override
    {
        return guess_list;
    }
};

// Runs the coroutine on the shared runtime and blocks the calling thread until it ends. get also
// rethrows an exception from it.
std::expected<SpellingSuggestions, std::string> lookup(std::shared_ptr<platform::SpellChecker> checker, std::string word,
    std::optional<std::string> language = std::nullopt)
{
    return boost::asio::co_spawn(AsyncRuntime::shared().executor(),
        spelling_suggestions(std::move(checker), std::move(word), std::move(language)), boost::asio::use_future)
        .get();
}

TEST(SpellingValidation, words_and_languages)
{
    EXPECT_TRUE(is_valid_word("hello"));
    EXPECT_TRUE(is_valid_word(std::string(512, 'a')));
    EXPECT_TRUE(is_valid_word("na\u00efve"));
    EXPECT_TRUE(is_valid_word("don't"));
    // Besides plain blanks, Unicode spaces, a line separator, control characters, a zero byte and
    // a broken UTF-8 byte are refused. The length 5 keeps the zero byte and the x after it.
    for (std::string word : { std::string(), std::string(513, 'a'), std::string("two words"), std::string("tab\there"),
             std::string("no\u00a0break"), std::string("ideo\u3000space"), std::string("line\u2028sep"),
             std::string("c1\u0085"), std::string("del\x7f"), std::string("nul\0x", 5), std::string("bad\xff") })
        EXPECT_FALSE(is_valid_word(word)) << word;

    EXPECT_TRUE(is_valid_language("en-US"));
    EXPECT_TRUE(is_valid_language(std::string(64, 'a')));
    // en_US is refused here although the dictionaries use that form: callers must write a hyphen.
    for (std::string language : { std::string("en_US"), std::string(65, 'a'), std::string("en US"), std::string("fr\u00e9") })
        EXPECT_FALSE(is_valid_language(language)) << language;
}

TEST(SpellingSuggestions, command_refusals_come_before_the_service)
{
    auto checker = std::make_shared<FakeChecker>();
    EXPECT_EQ(lookup(checker, "").error(), "Invalid spelling word");
    EXPECT_EQ(lookup(checker, "two words").error(), "Invalid spelling word");
    EXPECT_EQ(lookup(checker, "word", "en_US").error(), "Invalid spelling language");
    EXPECT_EQ(lookup(checker, "word", std::string(65, 'e')).error(), "Invalid spelling language");
    // A well-formed tag with no matching dictionary is refused before the word is checked.
    EXPECT_EQ(lookup(checker, "word", "fr-FR").error(), "No dictionary for this language");
    EXPECT_EQ(checker->last_language, "");
}

TEST(SpellingSuggestions, languages_match_with_either_separator_in_any_case)
{
    auto checker = std::make_shared<FakeChecker>();
    checker->guess_list = { "a", "b", "c", "d", "e", "f", "g", "h", "i", "j" };
    auto answer = lookup(checker, "wrogn", "DE-de");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(checker->last_language, "de_DE");
    EXPECT_TRUE(answer->misspelled);
    // Ten guesses are offered and the first six come back in their order.
    EXPECT_EQ(answer->suggestions, (std::vector<std::string> { "a", "b", "c", "d", "e", "f" }));

    // An empty language counts as none given, so the lookup falls back to en_US. The ten guesses
    // are still set, but a correct word gets none.
    auto fallback = lookup(checker, "right", "");
    EXPECT_EQ(checker->last_language, "en_US");
    EXPECT_EQ(to_json(fallback.value()), (json { { "misspelled", false }, { "suggestions", json::array() } }));
}

TEST(SpellingSuggestions, a_second_lookup_during_one_is_refused_not_queued)
{
    auto checker = std::make_shared<FakeChecker>();
    std::promise<void> open;
    checker->gate = open.get_future().share();
    auto entered = checker->entered.get_future();
    auto first = boost::asio::co_spawn(AsyncRuntime::shared().executor(),
        spelling_suggestions(checker, "wrogn", std::nullopt), boost::asio::use_future);
    // The first lookup is now inside is_misspelled and held there, so the refusal below does not
    // depend on timing.
    entered.wait();

    auto other = std::make_shared<FakeChecker>();
    // If this lookup were queued, the call would never return, since the gate opens only after it.
    EXPECT_EQ(lookup(other, "word").error(), "Spelling lookup already in progress");
    open.set_value();
    EXPECT_TRUE(first.get());
    // The permit came back with the answer.
    EXPECT_TRUE(lookup(other, "word"));
}

TEST(SpellingSuggestions, enchant_finds_and_corrects_an_english_misspelling)
{
    auto checker = platform::system_spell_checker();
    auto languages = checker->available_languages();
    ASSERT_NE(std::find(languages.begin(), languages.end(), "en_US"), languages.end())
        << "the hunspell-en-us dictionary is missing";

    // en-us must match the dictionary en_US in spite of case and separator.
    auto wrong = tavrin_test::run_command("spelling_suggestions", { { "word", "speling" }, { "language", "en-us" } });
    ASSERT_TRUE(wrong) << wrong.error();
    json answer = std::get<json>(*wrong);
    EXPECT_TRUE(answer["misspelled"].get<bool>());
    auto suggestions = answer["suggestions"].get<std::vector<std::string>>();
    EXPECT_LE(suggestions.size(), 6u);
    EXPECT_NE(std::find(suggestions.begin(), suggestions.end(), "spelling"), suggestions.end()) << answer.dump();

    auto right = tavrin_test::run_command("spelling_suggestions", { { "word", "language" }, { "language", "en_US" } });
    EXPECT_EQ(right.error(), "Invalid spelling language");
    right = tavrin_test::run_command("spelling_suggestions", { { "word", "language" }, { "language", "EN-US" } });
    EXPECT_EQ(std::get<json>(right.value()), (json { { "misspelled", false }, { "suggestions", json::array() } }));
    EXPECT_EQ(tavrin_test::run_command("spelling_suggestions", { { "word", "word" }, { "language", "xx-YY" } }).error(),
        "No dictionary for this language");
}

}
}
