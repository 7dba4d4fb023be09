#pragma once

namespace tavrin_vazi_lib::spelling {

/// The web view's spell-checking defaults, registered before the first web view exists.
struct SpellingDefaults {
    bool continuous_spell_checking = true;
    bool automatic_spelling_correction = false;
    bool grammar_checking = false;
};

/// Registers the defaults for this process (the desktop start does this once).
void register_spelling_defaults();

/// The registered defaults; the shell applies them to every web view it creates.
SpellingDefaults spelling_defaults();

}
