#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin_vazi_lib::platform {
class SpellChecker;
}

namespace tavrin_vazi_lib::spelling {

/// The web view's spell-checking defaults, registered before the first web view exists.
struct SpellingDefaults {
    bool continuous_spell_checking = true;
    bool automatic_spelling_correction = false;
    bool grammar_checking = false;
    /// The dictionaries continuous checking marks words against (tags such as "en_US");
    /// empty leaves the choice to the web engine.
    std::vector<std::string> languages {};
};

/// Registers the defaults for this process (the desktop start does this once).
void register_spelling_defaults();

/// The registered defaults, with the dictionaries of the system's spelling service; the
/// shell applies them to every web context it creates.
SpellingDefaults spelling_defaults();
SpellingDefaults spelling_defaults(platform::SpellChecker& checker);

/// The dictionary to check against: the user's language when the service has a dictionary
/// for it, otherwise American English (the language of the interface) when it has that
/// one; nothing when it has neither.
std::vector<std::string> spelling_languages(std::string_view current, const std::vector<std::string>& available);

}
