/*
 * Reads, saves and removes voice input's keys, keeping one slot per provider in memory in step
 * with the OS credential store. A read answers from the slot if it is already settled, and
 * otherwise joins or starts a store read on the blocking pool. An update runs as a blocking job
 * under the provider's permit and settles the slot once the store has accepted the change. The
 * slot's mutex guards the memory side and is not held during store calls. Both waits are limited
 * in time, but the blocking work behind them runs on.
 */
#include "transcription/keys.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "base/async_runtime.hpp"
#include "base/run_blocking_for.hpp"
#include "base/utf8.hpp"
#include "platform/credential_store.hpp"
#include "provider_auth/credential_access.hpp"
#include "release_qa/release_qa.hpp"

namespace tavrin_vazi_lib::transcription {

namespace {

using provider_auth::ApiKeyLookup;
using provider_auth::ProviderKeySlot;

const char* key_account(TranscriptionProvider provider)
{
    return provider == TranscriptionProvider::openai ? openai_key_account : openrouter_key_account;
}

// Tests code points, not bytes. U+00C9 is stored as C3 89, and its second byte taken alone would
// fall into the range 7F to 9F.
bool is_control(char32_t c)
{
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// The blocking store read. It never settles the slot: without a save or removal here, the
// next reader that finds no read in flight asks the store again.
void read_key_entry(std::shared_ptr<TranscriptionKeySlot> slot, const char* account, std::uint64_t number,
    process::OutcomeSetter<ApiKeyLookup> setter)
{
    ApiKeyLookup lookup;
    try {
        auto found = provider_auth::read_stored_secret(account);
        if (found.kind == provider_auth::StoredSecret::Kind::Saved)
            lookup = ApiKeyLookup::saved(std::move(found.text));
        else if (found.kind == provider_auth::StoredSecret::Kind::Missing)
            lookup = ApiKeyLookup::missing();
    } catch (...) {
        // Unavailable, like any other store failure.
    }
    {
        std::lock_guard lock(slot->slot.mutex);
        // The number is compared so that this read clears only its own entry and not that of a
        // newer read.
        if (slot->slot.current_read && slot->slot.current_read->number == number)
            slot->slot.current_read.reset();
    }
    // Set after the entry is cleared, so a reader that tries again on this answer starts a new
    // read instead of joining the finished one. It also happens outside the lock, which resumed
    // readers take themselves.
    setter.set(std::move(lookup));
}

// One save or removal; holds the provider's permit until the store has answered.
struct KeyWrite {
    std::shared_ptr<TranscriptionKeySlot> slot;
    TranscriptionProvider provider;
    // Empty means that the entry is to be removed.
    std::optional<SecretText> key;
    // Travels with the job instead of staying with the waiting coroutine. If the store needs 30
    // seconds and the wait ends after 10, other changes of this key are still refused for the
    // remaining 20.
    process::AsyncMutex::Guard permit;

    std::expected<void, std::string> operator()()
    {
        auto result = write();
        // Released before the result is handed over, so a caller that starts its next change on
        // this answer is not refused by the permit of the last one.
        permit.unlock();
        return result;
    }

    // The store comes first and memory second: a failure returns before the slot is touched,
    // leaving the known key and the generation as they were.
    std::expected<void, std::string> write()
    {
        auto store = platform::credential_store();
        auto entry = provider_auth::credential_entry(key_account(provider));
        if (!store->open(entry))
            return std::unexpected("Could not open the OS credential store. Check for a system prompt, then try again.");
        auto name = provider_name(provider);
        // Removing an entry that does not exist is treated as done, and it still settles the slot
        // as missing below.
        if (key) {
            if (!store->set(entry, *key))
                return std::unexpected(fmt::format("Could not save the {} transcription key. Check that the OS "
                                                   "credential store is unlocked, then try again.",
                    name));
        } else if (auto removed = store->remove(entry); !removed && !removed.error().no_entry()) {
            return std::unexpected(fmt::format("Could not remove the {} transcription key. Check that the OS "
                                               "credential store is unlocked, then try again.",
                name));
        }
        std::lock_guard lock(slot->slot.mutex);
        if (key) {
            slot->slot.known = ProviderKeySlot::Known::Key;
            slot->slot.key = *key;
        } else {
            slot->slot.known = ProviderKeySlot::Known::Missing;
            wipe(slot->slot.key);
        }
        // Raised under the same lock as the key change. It counts writes, not differences, so
        // saving the same key again raises it too.
        ++slot->generation;
        return {};
    }
};

}

std::expected<std::string, std::string> validate_api_key(std::string_view text)
{
    constexpr const char* refusal = "That doesn't look like an API key. Paste the whole key and try again.";
    auto key = utf8::trim_white_space(text);
    // Counts bytes after trimming. An eight-letter key pasted with a line break at its end passes,
    // while "abc 1234" has eight bytes but fails on the space inside.
    if (key.size() < 8 || key.size() > 512)
        return std::unexpected(refusal);
    for (std::size_t offset = 0; offset < key.size();) {
        auto [character, length] = utf8::decode_at(key, offset);
        // A length of zero would leave the offset where it is, so refusing it also guarantees that
        // the loop ends.
        if (length == 0 || utf8::is_white_space(character) || is_control(character))
            return std::unexpected(refusal);
        offset += length;
    }
    return std::string(key);
}

boost::asio::awaitable<ApiKeyLookup> read_transcription_key(
    TranscriptionKeys& keys, const TranscriptionLimits& limits, TranscriptionProvider provider)
{
    // The release-QA profile runs without credentials: the store is never asked.
    if (release_qa::is_active())
        co_return ApiKeyLookup::unavailable();

    auto slot = keys.slot(provider);
    std::optional<process::SharedOutcome<ApiKeyLookup>> outcome;
    {
        std::lock_guard lock(slot->slot.mutex);
        if (auto known = known_lookup(slot->slot))
            co_return std::move(*known);
        if (slot->slot.current_read) {
            outcome = slot->slot.current_read->outcome;
        } else {
            auto number = ++slot->slot.reads_started;
            auto [shared, setter] = process::SharedOutcome<ApiKeyLookup>::make();
            // Entered under the same lock that found no read in flight, so two readers arriving
            // together cause one store read between them.
            slot->slot.current_read = ProviderKeySlot::CurrentRead { shared, number };
            outcome = shared;
            boost::asio::post(AsyncRuntime::shared().blocking_pool(),
                [slot, account = key_account(provider), number, setter = std::move(setter)]() mutable {
                    read_key_entry(std::move(slot), account, number, std::move(setter));
                });
        }
    }

    // Running out of time ends only this wait. The store read stays entered in the slot until it
    // finishes, so later readers join it instead of occupying another thread of the pool.
    auto waiting = outcome->wait_for(limits.key_read);
    auto read = co_await std::move(waiting);

    // A save or removal that finished meanwhile wins over what the store read found.
    std::lock_guard lock(slot->slot.mutex);
    if (auto known = known_lookup(slot->slot))
        co_return std::move(*known);
    if (!read)
        co_return ApiKeyLookup::unavailable();
    co_return std::move(*read);
}

boost::asio::awaitable<std::expected<void, std::string>> update_transcription_key(
    TranscriptionState& state, TranscriptionKeys& keys, TranscriptionProvider provider, std::optional<std::string> key)
{
    auto permit = state.key_update_lock(provider).try_lock();
    if (!permit)
        co_return std::unexpected(fmt::format(
            "The {} transcription key is still being updated. Try again in a moment.", provider_name(provider)));
    std::optional<SecretText> secret;
    if (key) {
        secret.emplace(std::move(*key));
        // A move is not bound to clear the characters it leaves behind, so the source is wiped as
        // well.
        wipe(*key);
    }
    KeyWrite write { keys.slot(provider), provider, std::move(secret), std::move(*permit) };
    try {
        auto pending = process::run_blocking_for(state.limits().key_write, std::move(write));
        auto answer = co_await std::move(pending);
        // No answer means that the wait ran out, not that the write failed: the job may still
        // succeed and settle the slot. That is why the sentence sends the user back to look.
        if (!answer)
            co_return std::unexpected("The OS credential store did not respond. Check for a system prompt, then "
                                      "reopen Voice input settings to see whether the key was saved.");
        co_return std::move(*answer);
    } catch (const std::exception&) {
        co_return std::unexpected("The credential task failed. Try again.");
    }
}

// Two equal readings mean that no save or removal succeeded in between; failed attempts do not
// show.
std::uint64_t live_openai_key_generation(const TranscriptionKeys& keys)
{
    auto slot = keys.slot(TranscriptionProvider::openai);
    std::lock_guard lock(slot->slot.mutex);
    return slot->generation;
}

}
