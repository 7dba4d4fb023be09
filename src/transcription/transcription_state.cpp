/*
 * Hands out numbered request ids and admits one voice-input session at a time, an upload or a live
 * dictation. A request takes an id from issue_request_id, passes it to begin_upload and, if
 * admitted, holds an UploadGuard whose finish or destructor reaches complete_upload. That step
 * moves the upload from current to finished, where a repeated delivery finds the outcome instead
 * of uploading again. The registry's one mutex covers these steps, and a background task takes it
 * too to drop expired results. An id at or below the accepted number cannot start anything new.
 */
#include "transcription/transcription_state.hpp"

#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/async_runtime.hpp"
#include "base/random_token.hpp"

namespace tavrin_vazi_lib::transcription {

namespace {

namespace asio = boost::asio;

// Both bounds apply together in complete_upload: at most 16 results, and at most 2 MiB of text
// summed over them, with the oldest dropped first.
constexpr std::size_t kept_results = 16;
constexpr std::size_t kept_result_bytes = 2'097'152;

constexpr const char* invalid_id = "The transcription request ID is invalid. Start a new recording.";
constexpr const char* reused_id = "The transcription request ID was reused for a different recording.";
constexpr const char* already_processed
    = "This recording was already processed or canceled. Its result is no longer available; it was not uploaded again.";
constexpr const char* another_recording = "Another recording is still being transcribed.";
constexpr const char* canceled = "Transcription canceled.";
constexpr const char* stopped_early = "The transcription stopped before its result was received. It may still be "
                                      "billed; Tavrin Zedi did not retry it.";

std::size_t outcome_bytes(const UploadOutcome& outcome)
{
    return outcome ? outcome->size() : outcome.error().size();
}

std::size_t index_of(TranscriptionProvider provider)
{
    return provider == TranscriptionProvider::openai ? 0 : 1;
}

// Forgets expired results until none is left, sleeping until the oldest one expires.
asio::awaitable<void> run_pruner(std::weak_ptr<SharedRegistry> weak)
{
    for (;;) {
        TranscriptionLimits::Duration wait {};
        {
            // The strong pointer lives in this inner scope, so a sleeping pruner neither keeps the
            // registry alive nor holds the mutex across the co_await below.
            auto shared = weak.lock();
            if (!shared)
                co_return;
            std::lock_guard lock(shared->mutex);
            auto& registry = shared->registry;
            prune_finished(registry, shared->limits);
            if (registry.finished.empty()) {
                // Cleared under the same lock as the emptiness test, so complete_upload either
                // adds its result before the test or sees the flag down and starts a new pruner.
                registry.pruner_running = false;
                co_return;
            }
            auto age = shared->limits.now() - registry.finished.front().finished_at;
            wait = shared->limits.result_retention - age;
        }
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // The floor of 10 ms keeps a tiny remainder from turning the loop into a busy spin. Waking
        // early does no harm, since the next round computes the wait again.
        timer.expires_after(std::max(wait, TranscriptionLimits::Duration(std::chrono::milliseconds(10))));
        boost::system::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

}

std::string_view provider_name(TranscriptionProvider provider)
{
    return provider == TranscriptionProvider::openai ? "OpenAI" : "OpenRouter";
}

std::string_view provider_id(TranscriptionProvider provider)
{
    return provider == TranscriptionProvider::openai ? "openai" : "openrouter";
}

// Both accepted forms are reduced to one key: "openai" and {"openai": null} give the same
// provider. Other shapes leave the key empty and end in the error.
std::expected<TranscriptionProvider, std::string> decode_provider(const nlohmann::json& value)
{
    const nlohmann::json* name = &value;
    std::string key;
    if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        key = value.begin().key();
    } else if (value.is_string()) {
        key = name->get<std::string>();
    }
    if (key == "openai")
        return TranscriptionProvider::openai;
    if (key == "openrouter")
        return TranscriptionProvider::openrouter;
    return std::unexpected("unknown variant, expected `openai` or `openrouter`");
}

// Accepts the prefix, a dash and exactly 16 lowercase hex digits, the form issue_request_id
// prints, so each number has a single spelling. With issued at 3, an id ending in 000000000000000a
// parses to 10 and is refused because 10 was not issued yet.
std::optional<std::uint64_t> validate_request_id(
    std::string_view prefix, const UploadRegistry& registry, std::string_view id)
{
    if (prefix.empty() || id.size() != prefix.size() + 17 || !id.starts_with(prefix) || id[prefix.size()] != '-')
        return std::nullopt;
    std::uint64_t number = 0;
    for (char c : id.substr(prefix.size() + 1)) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return std::nullopt;
        // Sixteen digits of 4 bits fill the 64 bits exactly, so this cannot overflow.
        number = number * 16 + static_cast<std::uint64_t>(digit);
    }
    if (number == 0 || number > registry.issued)
        return std::nullopt;
    return number;
}

void prune_finished(UploadRegistry& registry, const TranscriptionLimits& limits)
{
    auto now = limits.now();
    while (!registry.finished.empty()) {
        auto age = now - registry.finished.front().finished_at;
        // The age is cut to whole seconds first: with a retention of 60 s, 59.9 s counts as 59 and
        // stays. The first entry young enough ends the loop, because those behind it finished
        // later.
        if (std::chrono::duration_cast<std::chrono::seconds>(age) < limits.result_retention)
            break;
        registry.finished.pop_front();
    }
}

TranscriptionState::TranscriptionState(TranscriptionLimits limits)
    : m_uploads(std::make_shared<SharedRegistry>())
{
    m_uploads->limits = std::move(limits);
}

process::AsyncMutex& TranscriptionState::key_update_lock(TranscriptionProvider provider)
{
    return m_key_update_locks[index_of(provider)];
}

ModelCacheSlot& TranscriptionState::model_cache(TranscriptionProvider provider)
{
    return m_model_caches[index_of(provider)];
}

// The prefix is made on first use and not changed afterwards, so callers read the reference
// without the registry mutex.
const std::string& TranscriptionState::request_id_prefix()
{
    std::call_once(m_prefix_once, [this] {
        auto hex = random_uuid_hex();
        // Without entropy no id can be made; the prefix stays empty and every id is refused.
        if (hex)
            m_request_id_prefix = uuid_with_dashes(*hex);
    });
    return m_request_id_prefix;
}

std::expected<std::string, std::string> TranscriptionState::issue_request_id()
{
    const auto& prefix = request_id_prefix();
    std::lock_guard lock(m_uploads->mutex);
    auto& registry = m_uploads->registry;
    // Refusing at the maximum keeps the counter from wrapping to 0 and repeating numbers.
    if (prefix.empty() || registry.issued == std::numeric_limits<std::uint64_t>::max())
        return std::unexpected("Could not create a transcription request ID.");
    ++registry.issued;
    return fmt::format("{}-{:016x}", prefix, registry.issued);
}

// The live state is told first, without the registry mutex; then a running upload is signalled, or
// a kept result is erased. An id not yet uploaded is stopped by the accepted number alone.
void TranscriptionState::cancel(std::string_view id)
{
    if (id.size() > 64)
        return;
    m_live.cancel_id(id);
    const auto& prefix = request_id_prefix();
    std::lock_guard lock(m_uploads->mutex);
    auto& registry = m_uploads->registry;
    auto number = validate_request_id(prefix, registry, id);
    if (!number)
        return;
    // Canceling number 5 while accepted is 3 raises it to 5, so a late begin_upload for 5 is
    // refused, and so is one for 4.
    registry.accepted = std::max(registry.accepted, *number);
    if (registry.current && registry.current->request_id == id) {
        // The upload stays in current until complete_upload runs, so the slot is still taken while
        // the transfer winds down. Taking the sender out makes a second cancel fire nothing.
        registry.current->canceled = true;
        if (auto sender = std::exchange(registry.current->cancel_sender, std::nullopt))
            sender->fire();
        return;
    }
    std::erase_if(registry.finished, [&](const FinishedUpload& entry) { return entry.request_id == id; });
}

// Decides under one lock whether the request starts, joins, replays or is refused. The id's own
// entries are looked up before the accepted number, since an admitted id is not above that number
// and a repeated delivery would otherwise be refused as already processed.
BeginUpload TranscriptionState::begin_upload(const std::string& request_id, const UploadFingerprint& fingerprint)
{
    const auto& prefix = request_id_prefix();
    std::lock_guard lock(m_uploads->mutex);
    auto& registry = m_uploads->registry;
    prune_finished(registry, m_uploads->limits);
    auto number = validate_request_id(prefix, registry, request_id);
    if (!number)
        return UploadRefused { invalid_id };
    if (registry.current && registry.current->request_id == request_id) {
        if (registry.current->fingerprint == fingerprint)
            return UploadInFlight { registry.current->receiver };
        return UploadRefused { reused_id };
    }
    for (const auto& entry : registry.finished) {
        if (entry.request_id != request_id)
            continue;
        if (entry.fingerprint == fingerprint)
            return UploadFinished { entry.outcome };
        return UploadRefused { reused_id };
    }
    if (*number <= registry.accepted)
        return UploadRefused { already_processed };
    if (registry.current || registry.live_reservation)
        return UploadRefused { another_recording };

    registry.accepted = *number;
    auto [receiver, setter] = process::SharedOutcome<SharedUploadOutcome>::make();
    CancelSignal cancel;
    // The registry and the uploader get copies of the signal that share one flag, so cancel()
    // reaches the running transfer.
    registry.current = ActiveUpload { request_id, fingerprint, cancel, std::move(setter), receiver, false };
    // The guard keeps a plain pointer to this state, which must outlive it.
    return UploadStarted { UploadGuard(*this, request_id), cancel };
}

// Frees the slot and files the outcome in one locked step, so a repeated delivery finds no gap
// between running and finished. If the id is not the current one, nothing is recorded and the
// caller gets its own outcome back.
SharedUploadOutcome TranscriptionState::complete_upload(const std::string& request_id, UploadOutcome outcome)
{
    std::optional<ActiveUpload> slot;
    SharedUploadOutcome shared;
    bool start_pruner = false;
    {
        std::lock_guard lock(m_uploads->mutex);
        auto& registry = m_uploads->registry;
        if (!registry.current || registry.current->request_id != request_id)
            return std::make_shared<const UploadOutcome>(std::move(outcome));
        slot = std::exchange(registry.current, std::nullopt);
        // A cancellation wins even over a transcript that arrived in time.
        if (slot->canceled)
            outcome = std::unexpected(canceled);
        shared = std::make_shared<const UploadOutcome>(std::move(outcome));

        prune_finished(registry, m_uploads->limits);
        std::erase_if(registry.finished, [&](const FinishedUpload& entry) { return entry.request_id == request_id; });
        registry.finished.push_back({ request_id, slot->fingerprint, m_uploads->limits.now(), shared });
        std::size_t bytes = 0;
        for (const auto& entry : registry.finished)
            bytes += outcome_bytes(*entry.outcome);
        while (registry.finished.size() > kept_results || bytes > kept_result_bytes) {
            bytes -= outcome_bytes(*registry.finished.front().outcome);
            registry.finished.pop_front();
        }
        if (slot->results)
            slot->results->set(shared);
        if (!registry.pruner_running) {
            registry.pruner_running = true;
            start_pruner = true;
        }
    }
    // Outside the lock: a spawn from a runtime thread may start the pruner at once, which locks.
    if (start_pruner)
        asio::co_spawn(AsyncRuntime::shared().executor(), run_pruner(m_uploads), asio::detached);
    // The senders go with the slot, outside the lock.
    slot.reset();
    return shared;
}

// Uploads and dictations draw on the same numbers and the same slot. Raising accepted here also
// means the id of a dictation cannot be used for an upload later.
std::expected<LiveTranscriptionLease, std::string> TranscriptionState::reserve_live(const std::string& request_id)
{
    const auto& prefix = request_id_prefix();
    std::lock_guard lock(m_uploads->mutex);
    auto& registry = m_uploads->registry;
    auto number = validate_request_id(prefix, registry, request_id);
    if (!number)
        return std::unexpected("The dictation request ID is invalid. Start again.");
    if (*number <= registry.accepted)
        return std::unexpected("This dictation session already ended or was canceled. Start a new recording.");
    if (registry.current || registry.live_reservation)
        return std::unexpected("Another voice input session is still finishing.");
    registry.accepted = *number;
    registry.live_reservation = request_id;
    return LiveTranscriptionLease(request_id, m_uploads);
}

UploadGuard::UploadGuard(TranscriptionState& state, std::string request_id)
    : m_state(&state)
    , m_request_id(std::move(request_id))
{
}

// The moved-from guard is marked finished, so its destructor does not complete an upload the new
// guard still owns.
UploadGuard::UploadGuard(UploadGuard&& other) noexcept
    : m_state(other.m_state)
    , m_request_id(std::move(other.m_request_id))
    , m_finished(std::exchange(other.m_finished, true))
{
}

UploadGuard::~UploadGuard()
{
    if (!m_finished)
        m_state->complete_upload(m_request_id, std::unexpected(stopped_early));
}

UploadOutcome UploadGuard::finish(UploadOutcome outcome)
{
    auto recorded = m_state->complete_upload(m_request_id, std::move(outcome));
    m_finished = true;
    return *recorded;
}

asio::awaitable<UploadOutcome> wait_for_upload(process::SharedOutcome<SharedUploadOutcome> receiver)
{
    // Nothing bounds the wait but the upload's own limits, which end it.
    auto waiting = receiver.wait_for(std::chrono::hours(24 * 365));
    auto value = co_await std::move(waiting);
    if (!value || !*value)
        co_return std::unexpected("The transcription result became unavailable. It was not uploaded again.");
    co_return **value;
}

LiveTranscriptionLease::LiveTranscriptionLease(std::string request_id, std::shared_ptr<SharedRegistry> registry)
    : m_request_id(std::move(request_id))
    , m_registry(std::move(registry))
{
}

void LiveTranscriptionLease::release()
{
    // Emptying the pointer first makes a second call, or the destructor after an explicit release,
    // do nothing. A moved-from lease holds null as well.
    auto registry = std::exchange(m_registry, nullptr);
    if (!registry)
        return;
    std::lock_guard lock(registry->mutex);
    if (registry->registry.live_reservation == m_request_id)
        registry->registry.live_reservation.reset();
}

}
