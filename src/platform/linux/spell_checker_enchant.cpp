/*
 * Answers spelling questions through one Enchant broker that the whole process shares. A check or
 * a request for guesses takes the mutex, gets its dictionary from dictionary(), which loads it on
 * first use and keeps it, and copies the results into C++ strings before the lock is released. A
 * broker that failed to start does not stop construction: it shows later as an empty language list
 * or an error text.
 */
#include "platform/spell_checker.hpp"

#include <cstdlib>
#include <map>
#include <mutex>

#include <enchant.h>

namespace tavrin_vazi_lib::platform {

namespace {

// Enchant with its Hunspell (or other) providers. A broker is not safe to use from two
// threads at once, so every call holds the mutex; dictionaries stay loaded once asked for.
class EnchantSpellChecker final : public SpellChecker {
public:
    EnchantSpellChecker()
        : m_broker(enchant_broker_init())
    {
    }

    ~EnchantSpellChecker() override
    {
        if (!m_broker)
            return;
        // Dictionaries belong to the broker, so they are given back before it is freed.
        for (auto& [tag, dict] : m_dicts)
            enchant_broker_free_dict(m_broker, dict);
        enchant_broker_free(m_broker);
    }

    std::string current_language() override
    {
        // The locale's language and region ("de_DE.UTF-8" gives "de_DE"), as for messages.
        for (const char* name : { "LC_ALL", "LC_MESSAGES", "LANG" }) {
            const char* value = std::getenv(name);
            // An empty variable counts as unset, and the next one is tried.
            if (value == nullptr || *value == '\0')
                continue;
            std::string tag(value);
            tag = tag.substr(0, tag.find_first_of(".@"));
            // Ends the search instead of trying the next variable: with LC_ALL=C and
            // LANG=de_DE.UTF-8 the answer is "en_US", since LC_ALL overrides LANG.
            if (tag.empty() || tag == "C" || tag == "POSIX")
                break;
            return tag;
        }
        // NOTE: the C locale names no language; English is what the page is written in.
        return "en_US";
    }

    std::vector<std::string> available_languages() override
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> tags;
        if (!m_broker)
            return tags;
        enchant_broker_list_dicts(
            m_broker,
            [](const char* const tag, const char* const, const char* const, const char* const, void* user) {
                auto* list = static_cast<std::vector<std::string>*>(user);
                // Several providers can offer the same language, so a tag already in the list is
                // not added again.
                for (const auto& known : *list) {
                    if (known == tag)
                        return;
                }
                list->emplace_back(tag);
            },
            &tags);
        return tags;
    }

    std::expected<bool, std::string> is_misspelled(std::string_view word, std::string_view language) override
    {
        std::lock_guard lock(m_mutex);
        auto found = dictionary(language);
        if (!found)
            return std::unexpected(found.error());
        EnchantDict* dict = *found;
        // The length is passed along because a string_view need not end in a null. Enchant answers
        // 0 for a correct word, a positive number for a misspelled one and a negative number for a
        // failure.
        int result = enchant_dict_check(dict, word.data(), static_cast<ssize_t>(word.size()));
        if (result < 0)
            return std::unexpected(error_text(dict));
        return result > 0;
    }

    std::expected<std::vector<std::string>, std::string> guesses(std::string_view word, std::string_view language) override
    {
        std::lock_guard lock(m_mutex);
        auto found = dictionary(language);
        if (!found)
            return std::unexpected(found.error());
        EnchantDict* dict = *found;
        std::size_t count = 0;
        char** list = enchant_dict_suggest(dict, word.data(), static_cast<ssize_t>(word.size()), &count);
        std::vector<std::string> words;
        // No list means no guesses, so the caller gets an empty vector and not an error.
        if (list) {
            for (std::size_t i = 0; i < count; ++i)
                words.emplace_back(list[i]);
            enchant_dict_free_string_list(dict, list);
        }
        return words;
    }

private:
    // The caller must already hold m_mutex; locking it here again would deadlock, as it is not
    // recursive.
    std::expected<EnchantDict*, std::string> dictionary(std::string_view language)
    {
        if (!m_broker)
            return std::unexpected("the spelling service could not start");
        std::string tag(language);
        if (auto found = m_dicts.find(tag); found != m_dicts.end())
            return found->second;
        EnchantDict* dict = enchant_broker_request_dict(m_broker, tag.c_str());
        // A failed request is not remembered, so the next call for that language asks the broker
        // again.
        if (!dict) {
            const char* error = enchant_broker_get_error(m_broker);
            return std::unexpected(error ? error : "no dictionary for this language");
        }
        m_dicts.emplace(tag, dict);
        return dict;
    }

    static std::string error_text(EnchantDict* dict)
    {
        const char* error = enchant_dict_get_error(dict);
        return error ? error : "the spelling service failed";
    }

    std::mutex m_mutex;
    EnchantBroker* m_broker;
    std::map<std::string, EnchantDict*> m_dicts;
};

}

std::shared_ptr<SpellChecker> system_spell_checker()
{
    // Built on the first call, which the language makes thread-safe for a local static.
    static auto checker = std::make_shared<EnchantSpellChecker>();
    return checker;
}

}
