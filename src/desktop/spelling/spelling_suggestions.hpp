#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace tavrin_vazi_lib::platform {
class SpellChecker;
}

namespace tavrin_vazi_lib::spelling {

/// What a lookup answers: whether the word is misspelled and up to six guesses.
struct SpellingSuggestions {
    bool misspelled = false;
    std::vector<std::string> suggestions;
};

nlohmann::json to_json(const SpellingSuggestions& suggestions);

/// 1 to 512 bytes, none of them below U+0021, no C1 control and no Unicode white space.
bool is_valid_word(std::string_view word);

/// At most 64 bytes of ASCII letters, digits and "-" (an empty language means none).
bool is_valid_language(std::string_view language);

/// The one permit for spelling lookups in the whole process. A second lookup while one
/// runs is refused at once, not queued.
class SpellingSlot {
public:
    /// Holds the permit until it goes.
    class Permit {
    public:
        explicit Permit(SpellingSlot& slot)
            : m_slot(&slot)
        {
        }
        Permit(Permit&& other) noexcept
            : m_slot(std::exchange(other.m_slot, nullptr))
        {
        }
        Permit& operator=(Permit&&) = delete;
        ~Permit()
        {
            if (m_slot)
                m_slot->release();
        }

    private:
        SpellingSlot* m_slot;
    };

    std::optional<Permit> try_acquire();

private:
    void release();

    std::mutex m_mutex;
    bool m_taken = false;
};

/// The process-wide slot, created on first use.
SpellingSlot& spelling_slot();

/// One lookup against the spelling service: the dictionary test, the check, and the
/// first six guesses of a misspelled word. "No dictionary for this language" when the
/// service has none for the language.
std::expected<SpellingSuggestions, std::string> checker_suggestions(platform::SpellChecker& checker,
    std::string_view word, const std::optional<std::string>& language);

/// The whole command: validation, the permit, and the lookup on a blocking worker.
boost::asio::awaitable<std::expected<SpellingSuggestions, std::string>> spelling_suggestions(
    std::shared_ptr<platform::SpellChecker> checker, std::string word, std::optional<std::string> language);

}
