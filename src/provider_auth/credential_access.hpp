#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "platform/credential_store.hpp"

namespace tavrin_vazi_lib::provider_auth {

/// The credential-store accounts of the application's keys (service: the application
/// identifier).
inline constexpr const char* openai_key_account = "openai-api-key";
inline constexpr const char* anthropic_key_account = "anthropic-api-key";
inline constexpr const char* openrouter_key_account = "openrouter-api-key";
inline constexpr const char* lmstudio_key_account = "lmstudio-api-key";

/// The entry of one of the application's keys.
platform::CredentialEntry credential_entry(std::string_view account);

/// What one blocking read of an entry found: the secret (not blank), no key (no entry, or
/// a blank secret), or another failure with the store's text.
struct StoredSecret {
    enum class Kind {
        Saved,
        Missing,
        Failed,
    };
    Kind kind = Kind::Failed;
    /// The secret exactly as stored (Saved) or the store's text (Failed).
    std::string text;
    /// Failed because no credential store runs for this session.
    bool no_store = false;
};

/// Opens the account's entry in the process-wide store and reads its secret. Blocks:
/// call it on the blocking pool only.
StoredSecret read_stored_secret(std::string_view account);

/// How long a reader waits for a shared store read (4 seconds).
std::chrono::steady_clock::duration credential_read_limit();
/// How long a key command waits for a store write (10 seconds).
std::chrono::steady_clock::duration credential_write_limit();
/// Replaces both limits (tests shorten them; the next wait uses the new values).
void set_credential_limits(std::chrono::steady_clock::duration read, std::chrono::steady_clock::duration write);

}
