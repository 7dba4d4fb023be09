#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "provider_auth/provider_auth_state.hpp"
#include "provider_auth/provider_key_slot.hpp"
#include "provider_auth/provider_locks.hpp"

namespace tavrin_vazi_lib {
class SharedState;
}

// The API keys of the two billed providers (OpenAI, Anthropic) in the OS credential store:
// the check of a pasted key, reads that every start may make (served from memory once
// known), saving and removing, and the credential a Claude Zedi launch must use.

namespace tavrin_vazi_lib::provider_auth {

/// The credential a Claude Zedi launch uses: the subscription sign-in, or the saved key.
struct ClaudeLaunchCredential {
    enum class Kind {
        Subscription,
        ApiKey,
    };
    Kind kind = Kind::Subscription;
    /// The Anthropic key (ApiKey only).
    SecretText api_key;
};

/// The pasted text without surrounding white space, when it looks like an API key: 20 to 512
/// bytes of ASCII letters, digits, "-" and "_", and for Anthropic not a subscription sign-in
/// token. Otherwise the sentence for the user.
std::expected<std::string, std::string> validate_api_key(bool is_anthropic, std::string_view text);

/// The provider's saved key. Never fails and never waits longer than the read limit (4
/// seconds); concurrent readers share one store read, and a known value is answered from
/// memory. Unavailable at once in release-QA mode.
boost::asio::awaitable<ApiKeyLookup> read_api_key(ProviderAuthState& state, AuthProvider provider);

/// Saves `key` as the provider's key, or removes it when there is none, holding the
/// provider's change guard until the store has answered, which may be after this call gave
/// up waiting (10 seconds). Refused at once while an earlier write of the provider is still
/// running. A change of the Anthropic key moves the Claude authentication generation on.
/// `app` must outlive the write (the application's shared state does).
boost::asio::awaitable<std::expected<void, std::string>> store_api_key(
    SharedState& app, AuthProvider provider, std::optional<std::string> key, ChangeGuard change_guard);

/// The credential a Claude launch must use by the stored Claude billing choice: the
/// subscription, or the saved Anthropic key under API-key billing. Never switches billing.
boost::asio::awaitable<std::expected<ClaudeLaunchCredential, std::string>> claude_launch_credential(
    ProviderAuthState& state);

}
