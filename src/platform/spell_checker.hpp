#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_vazi_lib::platform {

/// The system's spelling service, as the spelling suggestions need it. Calls may come
/// from any thread, one at a time.
class SpellChecker {
public:
    virtual ~SpellChecker() = default;

    /// The language used when a request names none (a tag such as "en_US").
    virtual std::string current_language() = 0;

    /// The language tags the service has dictionaries for.
    virtual std::vector<std::string> available_languages() = 0;

    /// Whether the service finds a misspelling in the word, in one of the available
    /// languages; the text of a service failure otherwise.
    virtual std::expected<bool, std::string> is_misspelled(std::string_view word, std::string_view language) = 0;

    /// The service's guesses for the whole word, best first.
    virtual std::expected<std::vector<std::string>, std::string> guesses(std::string_view word,
        std::string_view language) = 0;
};

/// The process-wide spelling service (Enchant with the installed dictionaries).
std::shared_ptr<SpellChecker> system_spell_checker();

}
