#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/async_mutex.hpp"
#include "base/shared_outcome.hpp"
#include "transcription/limits.hpp"
#include "transcription/live_session.hpp"

// The shared state of voice input: request ids, the one upload in flight, the results kept
// for repeated deliveries, the live-dictation reservation and the model lists.

namespace tavrin_vazi_lib::transcription {

enum class TranscriptionProvider {
    openai,
    openrouter,
};

/// "OpenAI" or "OpenRouter", as sentences name it.
std::string_view provider_name(TranscriptionProvider provider);
/// "openai" or "openrouter".
std::string_view provider_id(TranscriptionProvider provider);
/// The JSON string "openai" / "openrouter", or an object with that single key and a null value.
std::expected<TranscriptionProvider, std::string> decode_provider(const nlohmann::json& value);

/// What identifies the content of an upload request.
struct UploadFingerprint {
    TranscriptionProvider provider = TranscriptionProvider::openai;
    std::string model;
    std::array<unsigned char, 32> audio_sha256 {};

    bool operator==(const UploadFingerprint&) const = default;
};

/// The end of one upload: the transcript, or the error sentence.
using UploadOutcome = std::expected<std::string, std::string>;
using SharedUploadOutcome = std::shared_ptr<const UploadOutcome>;

/// A one-shot cancellation: the flag a blocking transfer reads, and the event tasks wait on.
struct CancelSignal {
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    process::OneShotEvent event;

    void fire()
    {
        flag->store(true);
        event.fire();
    }
    bool fired() const { return flag->load(); }
};

struct ActiveUpload {
    std::string request_id;
    UploadFingerprint fingerprint;
    std::optional<CancelSignal> cancel_sender;
    std::optional<process::OutcomeSetter<SharedUploadOutcome>> results;
    process::SharedOutcome<SharedUploadOutcome> receiver;
    bool canceled = false;
};

struct FinishedUpload {
    std::string request_id;
    UploadFingerprint fingerprint;
    TranscriptionLimits::Clock::time_point finished_at;
    SharedUploadOutcome outcome;
};

struct UploadRegistry {
    std::optional<ActiveUpload> current;
    std::deque<FinishedUpload> finished;
    std::optional<std::string> live_reservation;
    std::uint64_t issued = 0;
    std::uint64_t accepted = 0;
    bool pruner_running = false;
};

/// The registry behind its one blocking mutex, shared with the pruning task.
struct SharedRegistry {
    std::mutex mutex;
    UploadRegistry registry;
    TranscriptionLimits limits;
};

/// One model a provider offers for transcription.
struct TranscriptionModel {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    bool recommended = false;

    bool operator==(const TranscriptionModel&) const = default;
};

/// One provider's fetched model list.
struct TranscriptionModelCache {
    std::optional<std::vector<TranscriptionModel>> models;
    TranscriptionLimits::Clock::time_point fetched_at {};
    std::uint64_t generation = 0;
};

struct ModelCacheSlot {
    process::AsyncMutex mutex;
    TranscriptionModelCache cache;
};

class TranscriptionState;
class LiveTranscriptionLease;

/// Held by the request that started an upload; dropped unfinished, it records that the
/// request stopped before its result.
class UploadGuard {
public:
    UploadGuard(TranscriptionState& state, std::string request_id);
    UploadGuard(UploadGuard&& other) noexcept;
    UploadGuard& operator=(UploadGuard&&) = delete;
    UploadGuard(const UploadGuard&) = delete;
    UploadGuard& operator=(const UploadGuard&) = delete;
    ~UploadGuard();

    /// Records the outcome (or the cancellation) and answers what was recorded.
    UploadOutcome finish(UploadOutcome outcome);

private:
    TranscriptionState* m_state;
    std::string m_request_id;
    bool m_finished = false;
};

struct UploadStarted {
    UploadGuard guard;
    CancelSignal cancel;
};
struct UploadInFlight {
    process::SharedOutcome<SharedUploadOutcome> receiver;
};
struct UploadFinished {
    SharedUploadOutcome outcome;
};
struct UploadRefused {
    std::string sentence;
};
using BeginUpload = std::variant<UploadStarted, UploadInFlight, UploadFinished, UploadRefused>;

/// Voice input's state, created once at start-up.
class TranscriptionState {
public:
    explicit TranscriptionState(TranscriptionLimits limits = {});

    const TranscriptionLimits& limits() const { return m_uploads->limits; }

    /// The next request id; fails only when every id was issued.
    std::expected<std::string, std::string> issue_request_id();
    /// `transcription_cancel`: cancels the live dictation or the upload of the id, or forgets its result.
    void cancel(std::string_view id);

    BeginUpload begin_upload(const std::string& request_id, const UploadFingerprint& fingerprint);
    /// Reserves the one voice-input slot for a live dictation.
    std::expected<LiveTranscriptionLease, std::string> reserve_live(const std::string& request_id);

    /// The key-update permits, OpenAI first.
    process::AsyncMutex& key_update_lock(TranscriptionProvider provider);
    ModelCacheSlot& model_cache(TranscriptionProvider provider);
    LiveTranscriptionState& live() { return m_live; }
    std::shared_ptr<SharedRegistry> uploads() const { return m_uploads; }

private:
    friend class UploadGuard;
    SharedUploadOutcome complete_upload(const std::string& request_id, UploadOutcome outcome);
    const std::string& request_id_prefix();

    std::array<process::AsyncMutex, 2> m_key_update_locks;
    std::shared_ptr<SharedRegistry> m_uploads;
    std::array<ModelCacheSlot, 2> m_model_caches;
    std::once_flag m_prefix_once;
    std::string m_request_id_prefix;
    LiveTranscriptionState m_live;
};

/// The number of a valid request id (the registry locked by the caller), or nothing.
std::optional<std::uint64_t> validate_request_id(
    std::string_view prefix, const UploadRegistry& registry, std::string_view id);

/// Drops the results older than the retention.
void prune_finished(UploadRegistry& registry, const TranscriptionLimits& limits);

/// Waits for the outcome of an upload in flight.
boost::asio::awaitable<UploadOutcome> wait_for_upload(process::SharedOutcome<SharedUploadOutcome> receiver);

/// The reservation of one live dictation; dropped, it frees the slot if it still holds it.
class LiveTranscriptionLease {
public:
    LiveTranscriptionLease(std::string request_id, std::shared_ptr<SharedRegistry> registry);
    LiveTranscriptionLease(LiveTranscriptionLease&& other) noexcept = default;
    LiveTranscriptionLease& operator=(LiveTranscriptionLease&&) = delete;
    LiveTranscriptionLease(const LiveTranscriptionLease&) = delete;
    LiveTranscriptionLease& operator=(const LiveTranscriptionLease&) = delete;
    ~LiveTranscriptionLease() { release(); }

    void release();

private:
    std::string m_request_id;
    std::shared_ptr<SharedRegistry> m_registry;
};

}
