/*
 * Tests the live dictation commands: appending audio packets, finishing, and refusing to start
 * with a provider and model that are not live. The fixture builds its session by hand, so no task
 * drains the audio queue; packets stay there until a test pops them, and a test sets the session's
 * result itself. The error sentence tells why a packet was refused, and the session's cancel
 * signal tells a refusal that ends the session from one that leaves it running.
 */
#include "transcription/live_commands.hpp"

#include <gtest/gtest.h>

#include "ipc/shared_state.hpp"
#include "transcription_test_support.hpp"

namespace tavrin_vazi_lib::transcription {
namespace {

using tavrin_test::run_task;

// A session made by hand, as a start would leave it, without its task.
class LiveAppend : public ::testing::Test {
protected:
    LiveAppend()
    {
        // The reservation and the session must carry the same id, which the appends then send in
        // their header. The session also has to be the current one before a command can find it.
        m_id = *m_state->issue_request_id();
        auto lease = m_state->reserve_live(m_id);
        m_session = std::make_shared<LiveSession>(m_id, "gpt-live-transcribe", "main");
        m_state->live().current = m_session;
        m_lease.emplace(std::move(*lease));
    }

    CommandResult append(std::string sequence, std::string bytes, std::string commit = "0", std::string window = "main",
        std::string type = "application/octet-stream")
    {
        RawBody body;
        body.bytes.assign(bytes.begin(), bytes.end());
        // The header names are in mixed case, so an accepted packet also shows that they are
        // matched without regard to case.
        body.headers = { { "tavrin-transcription-id", m_id }, { "Tavrin-Audio-Sequence", sequence },
            { "TAVRIN-AUDIO-COMMIT", commit }, { "Content-Type", type } };
        CommandInvocation call("transcription_live_append", window, std::move(body), m_app);
        return live_append(call, *m_state);
    }

    std::optional<LiveAudio::Chunk> queued()
    {
        // Takes the message out of the queue, so successive calls walk through the packets in
        // order. An empty queue and a message that is not audio both answer nothing.
        auto message = m_session->audio->try_pop();
        if (!message)
            return std::nullopt;
        auto* chunk = std::get_if<LiveAudio::Chunk>(&message->message);
        return chunk ? std::optional(*chunk) : std::nullopt;
    }

