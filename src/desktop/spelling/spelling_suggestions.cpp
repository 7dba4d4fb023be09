/*
 * Answers one spelling lookup at a time for the page. The coroutine checks the word and the
 * language, takes the process-wide permit and hands the blocking service calls to a worker, which
 * matches a dictionary before it checks the word. Failures come back as error texts, and a
 * standard exception from the lookup becomes the general "unavailable" message.
 */
#include "desktop/spelling/spelling_suggestions.hpp"

#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/async_runtime.hpp"
#include "base/utf8.hpp"
#include "platform/spell_checker.hpp"

namespace tavrin_vazi_lib::spelling {

namespace {

constexpr std::size_t max_suggestions = 6;
constexpr std::string_view unavailable = "Spelling service unavailable";

// Language tags compared as the service and the page may write them: "_" and "-" alike,
// ASCII letters in any case.
std::string comparable_tag(std::string_view tag)
{
    std::string text(tag);
    for (char& c : text) {
        if (c == '_')
            c = '-';
        else
            c = ascii::lower(c);
    }
    return text;
}

}

nlohmann::json to_json(const SpellingSuggestions& suggestions)
{
    return { { "misspelled", suggestions.misspelled }, { "suggestions", suggestions.suggestions } };
}

bool is_valid_word(std::string_view word)
{
    // The limit counts UTF-8 bytes, not characters: 200 three-byte characters make 600 bytes and
    // are refused.
    if (word.empty() || word.size() > 512)
        return false;
    auto characters = utf8::decode(word);
    if (!characters)
        return false;
    for (char32_t c : *characters) {
        // 0x7F is DEL, so the second range refuses it together with the C1 controls.
        if (c < 0x21 || (c >= 0x7F && c <= 0x9F) || utf8::is_white_space(c))
            return false;
    }
    return true;
}

bool is_valid_language(std::string_view language)
{
    if (language.size() > 64)
        return false;
    // An underscore is refused, so a page sends "en-US", which still finds a dictionary the
    // service calls "en_US" through comparable_tag.
    for (char c : language) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!allowed)
            return false;
    }
    return true;
}

std::optional<SpellingSlot::Permit> SpellingSlot::try_acquire()
{
    // Test and set share one lock, so two threads cannot both find the slot free.
    std::lock_guard lock(m_mutex);
    if (m_taken)
        return std::nullopt;
    m_taken = true;
    return std::optional<Permit>(std::in_place, *this);
}

void SpellingSlot::release()
{
    std::lock_guard lock(m_mutex);
    m_taken = false;
}

SpellingSlot& spelling_slot()
{
    static SpellingSlot slot;
    return slot;
}

std::expected<SpellingSuggestions, std::string> checker_suggestions(platform::SpellChecker& checker,
    std::string_view word, const std::optional<std::string>& language)
{
    std::string wanted = language ? *language : checker.current_language();
    std::string wanted_tag = comparable_tag(wanted);
    std::optional<std::string> dictionary;
    for (const auto& available : checker.available_languages()) {
        if (comparable_tag(available) == wanted_tag) {
            // Keeps the service's own form of the tag, and the calls below use that rather than
            // the caller's.
            dictionary = available;
            break;
        }
    }
    if (!dictionary)
        return std::unexpected("No dictionary for this language");

    auto misspelled = checker.is_misspelled(word, *dictionary);
    if (!misspelled)
        return std::unexpected(std::string(unavailable));
    SpellingSuggestions answer;
    answer.misspelled = *misspelled;
    // A correct word skips the guesses, so its suggestions stay empty.
    if (answer.misspelled) {
        auto guesses = checker.guesses(word, *dictionary);
        if (!guesses)
            return std::unexpected(std::string(unavailable));
        // Nine guesses are cut to the first six, while four stay four.
        if (guesses->size() > max_suggestions)
            guesses->resize(max_suggestions);
        answer.suggestions = std::move(*guesses);
    }
    return answer;
}

boost::asio::awaitable<std::expected<SpellingSuggestions, std::string>> spelling_suggestions(
    std::shared_ptr<platform::SpellChecker> checker, std::string word, std::optional<std::string> language)
{
    if (!is_valid_word(word))
        co_return std::unexpected("Invalid spelling word");
    // An empty language counts as not given, and the lookup then uses the checker's current
    // language.
    if (language && language->empty())
        language.reset();
    if (language && !is_valid_language(*language))
        co_return std::unexpected("Invalid spelling language");

    // Taken after validation, so a malformed request does not occupy the slot.
    auto permit = spelling_slot().try_acquire();
    if (!permit)
        co_return std::unexpected("Spelling lookup already in progress");

    // The permit is held until the lookup has ended on the worker; this task stays alive
    // until then even when the page no longer waits for the answer.
    try {
        // The lambda refers to this coroutine's own parameters, which live in its frame while it
        // is suspended. If the lookup throws, the permit's destructor frees the slot.
        auto answer = co_await run_blocking([&] { return checker_suggestions(*checker, word, language); });
        // Freed before the answer goes out, so a lookup sent in response to it is not refused
        // because of this one.
        permit.reset();
        co_return answer;
    } catch (const std::exception&) {
        co_return std::unexpected(std::string(unavailable));
    }
}

}
