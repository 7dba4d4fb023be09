/*
 * Checks the bookkeeping that decides whether a recording may be uploaded or a live session may
 * start. Ids come from issue_request_id and are used up in increasing order; begin_upload answers
 * with a started upload, a running one to join, a kept result or a refusal. The guard of a started
 * upload records the outcome, which later deliveries of the same recording read until it is
 * pruned. Uploads and live reservations share one slot, so either kind keeps the other out while
 * it lasts.
 */
#include "transcription/transcription_state.hpp"

#include <gtest/gtest.h>

#include "support/async_support.hpp"

namespace tavrin_vazi_lib::transcription {
namespace {

using namespace std::chrono_literals;
using tavrin_test::run_task;

const std::string invalid_id = "The transcription request ID is invalid. Start a new recording.";
const std::string reused = "The transcription request ID was reused for a different recording.";
const std::string already = "This recording was already processed or canceled. Its result is no longer available; it "
                            "was not uploaded again.";
const std::string another = "Another recording is still being transcribed.";
const std::string canceled = "Transcription canceled.";

// A clock the test moves by hand.
struct ManualClock {
    // Held through a shared pointer that the limits' closure copies, so advance() is seen by a
    // state built earlier from those limits.
    std::shared_ptr<TranscriptionLimits::Clock::time_point> now
        = std::make_shared<TranscriptionLimits::Clock::time_point>(TranscriptionLimits::Clock::now());
    TranscriptionLimits limits()
    {
        TranscriptionLimits limits;
        limits.now = [now = now] { return *now; };
        return limits;
    }
    void advance(TranscriptionLimits::Duration by) { *now += by; }
};

// Identifies a recording by provider, model and sound hash. The other hash bytes stay zero, so a
// different first byte is enough to stand for different sound.
UploadFingerprint fingerprint(std::string model = "gpt-transcribe", unsigned char first = 1)
{
    UploadFingerprint print { TranscriptionProvider::openai, std::move(model), {} };
    print.audio_sha256[0] = first;
    return print;
}

// Gives a readable placeholder when the upload was not refused, so a failed comparison prints text
// instead of throwing from the variant.
std::string refusal(const BeginUpload& begun)
{
    auto* refused = std::get_if<UploadRefused>(&begun);
    return refused ? refused->sentence : "(not refused)";
}

UploadOutcome finished_outcome(const BeginUpload& begun)
{
    auto* finished = std::get_if<UploadFinished>(&begun);
    // The placeholder is an error outcome, so it cannot be mistaken for a transcribed text.
    return finished ? *finished->outcome : UploadOutcome(std::unexpected("(not finished)"));
}

// Most tests run with these defaults, so a change to one of them should be a deliberate one and
// show up here.
TEST(TranscriptionLimits, TheRealValues)
{
    TranscriptionLimits limits;
    EXPECT_EQ(limits.result_retention, 600s);
    EXPECT_EQ(limits.model_list_fresh, 1'800s);
    EXPECT_EQ(limits.model_list_forced_fresh, 10s);
    EXPECT_EQ(limits.key_read, 4s);
    EXPECT_EQ(limits.key_write, 10s);
    EXPECT_EQ(limits.connect, 15s);
    EXPECT_EQ(limits.upload, 180s);
    EXPECT_EQ(limits.model_list, 20s);
    EXPECT_EQ(limits.live_start, 25s);
    EXPECT_EQ(limits.live_finish, 60s);
    EXPECT_EQ(limits.live_session, 660s);
    EXPECT_EQ(limits.live_idle, 90s);
    EXPECT_EQ(limits.live_finish_wait, 45s);
    EXPECT_EQ(limits.live_send, 5s);
    EXPECT_EQ(limits.live_tick, 1s);
}

TEST(RequestIds, AreNumberedFromOneAfterOneProcessPrefix)
{
    TranscriptionState state;
    auto first = state.issue_request_id();
    auto second = state.issue_request_id();
    ASSERT_TRUE(first && second);
    // 36 characters of UUID, a hyphen and 16 hexadecimal digits make 53.
    EXPECT_EQ(first->size(), 53u);
    EXPECT_TRUE(first->ends_with("-0000000000000001")) << *first;
    EXPECT_TRUE(second->ends_with("-0000000000000002")) << *second;
    EXPECT_EQ(first->substr(0, 36), second->substr(0, 36));
    EXPECT_EQ((*first)[14], '4');  // a version-4 UUID

    // Another state has another prefix, so its first id is refused here although its number has
    // been issued in both.
    TranscriptionState other;
    auto foreign = other.issue_request_id();
    EXPECT_EQ(refusal(state.begin_upload(*foreign, fingerprint())), invalid_id);
}

TEST(RequestIds, OnlyIssuedWellFormedIdsAreValid)
{
    TranscriptionState state;
    auto id = *state.issue_request_id();
    auto prefix = id.substr(0, 36);
    // Each entry departs from the pattern of a prefix, a hyphen and 16 digits, or has a number
    // that was not issued. The one without a hyphen has 17 digits, so its length is still 53 and
    // the length alone would not reveal it.
    const std::pair<const char*, std::string> cases[] = {
        { "upper-case digits", prefix + "-000000000000000A" },
        { "fifteen digits", prefix + "-000000000000001" },
        { "seventeen digits", prefix + "-00000000000000001" },
        { "number zero", prefix + "-0000000000000000" },
        { "not issued yet", prefix + "-0000000000000002" },
        { "no hyphen", prefix + "00000000000000001" },
        { "other prefix", "00000000-0000-4000-8000-000000000000-0000000000000001" },
    };
    for (const auto& [name, bad] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(refusal(state.begin_upload(bad, fingerprint())), invalid_id);
    }
    // The refused attempts used nothing up, so the real id still starts.
    EXPECT_TRUE(std::holds_alternative<UploadStarted>(state.begin_upload(id, fingerprint())));
}

TEST(Uploads, ARepeatedDeliveryJoinsTheRunningUploadAndThenReadsTheKeptResult)
{
    TranscriptionState state;
    auto id = *state.issue_request_id();
    auto begun = state.begin_upload(id, fingerprint());
    // A reference into begun, which holds the guard; begun must therefore stay alive until the
    // upload is finished.
    auto& started = std::get<UploadStarted>(begun);

    auto joined = state.begin_upload(id, fingerprint());
    ASSERT_TRUE(std::holds_alternative<UploadInFlight>(joined));
    // The id alone is not enough to join. Another model or other sound under the same id is
    // refused, both while the upload runs and after it has finished.
    EXPECT_EQ(refusal(state.begin_upload(id, fingerprint("whisper-1"))), reused);
    EXPECT_EQ(refusal(state.begin_upload(id, fingerprint("gpt-transcribe", 2))), reused);

    auto next = *state.issue_request_id();
    // A refusal for a busy slot does not use the id up; the same id starts at the end of this
    // test.
    EXPECT_EQ(refusal(state.begin_upload(next, fingerprint())), another);

    EXPECT_EQ(started.guard.finish(std::string("hello")), UploadOutcome("hello"));
    // The receiver was taken before the finish and still delivers the result when read afterwards.
    EXPECT_EQ(run_task(wait_for_upload(std::get<UploadInFlight>(joined).receiver)), UploadOutcome("hello"));
    EXPECT_EQ(finished_outcome(state.begin_upload(id, fingerprint())), UploadOutcome("hello"));
    EXPECT_EQ(refusal(state.begin_upload(id, fingerprint("whisper-1"))), reused);
    // The next id may start now.
    EXPECT_TRUE(std::holds_alternative<UploadStarted>(state.begin_upload(next, fingerprint())));
}

// Five is issued and never used, but once six has started, every lower id is too late. Without a
// kept result for it, the answer is that it was already processed.
TEST(Uploads, IdsAreUsedInIncreasingOrder)
{
    TranscriptionState state;
    for (int i = 0; i < 4; ++i)
        state.issue_request_id();
    auto five = *state.issue_request_id();
    auto six = *state.issue_request_id();
    {
        auto begun = state.begin_upload(six, fingerprint());
        std::get<UploadStarted>(begun).guard.finish(std::string("six"));
    }
    EXPECT_EQ(refusal(state.begin_upload(five, fingerprint())), already);
}

TEST(Uploads, CancellingARunningUploadRecordsTheCancellationForEveryone)
{
    TranscriptionState state;
    auto id = *state.issue_request_id();
    auto begun = state.begin_upload(id, fingerprint());
    auto& started = std::get<UploadStarted>(begun);
    auto joined = std::get<UploadInFlight>(state.begin_upload(id, fingerprint()));

    // Cancelling fires the signal but leaves the upload to its guard, so the slot and the final
    // outcome are settled by finish().
    state.cancel(id);
    EXPECT_TRUE(started.cancel.fired());
    // The provider's text came too late: the cancellation wins.
    EXPECT_EQ(started.guard.finish(std::string("late text")), UploadOutcome(std::unexpected(canceled)));
    EXPECT_EQ(run_task(wait_for_upload(joined.receiver)), UploadOutcome(std::unexpected(canceled)));
    EXPECT_EQ(finished_outcome(state.begin_upload(id, fingerprint())), UploadOutcome(std::unexpected(canceled)));

    // Cancelling once more forgets the kept result.
    state.cancel(id);
    EXPECT_EQ(refusal(state.begin_upload(id, fingerprint())), already);
}

// An upload and a live session draw on the same ids, so one cancel closes an unused id to both,
// each answering with its own sentence.
TEST(Uploads, CancellingBeforeUseMakesTheIdUnusableForBothKinds)
{
    TranscriptionState state;
    auto id = *state.issue_request_id();
    state.cancel(id);
    EXPECT_EQ(refusal(state.begin_upload(id, fingerprint())), already);
    EXPECT_EQ(state.reserve_live(id).error(),
        "This dictation session already ended or was canceled. Start a new recording.");

    // Unknown, malformed and overlong ids change nothing.
    auto next = *state.issue_request_id();
    // If one of these were taken for a real id, the start below would be refused. The second
    // differs from a valid id by a single trailing character.
    state.cancel("nonsense");
    state.cancel(next + "x");
    state.cancel(std::string(65, 'a'));
    EXPECT_TRUE(std::holds_alternative<UploadStarted>(state.begin_upload(next, fingerprint())));
}

TEST(Uploads, AGuardDroppedUnfinishedRecordsTheStoppedSentence)
{
    TranscriptionState state;
    auto id = *state.issue_request_id();
    {
        // The block ends without a call to finish(), so the guard's destructor has to record an
        // outcome; without one, later deliveries would wait for a result that cannot come.
        auto begun = state.begin_upload(id, fingerprint());
        ASSERT_TRUE(std::holds_alternative<UploadStarted>(begun));
    }
    EXPECT_EQ(finished_outcome(state.begin_upload(id, fingerprint())),
        UploadOutcome(std::unexpected("The transcription stopped before its result was received. It may still be "
                                      "billed; Tavrin Zedi did not retry it.")));
}

TEST(Uploads, SixteenResultsAreKeptForTenMinutes)
{
    ManualClock clock;
    TranscriptionState state(clock.limits());
    std::vector<std::string> ids;
    // Seventeen results are one more than is kept, so the first is dropped while the second
    // remains. The clock does not move meanwhile, which rules out age as the cause.
    for (int i = 0; i < 17; ++i) {
        ids.push_back(*state.issue_request_id());
        auto begun = state.begin_upload(ids.back(), fingerprint());
        std::get<UploadStarted>(begun).guard.finish(std::string("text"));
    }
    EXPECT_EQ(refusal(state.begin_upload(ids[0], fingerprint())), already);
    EXPECT_EQ(finished_outcome(state.begin_upload(ids[1], fingerprint())), UploadOutcome("text"));

    // A result lasts while its age is below 600 seconds: at 599 it is still read, and one second
    // later it is gone. Reading it at 599 does not extend its life.
    clock.advance(599s);
    EXPECT_EQ(finished_outcome(state.begin_upload(ids[16], fingerprint())), UploadOutcome("text"));
    clock.advance(1s);
    EXPECT_EQ(refusal(state.begin_upload(ids[16], fingerprint())), already);
}

TEST(Uploads, ResultsArePrunedByTotalSize)
{
    TranscriptionState state;
    auto first = *state.issue_request_id();
    auto second = *state.issue_request_id();
    for (const auto& id : { first, second }) {
        auto begun = state.begin_upload(id, fingerprint());
        // Two results are far below the limit of sixteen, but together they hold 2,200,000
        // characters, so the older one is dropped for size.
        std::get<UploadStarted>(begun).guard.finish(std::string(1'100'000, 'x'));
    }
    EXPECT_EQ(refusal(state.begin_upload(first, fingerprint())), already);
    EXPECT_TRUE(finished_outcome(state.begin_upload(second, fingerprint())).has_value());
}

TEST(LiveReservation, TakesTheOneSlotAndReleasesItOnlyForItsOwnId)
{
    TranscriptionState state;
    auto upload_id = *state.issue_request_id();
    auto live_id = *state.issue_request_id();
    auto later = *state.issue_request_id();

    EXPECT_EQ(state.reserve_live("bad").error(), "The dictation request ID is invalid. Start again.");
    {
        auto begun = state.begin_upload(upload_id, fingerprint());
        // Being refused for a busy slot does not spend the id: live_id gets its reservation once
        // the upload has finished.
        EXPECT_EQ(state.reserve_live(live_id).error(), "Another voice input session is still finishing.");
        std::get<UploadStarted>(begun).guard.finish(std::string("x"));
    }
    // The lease holds the slot for as long as it lives or until release() is called, so it is kept
    // in a variable here.
    auto lease = state.reserve_live(live_id);
    ASSERT_TRUE(lease);
    EXPECT_EQ(state.reserve_live(later).error(), "Another voice input session is still finishing.");
    EXPECT_EQ(refusal(state.begin_upload(later, fingerprint())), another);
    {
        // A lease of another id leaves the reservation alone.
        LiveTranscriptionLease stranger("someone-else", state.uploads());
    }
    EXPECT_EQ(state.reserve_live(later).error(), "Another voice input session is still finishing.");
    lease->release();
    // This id was turned away several times above and still works, because only taking the slot or
    // cancelling uses an id up.
    EXPECT_TRUE(state.reserve_live(later));
    EXPECT_EQ(state.reserve_live(live_id).error(),
        "This dictation session already ended or was canceled. Start a new recording.");
}

}
}
