/*
 * Checks which dictionary languages spelling starts with and which checks are switched on.
 * spelling_languages picks from a plain list of tags, while spelling_defaults works from a checker
 * that reports the user's language and the available tags.
 */
#include "desktop/spelling/spelling_defaults.hpp"

#include <gtest/gtest.h>

#include "platform/spell_checker.hpp"

namespace tavrin_vazi_lib::spelling {
namespace {

using Tags = std::vector<std::string>;

TEST(SpellingLanguages, the_users_language_then_american_english_then_the_engines_choice)
{
    struct Case {
        std::string current;
        Tags available;
        Tags expected;
    };
    // An empty result means that neither the user's language nor en_US is available, as for fr_FR
    // with de_DE alone.
    const Case cases[] = {
        { "en_US", { "de_DE", "en_US" }, { "en_US" } },
        { "de_DE", { "en_US", "de_DE" }, { "de_DE" } },
        // Tags compare without regard to case or separator; the service's own spelling is kept.
        { "de-de", { "en_US", "de_DE" }, { "de_DE" } },
        { "fr_FR", { "de_DE", "en_US" }, { "en_US" } },
        { "fr_FR", { "de_DE" }, {} },
        { "en_US", {}, {} },
    };
    for (const auto& c : cases)
        EXPECT_EQ(spelling_languages(c.current, c.available), c.expected) << c.current;
}

// en_GB is the user's language while en_US is also offered, so the two preferences can be told
// apart.
class FixedChecker : public platform::SpellChecker {
public:
    std::string current_language() override { return "en_GB"; }
    std::vector<std::string> available_languages() override { return { "en_GB", "en_US" }; }
    std::expected<bool, std::string> is_misspelled(std::string_view, std::string_view) override { return false; }
    std::expected<std::vector<std::string>, std::string> guesses(std::string_view, std::string_view) override
    {
        return std::vector<std::string> {};
    }
};

TEST(SpellingDefaults, registered_defaults_check_as_the_user_types_in_the_users_dictionary)
{
    register_spelling_defaults();
    FixedChecker checker;
    auto defaults = spelling_defaults(checker);
    EXPECT_TRUE(defaults.continuous_spell_checking);
    EXPECT_FALSE(defaults.automatic_spelling_correction);
    EXPECT_FALSE(defaults.grammar_checking);
    // en_US is not added as a second language once the user's own is found.
    EXPECT_EQ(defaults.languages, Tags { "en_GB" });
}

}
}
