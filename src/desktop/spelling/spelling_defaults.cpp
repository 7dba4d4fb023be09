/*
 * Builds the spell-checking settings for web views from a process-wide flag and the spelling
 * service's dictionaries. Until the flag is set, checking is off and the service is not asked;
 * afterwards the one matching dictionary, if found, goes into the settings.
 */
#include "desktop/spelling/spelling_defaults.hpp"

#include <atomic>

#include "base/ascii.hpp"
#include "platform/spell_checker.hpp"

namespace tavrin_vazi_lib::spelling {

namespace {

std::atomic<bool> g_registered { false };

/// Tags compare without regard to case or to "_" against "-" ("en_US" is "en-us").
bool same_tag(std::string_view a, std::string_view b)
{
    auto fold = [](char c) { return c == '_' ? '-' : ascii::lower(c); };
    // A bare "en" does not match "en_US", because the sizes 2 and 5 differ.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i]))
            return false;
    }
    return true;
}

}

void register_spelling_defaults()
{
    g_registered.store(true, std::memory_order_release);
}

std::vector<std::string> spelling_languages(std::string_view current, const std::vector<std::string>& available)
{
    // The user's language is tried against the whole list before American English. With current
    // "de_DE" and available "en_GB" and "en_US", the first pass finds nothing and the second
    // returns "en_US".
    for (std::string_view wanted : { current, std::string_view("en_US") }) {
        for (const auto& tag : available) {
            if (same_tag(tag, wanted))
                return { tag };
        }
    }
    return {};
}

SpellingDefaults spelling_defaults(platform::SpellChecker& checker)
{
    // Before registration nothing is switched on, which is also WebKit's own default.
    if (!g_registered.load(std::memory_order_acquire))
        return SpellingDefaults { .continuous_spell_checking = false };
    return SpellingDefaults { .languages = spelling_languages(checker.current_language(), checker.available_languages()) };
}

SpellingDefaults spelling_defaults()
{
    return spelling_defaults(*platform::system_spell_checker());
}

}