    SharedState m_app;
    std::shared_ptr<TranscriptionState> m_state = std::make_shared<TranscriptionState>();
    std::string m_id;
    std::shared_ptr<LiveSession> m_session;
    // Declared last, so it is destroyed before the state it was reserved from.
    std::optional<LiveTranscriptionLease> m_lease;
};

std::string error_of(const CommandResult& result)
{
    return result ? "(accepted)" : result.error();
}

TEST_F(LiveAppend, PacketsAreTakenInOrderAndDuplicatesChangeNothing)
{
    EXPECT_TRUE(append("0", "ab"));
    EXPECT_TRUE(append("+1", "cd", "1"));
    // Sequence 1 was already taken as "+1". The repeat is accepted but its bytes are dropped: the
    // third packet popped below is "ef", not "zz".
    EXPECT_TRUE(append("1", "zz"));
    EXPECT_TRUE(append("2", "ef", "true"));
    EXPECT_EQ(queued()->audio, std::vector<std::uint8_t>({ 'a', 'b' }));
    auto second = queued();
    EXPECT_TRUE(second->commit);
    EXPECT_EQ(second->audio, std::vector<std::uint8_t>({ 'c', 'd' }));
    auto third = queued();
    EXPECT_EQ(third->audio, std::vector<std::uint8_t>({ 'e', 'f' }));
    EXPECT_FALSE(third->commit) << "only \"1\" commits";
    EXPECT_FALSE(queued());

    // Packets 0 to 2 are in, so 3 is due and 4 leaves a gap. The gap ends the session, which is
    // why even the packet that was due is refused afterwards.
    EXPECT_EQ(error_of(append("4", "gh")),
        "Live audio arrived out of order. Text already received has been kept; start dictation again.");
    EXPECT_TRUE(m_session->cancel.fired());
    EXPECT_EQ(error_of(append("3", "gh")), "Live dictation has stopped.");
}

TEST_F(LiveAppend, InvalidRequestsLeaveTheSessionRunning)
{
    // The appends run in order while this array is built, before the first check.
    // 18446744073709551616 is 2 to the power of 64, one more than 64 bits can hold. 48,001 bytes
    // is over the limit and odd as well; its sentence shows that the size is judged before the
    // evenness.
    const std::tuple<const char*, CommandResult, std::string> cases[] = {
        { "sequence -1", append("-1", "ab"), "Invalid live audio sequence." },
        { "sequence +", append("+", "ab"), "Invalid live audio sequence." },
        { "sequence overflow", append("18446744073709551616", "ab"), "Invalid live audio sequence." },
        { "empty packet", append("0", ""), "Invalid live audio packet." },
        { "odd packet", append("0", "abc"), "Invalid live audio packet." },
        { "48,001 bytes", append("0", std::string(48'001, 'x')), "Live audio packet exceeded its limit." },
        { "byte 256", append("0", "[1,256]", "0", "main", "application/json"), "Invalid live audio byte." },
        { "not an array", append("0", "{}", "0", "main", "application/json"), "Invalid live audio packet." },
        { "other window", append("0", "ab", "0", "settings"), "This live dictation session is no longer active." },
    };
    for (const auto& [name, result, sentence] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(error_of(result), sentence);
    }
    EXPECT_FALSE(m_session->cancel.fired());
    // Sequence 0 is still due, because the refused requests did not move the count on. 48,000
    // bytes is the largest packet accepted.
    EXPECT_TRUE(append("0", std::string(48'000, 'x')));
    EXPECT_TRUE(append("1", "[1,2]", "0", "main", "application/json"));
    EXPECT_EQ(queued()->audio.size(), 48'000u);
    EXPECT_EQ(queued()->audio, std::vector<std::uint8_t>({ 1, 2 }));
}

TEST_F(LiveAppend, AFullQueueEndsTheSessionButKeepsRoomForTheFinish)
{
    // Nothing takes packets out here, so numbers 0 to 47 stay queued. The 49th is refused although
    // one place is free, and that place is left for the finish message.
    for (int i = 0; i < 48; ++i)
        ASSERT_TRUE(append(std::to_string(i), "ab")) << i;
    EXPECT_EQ(error_of(append("48", "ab")),
        "Live dictation could not keep up with the audio. Text already received has been kept.");
    EXPECT_TRUE(m_session->cancel.fired());
    EXPECT_EQ(m_session->audio->free_places(), 1u);
}

TEST_F(LiveAppend, TheRecordingLimitIsTwentyEightPointEightMillionBytes)
{
    // Starts 4 bytes below the limit instead of sending it all. The next 4 bytes reach 28,800,000
    // exactly and still pass; the 2 after them go over.
    m_session->append.accepted_bytes = 28'800'000 - 4;
    EXPECT_TRUE(append("0", "abcd"));
    EXPECT_EQ(error_of(append("1", "ab")),
        "Live dictation reached its recording limit. Text already received has been kept.");
}

TEST_F(LiveAppend, FinishQueuesOnceAndStopsFurtherAudio)
{
    auto finishing = tavrin_test::start_task(live_finish(*m_state, "main", m_id));
    // The finish runs at the same time as the test, so its message is awaited, for about a second
    // at most. Without this the append below could arrive first and be accepted.
    for (int i = 0; i < 100 && m_session->audio->free_places() == LiveAudioQueue::capacity; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(error_of(append("0", "ab")), "Live dictation has stopped.");
    auto message = m_session->audio->try_pop();
    ASSERT_TRUE(message);
    EXPECT_TRUE(std::holds_alternative<LiveAudio::Finish>(message->message));
    // The session ends with its text; a second finish answers the same.
    m_session->result_setter->set(std::string("All done."));
    EXPECT_EQ(finishing.get(), "All done.");
    EXPECT_EQ(run_task(live_finish(*m_state, "main", m_id)), "All done.");
    EXPECT_FALSE(m_session->audio->try_pop()) << "nothing more was queued";
    EXPECT_EQ(run_task(live_finish(*m_state, "other", m_id)),
        std::unexpected("This live dictation session is no longer active."));
}

TEST(LiveStart, OnlyTheLiveOpenAiModelStarts)
{
    auto state = std::make_shared<TranscriptionState>();
    auto keys = std::make_shared<TranscriptionKeys>();
    auto id = *state->issue_request_id();
    const std::string refusal = "This provider and model do not support live dictation. Choose a Live dictation model "
                                "in Settings \u203a Voice input.";
    // In the first pair the model is the live one but the provider is wrong; in the second the
    // provider is right but the model is not live. Both halves must match for a start.
    for (auto [provider, model] : { std::pair { TranscriptionProvider::openrouter, "gpt-live-transcribe" },
             std::pair { TranscriptionProvider::openai, "gpt-transcribe" } }) {
        LiveContext context { state, keys, {}, [](auto, const auto&) { return true; } };
        EXPECT_EQ(run_task(live_start(context, "main", id, provider, model)), std::unexpected(refusal));
    }
    // No reservation was taken.
    EXPECT_TRUE(state->reserve_live(id));
}

}
}
