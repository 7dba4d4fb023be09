#include "provider_auth/api_keys.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "base/async_runtime.hpp"
#include "base/run_blocking_for.hpp"
#include "base/utf8.hpp"
#include "ipc/shared_state.hpp"
#include "platform/credential_store.hpp"
#include "provider_auth/billing.hpp"
#include "provider_auth/credential_access.hpp"
#include "release_qa/release_qa.hpp"
#include "runtimes/claude/claude_auth.hpp"

namespace tavrin_vazi_lib::provider_auth {

namespace {

// The prefix of the OAuth access tokens that a Claude subscription sign-in issues.
constexpr std::string_view anthropic_oauth_token_prefix = "sk-ant-oat";

const char* key_account(AuthProvider provider)
{
    return provider == AuthProvider::anthropic ? anthropic_key_account : openai_key_account;
}

bool key_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The answer the slot gives from memory, if it knows one.
// One store read, shared by every reader that arrives while it runs.
void run_store_read(std::shared_ptr<ProviderKeySlot> slot, const char* account, std::uint64_t number,
    process::OutcomeSetter<ApiKeyLookup> setter)
{
    ApiKeyLookup lookup;
    try {
        auto found = read_stored_secret(account);
        if (found.kind == StoredSecret::Kind::Saved)
            lookup = ApiKeyLookup::saved(std::move(found.text));
        else if (found.kind == StoredSecret::Kind::Missing)
            lookup = ApiKeyLookup::missing();
        else
            lookup.no_store = found.no_store;
    } catch (...) {
        // Unavailable, like any other store failure.
    }
    {
        std::lock_guard lock(slot->mutex);
        if (slot->current_read && slot->current_read->number == number) {
            slot->current_read.reset();
            // Unavailable is never remembered: the next call asks the store again.
            if (slot->known == ProviderKeySlot::Known::Nothing) {
                if (lookup.kind == ApiKeyLookup::Kind::Saved) {
                    slot->known = ProviderKeySlot::Known::Key;
                    slot->key = lookup.key;
                } else if (lookup.kind == ApiKeyLookup::Kind::Missing) {
                    slot->known = ProviderKeySlot::Known::Missing;
                }
            }
        }
    }
    setter.set(std::move(lookup));
}

// One store write of a key command; owns both locks until the store has answered, also
// when the command stopped waiting for it.
struct StoreWrite {
    SharedState* app;
    std::shared_ptr<ProviderKeySlot> slot;
    AuthProvider provider;
    std::optional<SecretText> key;
    ChangeGuard change_guard;
    process::AsyncRwLock::WriteGuard key_write_guard;

    std::expected<void, std::string> operator()()
    {
        auto result = write();
        // The change ends first, then the next key write may start.
        change_guard.unlock();
        key_write_guard.unlock();
        return result;
    }

