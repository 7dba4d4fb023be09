#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "provider_auth/provider_key_slot.hpp"
#include "transcription/transcription_state.hpp"

// Voice input's own API keys in the OS credential store: one per provider, read on demand
// (concurrent readers share one store read), saved and removed one at a time per provider,
// never sent to the page.

namespace tavrin_vazi_lib::transcription {

inline constexpr const char* openai_key_account = "transcription-openai-api-key";
inline constexpr const char* openrouter_key_account = "transcription-openrouter-api-key";

/// One provider's key as this process knows it, and how many times it was saved or removed here.
struct TranscriptionKeySlot {
    provider_auth::ProviderKeySlot slot;
    /// Under `slot.mutex`.
    std::uint64_t generation = 0;
};

/// The two key slots of the process, kept apart from `TranscriptionState`.
struct TranscriptionKeys {
    std::array<std::shared_ptr<TranscriptionKeySlot>, 2> slots { std::make_shared<TranscriptionKeySlot>(),
        std::make_shared<TranscriptionKeySlot>() };

    std::shared_ptr<TranscriptionKeySlot> slot(TranscriptionProvider provider) const
    {
        return slots[provider == TranscriptionProvider::openai ? 0 : 1];
    }
};

/// The pasted text trimmed, when it can be a key: 8 to 512 bytes, no white space or control characters inside.
std::expected<std::string, std::string> validate_api_key(std::string_view text);

/// The saved key, missing, or unavailable (the store failed or did not answer within the read limit).
boost::asio::awaitable<provider_auth::ApiKeyLookup> read_transcription_key(
    TranscriptionKeys& keys, const TranscriptionLimits& limits, TranscriptionProvider provider);

/// Saves the key, or removes it when absent. Refused at once while another change of the
/// provider's key runs; waits for the store at most the write limit, after which the write
/// still completes and records its result.
boost::asio::awaitable<std::expected<void, std::string>> update_transcription_key(
    TranscriptionState& state, TranscriptionKeys& keys, TranscriptionProvider provider, std::optional<std::string> key);

/// Counts the successful saves and removals of the OpenAI key in this process.
std::uint64_t live_openai_key_generation(const TranscriptionKeys& keys);

}
