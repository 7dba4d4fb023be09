#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/secret_text.hpp"
#include "base/shared_outcome.hpp"

namespace tavrin_vazi_lib::provider_auth {

/// What a key read found: the key, no key saved, or no usable answer from the store (or
/// none in time, or release-QA mode).
struct ApiKeyLookup {
    enum class Kind {
        Saved,
        Missing,
        Unavailable,
    };
    Kind kind = Kind::Unavailable;
    /// The key text (Saved only).
    SecretText key;
    /// Unavailable because no credential store runs for this session.
    bool no_store = false;

    static ApiKeyLookup saved(std::string key) { return { Kind::Saved, std::move(key) }; }
    static ApiKeyLookup missing() { return { Kind::Missing, {} }; }
    static ApiKeyLookup unavailable() { return { Kind::Unavailable, {} }; }
};

/// The process's record of one provider's key: the last known value and the store read in
/// flight, which every reader that arrives meanwhile shares.
struct ProviderKeySlot {
    enum class Known {
        Nothing,
        Missing,
        Key,
    };
    struct CurrentRead {
        process::SharedOutcome<ApiKeyLookup> outcome;
        std::uint64_t number = 0;
    };

    std::mutex mutex;
    /// Once set, never back to Nothing: it changes at the first completed store read and at
    /// every save or removal made here.
    Known known = Known::Nothing;
    SecretText key;
    std::optional<CurrentRead> current_read;
    std::uint64_t reads_started = 0;
};

/// What the slot already knows, with no store read; nullopt while it knows nothing. The
/// caller holds the slot's mutex.
inline std::optional<ApiKeyLookup> known_lookup(const ProviderKeySlot& slot)
{
    switch (slot.known) {
    case ProviderKeySlot::Known::Key:
        return ApiKeyLookup::saved(slot.key);
    case ProviderKeySlot::Known::Missing:
        return ApiKeyLookup::missing();
    case ProviderKeySlot::Known::Nothing:
        break;
    }
    return std::nullopt;
}

}