    std::expected<void, std::string> write()
    {
        auto store = platform::credential_store();
        auto entry = credential_entry(key_account(provider));
        if (!store->open(entry))
            return std::unexpected("Could not open the OS credential store. Check for a system prompt, then try again.");
        auto name = provider_name(provider);
        if (key) {
            if (!store->set(entry, *key))
                return std::unexpected(fmt::format(
                    "Could not save the {} API key. Check that the OS credential store is unlocked, then try again.",
                    name));
        } else if (auto removed = store->remove(entry); !removed && !removed.error().no_entry()) {
            return std::unexpected(fmt::format(
                "Could not remove the {} API key. Check that the OS credential store is unlocked, then try again.",
                name));
        }
        {
            std::lock_guard lock(slot->mutex);
            if (key) {
                slot->known = ProviderKeySlot::Known::Key;
                slot->key = *key;
            } else {
                slot->known = ProviderKeySlot::Known::Missing;
                wipe(slot->key);
            }
        }
        if (provider == AuthProvider::anthropic)
            invalidate_claude_auth(*app);
        return {};
    }
};

}

std::expected<std::string, std::string> validate_api_key(bool is_anthropic, std::string_view text)
{
    auto key = utf8::trim_white_space(text);
    bool plausible = key.size() >= 20 && key.size() <= 512;
    for (char c : key)
        plausible = plausible && key_character(c);
    if (!plausible)
        return std::unexpected("That doesn't look like an API key. Paste the whole key and try again.");
    if (is_anthropic && key.starts_with(anthropic_oauth_token_prefix))
        return std::unexpected("That is a Claude subscription sign-in token, not an API key. Create an API key in "
                               "the Claude Console instead.");
    return std::string(key);
}

boost::asio::awaitable<ApiKeyLookup> read_api_key(ProviderAuthState& state, AuthProvider provider)
{
    if (release_qa::is_active())
        co_return ApiKeyLookup::unavailable();

    auto slot = state.key_slot(provider);
    std::optional<process::SharedOutcome<ApiKeyLookup>> outcome;
    {
        std::lock_guard lock(slot->mutex);
        if (auto known = known_lookup(*slot))
            co_return std::move(*known);
        if (slot->current_read) {
            outcome = slot->current_read->outcome;
        } else {
            auto number = ++slot->reads_started;
            auto [shared, setter] = process::SharedOutcome<ApiKeyLookup>::make();
            slot->current_read = ProviderKeySlot::CurrentRead { shared, number };
            outcome = shared;
            boost::asio::post(AsyncRuntime::shared().blocking_pool(),
                [slot, account = key_account(provider), number, setter = std::move(setter)]() mutable {
                    run_store_read(std::move(slot), account, number, std::move(setter));
                });
        }
    }

    auto waiting = outcome->wait_for(credential_read_limit());
    auto read = co_await std::move(waiting);

    // A save or removal that finished meanwhile wins over what the store read found.
    std::lock_guard lock(slot->mutex);
    if (auto known = known_lookup(*slot))
        co_return std::move(*known);
    if (!read)
        co_return ApiKeyLookup::unavailable();
    co_return std::move(*read);
}

boost::asio::awaitable<std::expected<void, std::string>> store_api_key(
    SharedState& app, AuthProvider provider, std::optional<std::string> key, ChangeGuard change_guard)
{
    auto state = app.try_get<ProviderAuthState>();
    if (!state)
        co_return std::unexpected("The credential task failed. Try again.");
    auto key_write_guard = state->key_write_lock(provider).try_write();
    if (!key_write_guard) {
        change_guard.unlock();
        co_return std::unexpected(
            fmt::format("The {} API key is still being updated. Try again in a moment.", provider_name(provider)));
    }

    StoreWrite write { &app, state->key_slot(provider), provider, std::move(key), std::move(change_guard),
        std::move(*key_write_guard) };
    try {
        auto pending = process::run_blocking_for(credential_write_limit(), std::move(write));
        auto answer = co_await std::move(pending);
        if (!answer)
            co_return std::unexpected("The OS credential store did not respond. Check for a system prompt, then "
                                      "reopen Models & accounts to see whether the key changed.");
        co_return std::move(*answer);
    } catch (const std::exception&) {
        co_return std::unexpected("The credential task failed. Try again.");
    }
}

boost::asio::awaitable<std::expected<ClaudeLaunchCredential, std::string>> claude_launch_credential(
    ProviderAuthState& state)
{
    auto choices = read_billing(state);
    if (!choices)
        co_return std::unexpected(std::move(choices).error());
    if (!choices->claude)
        co_return std::unexpected(billing_read_error);
    if (*choices->claude == BillingChoice::subscription)
        co_return ClaudeLaunchCredential { ClaudeLaunchCredential::Kind::Subscription, {} };

    auto reading = read_api_key(state, AuthProvider::anthropic);
    auto lookup = co_await std::move(reading);
    switch (lookup.kind) {
    case ApiKeyLookup::Kind::Saved:
        co_return ClaudeLaunchCredential { ClaudeLaunchCredential::Kind::ApiKey, std::move(lookup.key) };
    case ApiKeyLookup::Kind::Missing:
        co_return std::unexpected("Claude is set to bill an Anthropic API key, but none is saved. Add one in "
                                  "Settings \u203a Models & accounts, or switch Claude back to your subscription.");
    case ApiKeyLookup::Kind::Unavailable:
        break;
    }
    co_return std::unexpected(
        "The OS credential store didn't return the Anthropic API key. Check for a system prompt, then try again.");
}

}
