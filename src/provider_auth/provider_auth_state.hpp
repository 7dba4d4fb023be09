#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/async_mutex.hpp"
#include "base/async_rw_lock.hpp"
#include "provider_auth/provider_key_slot.hpp"

namespace tavrin_vazi_lib::provider_auth {

/// A provider whose billing and API key the application manages. The value is the index of
/// the provider's locks.
enum class AuthProvider : std::size_t {
    openai = 0,
    anthropic = 1,
};

/// How a provider is paid for: the user's subscription sign-in or a saved API key.
enum class BillingChoice {
    subscription,
    apiKey,
};

/// The two stored billing choices; an empty entry is unset (the user has to choose again).
struct BillingFile {
    std::optional<BillingChoice> openai;
    std::optional<BillingChoice> claude;

    bool operator==(const BillingFile&) const = default;
};

/// The provider's name in sentences: "OpenAI" or "Anthropic".
std::string_view provider_name(AuthProvider provider);
/// The choice as JSON text: "subscription" or "apiKey".
std::string_view billing_choice_text(BillingChoice choice);

/// The process's provider accounts: per provider the lock that keeps runs and changes of
/// billing or credentials apart and the lock of its key writes, the lock that serialises
/// writes of the billing file, and the billing choices as last read or written.
struct ProviderAuthState {
    /// Per provider: runs hold the read side (a use), a change of billing, key or sign-in
    /// holds the write side.
    std::array<process::AsyncRwLock, 2> use_locks;
    /// Per provider, taken by key writes only and only ever tried: one holder at a time (its
    /// write side is the single permit).
    std::array<process::AsyncRwLock, 2> key_write_locks;
    /// Serialises writers of the billing file.
    process::AsyncMutex billing_write_lock;
    /// Guards `billing_cache`; never held while waiting for anything else.
    std::mutex billing_cache_mutex;
    /// The stored choices once read (or written); empty until then.
    std::optional<BillingFile> billing_cache;
    /// How long a change waits for the runs of its provider to end.
    std::chrono::steady_clock::duration change_wait = std::chrono::seconds(3);

    process::AsyncRwLock& use_lock(AuthProvider provider) { return use_locks[static_cast<std::size_t>(provider)]; }
    process::AsyncRwLock& key_write_lock(AuthProvider provider)
    {
        return key_write_locks[static_cast<std::size_t>(provider)];
    }

    /// Per provider, the saved API key as last read or written and the store read in flight;
    /// shared with store reads and writes that may outlive their callers.
    std::array<std::shared_ptr<ProviderKeySlot>, 2> key_slots { std::make_shared<ProviderKeySlot>(),
        std::make_shared<ProviderKeySlot>() };

    std::shared_ptr<ProviderKeySlot> key_slot(AuthProvider provider) const
    {
        return key_slots[static_cast<std::size_t>(provider)];
    }
};

}
