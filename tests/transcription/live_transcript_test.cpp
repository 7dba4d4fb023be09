/*
 * Checks how a live transcript is put together from pieces that arrive in any order. Text comes in
 * through update, as growing deltas or as a completed text, while commit links an item to the one
 * spoken before it; combined and ordered_items read the result along those links. The boolean
 * beside the combined text says whether it is still provisional. The remaining tests cover refused
 * commits, the limits and the JSON form of the events.
 */
#include "transcription/live_transcript.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::live_transcription {
namespace {

const std::string lost = "Live dictation lost its connection. Text already received has been kept; start dictation "
                         "again to continue.";
const std::string invalid_order
    = "Live dictation returned an invalid transcript order. Text already received has been kept.";

TEST(LiveTranscript, DeltasGrowAndACompletedTextReplacesThem)
{
    Transcript transcript;
    ASSERT_TRUE(transcript.update("a", "Hel", false));
    ASSERT_TRUE(transcript.update("a", "lo", false));
    EXPECT_EQ(transcript.combined(), std::make_pair(std::string("Hello"), true));
    // A completed text is trimmed and takes the place of the deltas. The late delta that follows
    // is accepted without an error but changes nothing.
    ASSERT_TRUE(transcript.update("a", " Hello. ", true));
    ASSERT_TRUE(transcript.update("a", " late", false));
    EXPECT_EQ(transcript.combined(), std::make_pair(std::string("Hello."), true)) << "not committed yet";
    ASSERT_TRUE(transcript.commit("a", std::nullopt));
    EXPECT_EQ(transcript.combined(), std::make_pair(std::string("Hello."), false));
}

TEST(LiveTranscript, CommitsPutItemsInSpokenOrder)
{
    Transcript transcript;
    transcript.update("c", "three", true);
    transcript.update("x", "loose", false);
    transcript.update("b", "two", true);
    transcript.update("a", "one", true);
    ASSERT_TRUE(transcript.commit("a", std::nullopt));
    // Item c names b as its predecessor before b itself is committed. The order is read from the
    // head along the links, so c stays out until b closes the gap and then both appear.
    ASSERT_TRUE(transcript.commit("c", "b"));
    EXPECT_EQ(transcript.ordered_items(), (std::vector<std::string> { "a" }));
    ASSERT_TRUE(transcript.commit("b", "a"));
    EXPECT_EQ(transcript.ordered_items(), (std::vector<std::string> { "a", "b", "c" }));
    // The uncommitted x arrived second but comes after all committed items.
    EXPECT_EQ(transcript.combined().first, "one two three loose");
    EXPECT_FALSE(transcript.complete(3)) << "an uncommitted segment is still there";
}

TEST(LiveTranscript, RefusedCommitsLeaveTheTranscriptAlone)
{
    // One commit tried on top of earlier ones that must all succeed. An empty refusal means that
    // the commit must be accepted.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::optional<std::string>>> before;
        std::string item;
        std::optional<std::string> previous;
        std::optional<std::string> refusal;
    };
    // The order must stay a single chain: one head, one successor for each item and no way back to
    // an earlier item. Repeating the very same commit is harmless, while the same item with
    // another predecessor is refused. Ids must be 1 to 256 bytes long.
    const Case cases[] = {
        { "same commit again", { { "a", std::nullopt } }, "a", std::nullopt, std::nullopt },
        { "same item, other previous", { { "a", std::nullopt } }, "a", "b", lost },
        { "second head", { { "a", std::nullopt } }, "b", std::nullopt, invalid_order },
        { "two after one", { { "a", "x" } }, "b", "x", invalid_order },
        { "itself as previous", {}, "a", "a", lost },
        { "a cycle", { { "a", "b" } }, "b", "a", lost },
        { "empty id", {}, "", std::nullopt, lost },
        { "257-byte id", {}, std::string(257, 'i'), std::nullopt, lost },
        { "256-byte id", {}, std::string(256, 'i'), std::nullopt, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Transcript transcript;
        for (const auto& [item, previous] : c.before)
            ASSERT_TRUE(transcript.commit(item, previous));
        auto count = transcript.committed_count();
        auto result = transcript.commit(c.item, c.previous);
        if (c.refusal) {
            EXPECT_EQ(result, std::unexpected(*c.refusal));
            // A refusal must come before any change, so the number of committed items stays as it
            // was.
            EXPECT_EQ(transcript.committed_count(), count);
        } else {
            EXPECT_TRUE(result);
        }
    }
}

TEST(LiveTranscript, CompleteNeedsEveryCommittedItemAndNothingElse)
{
    Transcript transcript;
    EXPECT_TRUE(transcript.complete(0));
    transcript.update("a", "one", true);
    transcript.update("b", "two", true);
    transcript.commit("a", std::nullopt);
    transcript.commit("b", "a");
    EXPECT_TRUE(transcript.complete(2));
    // Both items are finished, but the caller expects three commits, so one is still to come.
    EXPECT_FALSE(transcript.complete(3));
    // A segment that was never committed blocks completion even when it is blank, and it adds no
    // space to the combined text.
    transcript.update("c", "   ", false);
    EXPECT_FALSE(transcript.complete(2));
    EXPECT_EQ(transcript.combined(), std::make_pair(std::string("one two"), true)) << "blank text still counts as provisional";
}

TEST(LiveTranscript, LimitsOnSegmentsAndText)
{
    Transcript transcript;
    // An overlong id is refused with the same sentence as too many segments.
    EXPECT_EQ(transcript.update(std::string(257, 'i'), "x", false),
        std::unexpected("Live dictation returned too many transcript segments."));
    // Segments count even with empty text, so 1,024 of them fill the transcript and the next new
    // id is refused.
    for (int i = 0; i < 1'024; ++i)
        ASSERT_TRUE(transcript.update("item" + std::to_string(i), "", false));
    EXPECT_EQ(transcript.update("one-more", "x", false),
        std::unexpected("Live dictation returned too many transcript segments."));

    Transcript wordy;
    // The two texts hold 99,999 characters, or 100,000 with the space that joins them; a single
    // further character is refused.
    ASSERT_TRUE(wordy.update("a", std::string(50'000, 'a'), false));
    ASSERT_TRUE(wordy.update("b", std::string(49'999, 'b'), false));
    EXPECT_EQ(wordy.update("b", "b", false),
        std::unexpected("Live dictation returned too much text. Text already received has been kept."));
}

TEST(LiveEvents, CarryTheirTypeFirst)
{
    // The dumped text is compared, not the parsed value, because the order of the keys is part of
    // what is tested.
    EXPECT_EQ(to_json(LiveEvent::transcript_of("id-1", { "Hi", true })).dump(),
        R"({"type":"transcript","id":"id-1","text":"Hi","provisional":true})");
    EXPECT_EQ(to_json(LiveEvent::error_of("id-1", "Oops.")).dump(), R"({"type":"error","id":"id-1","message":"Oops."})");
}

}
}
