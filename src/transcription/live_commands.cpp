/*
 * Lets the page drive a live dictation session that runs on its own. Starting creates a session or
 * rejoins the running one, appending checks audio packets and puts them in its queue, and
 * finishing queues an end marker and waits for the text. The three meet in the LiveSession and
 * reach it through that queue, its start and result signals and its cancel event. The append mutex
 * keeps the packet order, the byte count and the finish flag together, so no audio is queued
 * behind the end marker. A gap in the audio cannot be mended, so it cancels the session.
 */
#include "transcription/live_commands.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/event_hub.hpp"
#include "provider_auth/model_service_settings.hpp"
#include "transcription/live_connection.hpp"
#include "transcription/live_transcript.hpp"
#include "transcription/upload.hpp"

namespace tavrin_vazi_lib::transcription {

namespace asio = boost::asio;

namespace {

using namespace command_helpers;

constexpr std::size_t most_packet_bytes = 48'000;
// Equal to 600 packets of the largest size: 600 times 48,000 bytes.
constexpr std::uint64_t most_session_bytes = 28'800'000;
constexpr const char* live_lost_sentence = "Live dictation lost its connection. Text already received has been kept; "
                                        "start dictation again to continue.";
constexpr const char* live_state_missing = "Voice input is not ready yet. Try again in a moment.";

// Accepts decimal digits with at most one plus sign in front: "+7" gives 7, while "++7", "-1" and
// a number beyond 64 bits give nothing.
std::optional<std::uint64_t> parse_sequence(std::string_view text)
{
    if (text.empty() || !ascii::visible_or_tab(text))
        return std::nullopt;
    if (text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The parser stops at the first character that is no digit and still reports success, so the
    // end is compared too: "12a" stops after two characters and is refused.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Fixes the event name and the text form of the payload, so the session itself supplies just a
// window label and a JSON value.
EmitLive page_emitter()
{
    return [](std::string_view label, const nlohmann::ordered_json& payload) {
        return emit_event_text_to(label, live_transcription::live_event_name, payload.dump());
    };
}

// Waits for a signal's value with a time limit, waking also when the session is cancelled.
template<typename T>
asio::awaitable<std::expected<T, process::OutcomeMissing>> wait_signal(
    const process::SharedOutcome<T>& signal, const process::OneShotEvent& cancel, TranscriptionLimits::Duration limit,
    bool& was_canceled)
{
    // One deadline for the whole wait; the short turns below use it up and do not extend it.
    auto deadline = TranscriptionLimits::Clock::now() + limit;
    // The signal is waited for in short turns so that a cancellation is seen within one.
    for (;;) {
        // Looked at before the signal, so a cancelled session is reported as cancelled even if its
        // value has just arrived.
        if (cancel.fired()) {
            // The error returned is the same as for a signal that closed by itself; this flag lets
            // the caller tell the two apart.
            was_canceled = true;
            co_return std::unexpected(process::OutcomeMissing::closed);
        }
        auto left = deadline - TranscriptionLimits::Clock::now();
        if (left <= TranscriptionLimits::Duration::zero())
            co_return std::unexpected(process::OutcomeMissing::timed_out);
        // The last turn shrinks to the time left. With 30 milliseconds to go it waits 30, not 100,
        // so the limit is kept.
        auto waiting = signal.wait_for(std::min(left, TranscriptionLimits::Duration(std::chrono::milliseconds(100))));
        auto value = co_await std::move(waiting);
        // A turn that merely timed out goes round again; a value or a closed signal ends the wait.
        if (value || value.error() == process::OutcomeMissing::closed)
            co_return value;
    }
}

}

// The headers are checked and the packet is decoded before the session's mutex is taken, so a
// large body does not hold up other calls. Malformed input is refused and leaves the session
// running, whereas a gap, the recording limit or a full queue cancels it.
CommandResult live_append(const CommandInvocation& call, TranscriptionState& state)
{
    const RawBody* body = call.raw_body();
    if (body == nullptr)
        return fail("Invalid live audio packet.");
    auto id = body->header("tavrin-transcription-id");
    if (!id || !ascii::visible_or_tab(*id))
        return fail("Missing live dictation session.");
    auto sequence_text = body->header("tavrin-audio-sequence");
    auto sequence = sequence_text ? parse_sequence(*sequence_text) : std::nullopt;
    if (!sequence)
        return fail("Invalid live audio sequence.");
    auto commit_text = body->header("tavrin-audio-commit");
    bool commit = commit_text && *commit_text == "1";
    auto session = state.live().session(*id, call.window_label());
    if (!session)
        return fail(std::move(session).error());

    std::vector<std::uint8_t> packet;
    auto type = body->header("content-type");
    // The content type chooses between two forms of the same audio: a JSON array of byte values,
    // or the bytes themselves. Both are held to the same packet limit.
    if (type && ascii::starts_with_ignoring_case(*type, "application/json")) {
        std::string_view text(reinterpret_cast<const char*>(body->bytes.data()), body->bytes.size());
        auto bytes = read_byte_array(text, most_packet_bytes);
        if (!bytes) {
            // Tell a wrong element from a wrong shape: a JSON array of other values is a bad byte.
            auto parsed = nlohmann::json::parse(text, nullptr, false);
            bool bad_byte = bytes.error() == ByteArrayError::invalid && parsed.is_array()
                && parsed.size() <= most_packet_bytes;
            return fail(bad_byte ? "Invalid live audio byte." : "Invalid live audio packet.");
        }
        packet = std::move(*bytes);
    } else {
        if (body->bytes.size() > most_packet_bytes)
            return fail("Live audio packet exceeded its limit.");
        packet = body->bytes;
    }
    // Bytes have to come in whole pairs: a packet of 4 is taken, one of 3 or none is refused.
    if (packet.empty() || packet.size() % 2 != 0)
        return fail("Invalid live audio packet.");

    auto& live = **session;
    std::lock_guard lock(live.append_mutex);
    // Has to be tested under the lock, because live_finish sets its flag and queues the end marker
    // under the same one. Otherwise a packet could slip in behind the marker.
    if (live.cancel.fired() || live.append.finish_requested || !live.result.pending())
        return fail("Live dictation has stopped.");
    // A packet delivered twice is answered as a success and dropped. With 5 as the next number, 4
    // is ignored, 5 is queued and 6 ends the session.
    if (*sequence < live.append.next_sequence)
        return nlohmann::json(nullptr);
    if (*sequence > live.append.next_sequence) {
        live.cancel.fire();
        return fail("Live audio arrived out of order. Text already received has been kept; start dictation again.");
    }
    // The limit itself may be reached exactly; the packet that would pass it is not queued.
    if (live.append.accepted_bytes + packet.size() > most_session_bytes) {
        live.cancel.fire();
        return fail("Live dictation reached its recording limit. Text already received has been kept.");
    }
    // Noted now because the push moves the packet away, and the byte count below still needs its
    // size.
    auto size = packet.size();
    // One place always stays free for the finish.
    if (live.audio->free_places() < 2 || !live.audio->try_push(LiveAudio { LiveAudio::Chunk { std::move(packet), commit } })) {
        live.cancel.fire();
        return fail("Live dictation could not keep up with the audio. Text already received has been kept.");
    }
    // Both counters move only once the queue has taken the packet, so they describe what was
    // really queued.
    ++live.append.next_sequence;
    live.append.accepted_bytes += size;
    return nlohmann::json(nullptr);
}

asio::awaitable<std::expected<void, std::string>> live_start(
    LiveContext context, std::string window_label, std::string id, TranscriptionProvider provider, std::string model)
{
    if (provider != TranscriptionProvider::openai || model != "gpt-live-transcribe")
        co_return std::unexpected("This provider and model do not support live dictation. Choose a Live dictation "
                                  "model in Settings \u203a Voice input.");
    // Taken before the context is moved into the session below, after which the context must not
    // be used here.
    auto& state = *context.state;
    std::shared_ptr<LiveSession> session;
    {
        // Held from the look-up until the session is spawned, so two starts with the same id
        // cannot both create one. It is released before the wait for the start signal.
        std::lock_guard lock(state.live().mutex);
        auto& current = state.live().current;
        if (current && current->id == id) {
            // A repeated start joins the running session only if the model and window match and it
            // has not ended, been cancelled or been asked to finish.
            bool reusable = current->model == model && current->window_label == window_label && current->result.pending()
                && !current->cancel.fired();
            if (reusable) {
                // The append mutex is taken inside the live mutex. Code that needs both must keep
                // this order, or two calls could block each other for good.
                std::lock_guard append(current->append_mutex);
                reusable = !current->append.finish_requested;
            }
            if (!reusable)
                co_return std::unexpected("This dictation session already ended. Start a new recording.");
            session = current;
        } else {
            // Reserved before the current session is replaced, so a refusal leaves the earlier one
            // in place.
            auto lease = state.reserve_live(id);
            if (!lease)
                co_return std::unexpected(std::move(lease).error());
            session = std::make_shared<LiveSession>(id, model, window_label);
            current = session;
            spawn_live_session(std::move(context), session, std::move(*lease));
        }
    }
    bool canceled = false;
    auto waiting = wait_signal(session->start, session->cancel, state.limits().live_start, canceled);
    auto started = co_await std::move(waiting);
    if (canceled)
        co_return std::unexpected("Live dictation canceled.");
    if (started) {
        // The signal's value is itself optional: a sentence inside says why the start failed, and
        // an empty one means that dictation is running.
        if (*started)
            co_return std::unexpected(std::move(**started));
        co_return std::expected<void, std::string> {};
    }
    if (started.error() == process::OutcomeMissing::closed)
        co_return std::unexpected(live_lost_sentence);
    // The page is told that the start failed, so the session is stopped too and does not come up
    // late with nobody using it.
    session->cancel.fire();
    co_return std::unexpected("The live dictation connection did not start in time. Try again.");
}

asio::awaitable<std::expected<std::string, std::string>> live_finish(
    TranscriptionState& state, std::string window_label, std::string id)
{
    auto found = state.live().session(id, window_label);
    if (!found)
        co_return std::unexpected(std::move(found).error());
    auto session = *found;
    {
        std::lock_guard lock(session->append_mutex);
        // Only the first finish queues the marker. A repeated one goes straight to waiting for the
        // same result, so it can receive the same text.
        if (!session->append.finish_requested && session->result.pending()) {
            session->append.finish_requested = true;
            // live_append takes audio only while two places are free, so one remains for the
            // marker after the last packet. If the push fails all the same, the session is given
            // up as lost.
            if (!session->audio->try_push(LiveAudio { LiveAudio::Finish {} })) {
                session->cancel.fire();
                co_return std::unexpected(live_lost_sentence);
            }
        }
    }
    auto waiting = session->result.wait_for(state.limits().live_finish);
    auto result = co_await std::move(waiting);
    // The value already holds either the text or the session's own error sentence, and is passed
    // on unchanged.
    if (result)
        co_return std::move(*result);
    if (result.error() == process::OutcomeMissing::closed)
        co_return std::unexpected(live_lost_sentence);
    // Ends a session that is still working after the limit, since this caller no longer waits for
    // its result.
    session->cancel.fire();
    co_return std::unexpected("Live dictation did not finish in time. Text already received has been kept.");
}

void register_live_commands(CommandRegistry& registry)
{
    // Registered as a direct command because appending does not suspend: it either queues the
    // packet or refuses it at once.
    registry.add_direct("transcription_live_append", [](const CommandInvocation& call) -> CommandResult {
        auto state = call.state().try_get<TranscriptionState>();
        if (!state)
            return fail(live_state_missing);
        return live_append(call, *state);
    });

    registry.add_task("transcription_live_start", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(id, call.required<std::string>("id"));
        TAVRIN_DECODE(provider_value, call.required_value("provider"));
        auto provider = decode_provider(*provider_value);
        if (!provider)
            co_return fail(invalid_args_message(call.name(), "provider", provider.error()));
        TAVRIN_DECODE(model, call.required<std::string>("model"));
        auto state = call.state().try_get<TranscriptionState>();
        auto keys = call.state().try_get<TranscriptionKeys>();
        if (!state || !keys)
            co_return fail(live_state_missing);
        // The context goes on into the session, which keeps running after this command has
        // answered, so it carries the state, the keys and the way to reach the page with it.
        LiveContext context { state, keys, TranscriptionEndpoints::from(model_service_settings(call.state())), page_emitter() };
        auto starting = live_start(std::move(context), std::string(call.window_label()), std::move(*id), *provider, std::move(*model));
        auto started = co_await std::move(starting);
        co_return answer_null(std::move(started));
    });

    registry.add_task("transcription_live_finish", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(id, call.required<std::string>("id"));
        TAVRIN_REQUIRE_STATE(state, TranscriptionState, live_state_missing)
        auto finishing = live_finish(*state, std::string(call.window_label()), std::move(*id));
        auto text = co_await std::move(finishing);
        if (!text)
            co_return fail(std::move(text).error());
        co_return answer_value(nlohmann::json(std::move(*text)));
    });
}

}
