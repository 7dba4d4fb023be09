#include "transcription/live_connection.hpp"

#include <gtest/gtest.h>

#include "transcription/live_commands.hpp"
#include "transcription_stand_in.hpp"
#include "transcription_test_support.hpp"

namespace tavrin_vazi_lib::transcription {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tavrin_test::run_task;

class LiveConnection : public tavrin_test::TranscriptionTest {
protected:
    LiveConnection() { save_key(openai_key_account, m_script.key); }

    LiveContext live_context(std::string host = "api.openai.com")
    {
        TranscriptionEndpoints endpoints;
        endpoints.openai_base = "https://" + host;
        endpoints.trusted_ca_file = tavrin_test::TestCertificates::shared().ca_file;
        endpoints.connect_to = { host + ":443:127.0.0.1:" + std::to_string(m_stand_in.port()) };
        return { m_state, m_keys, endpoints, [this](std::string_view label, const nlohmann::ordered_json& payload) {
                    // The session may report from another thread than the test's, so this lock
                    // pairs with the one in events(). The payload is parsed again to turn ordered
                    // JSON into plain json, which is easier to compare but loses the key order.
                    std::lock_guard lock(m_events_mutex);
                    m_events.emplace_back(std::string(label), json::parse(payload.dump()));
                    // The answer tells the session whether its window still exists; false makes it
                    // end, as AClosedWindowEndsTheSessionAtItsFirstEvent relies on.
                    return m_window_open.load();
                } };
    }

    std::expected<void, std::string> start(const std::string& id, LiveContext context)
    {
        return run_task(live_start(std::move(context), "main", id, TranscriptionProvider::openai, "gpt-live-transcribe"));
    }

    // Sends one piece of sound through the command itself, with the id, the sequence number and
    // the commit flag as headers, the way the command reads them.
    CommandResult append(const std::string& id, std::uint64_t sequence, std::size_t bytes, bool commit)
    {
        RawBody body;
        body.bytes.assign(bytes, 0x10);
        body.headers = { { "Tavrin-Transcription-Id", id }, { "Tavrin-Audio-Sequence", std::to_string(sequence) },
            { "Tavrin-Audio-Commit", commit ? "1" : "0" } };
        CommandInvocation call("transcription_live_append", "main", std::move(body), m_app);
        return live_append(call, *m_state);
    }

    std::vector<json> messages(const std::string& type)
    {
        std::vector<json> found;
        for (const auto& line : m_stand_in.log()) {
            // The defaults let log entries without a kind or type be passed over instead of
            // throwing.
            if (line.value("kind", "") == "message" && line.value("type", "") == type)
                found.push_back(line);
        }
        return found;
    }

    // The task releases its reservation just after it reports the failed start.
    void wait_released()
    {
        // Polls for at most 500 times 10 ms, about five seconds. Running out is not reported here;
        // the next start would then be refused because the slot is still taken.
        for (int i = 0; i < 500; ++i) {
            {
                // The inner block drops the lock before the sleep, so the session's task can take
                // the mutex and clear the reservation in between.
                std::lock_guard lock(m_state->uploads()->mutex);
                if (!m_state->uploads()->registry.live_reservation)
                    return;
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    // Hands out a copy made under the lock, so a test can walk through it while the session is
    // still adding events.
    std::vector<std::pair<std::string, json>> events()
    {
        std::lock_guard lock(m_events_mutex);
        return m_events;
    }

    tavrin_test::TranscriptionScript m_script;
    std::filesystem::path m_folder = [] {
        // The process id keeps the logs of test processes running side by side apart.
        auto folder = std::filesystem::temp_directory_path() / ("tavrin-live-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        return folder;
    }();
    tavrin_test::TranscriptionStandIn m_stand_in { tavrin_test::TestCertificates::shared().server_certificate,
        tavrin_test::TestCertificates::shared().server_key, m_folder / "log.jsonl", m_script };
    SharedState m_app;
    std::mutex m_events_mutex;
    std::vector<std::pair<std::string, json>> m_events;
    // Atomic because the test changes it while the callback may be reading it on another thread.
    std::atomic<bool> m_window_open { true };
};

// Follows one session from start to final text and then checks the same session from the log and
// from the events. The completions arrive out of order on purpose, so the expected text proves
// that the order comes from the commits and not from arrival.
TEST_F(LiveConnection, StreamsCommitsAndFinishesWithTheTextInSpokenOrder)
{
    auto script = m_script;
    script.completions_out_of_order = true;
    script.ping = true;
    m_stand_in.set_script(script);
    auto id = *m_state->issue_request_id();
    ASSERT_EQ(start(id, live_context()), (std::expected<void, std::string> {}));

    // 1,000 samples, then a commit: padded to 2,400 samples. Then 2,400 more: no padding.
    EXPECT_TRUE(append(id, 0, 2'000, true));
    // This piece carries no commit, so the second commit in the log can come only from
    // live_finish.
    EXPECT_TRUE(append(id, 1, 4'800, false));
    EXPECT_TRUE(append(id, 1, 4'800, false)) << "a duplicate is ignored";
    auto text = run_task(live_finish(*m_state, "main", id));
    EXPECT_EQ(text, "First sentence. Second sentence.");
    EXPECT_EQ(run_task(live_finish(*m_state, "main", id)), text) << "a second finish answers the same";

    auto configuration = messages("session.update");
    ASSERT_EQ(configuration.size(), 1u);
    // Plain json sorts its keys, so this string shows them in alphabetical order, whatever order
    // they had on the wire.
    EXPECT_EQ(configuration[0]["message"].dump(),
        R"({"session":{"audio":{"input":{"format":{"rate":24000,"type":"audio/pcm"},"transcription":{"delay":"low","model":"gpt-live-transcribe"},"turn_detection":null}},"type":"transcription"},"type":"session.update"})");
    auto appends = messages("input_audio_buffer.append");
    // Three appends for four calls: the repeated sequence number 1 was answered with success but
    // not forwarded, and the padding went out as an append of its own.
    ASSERT_EQ(appends.size(), 3u);
    EXPECT_EQ(appends[0]["bytes"], 2'000);
    // A sample takes two bytes, so 2,400 samples are 4,800 bytes; 4,800 minus the 2,000 already
    // sent leaves 2,800 bytes of silence. At the configured rate of 24,000 samples a second that
    // makes 100 ms.
    EXPECT_EQ(appends[1]["bytes"], 2'800);
    EXPECT_EQ(appends[1]["silent"], true);
    EXPECT_EQ(appends[2]["bytes"], 4'800);
    auto commits = messages("input_audio_buffer.commit");
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_EQ(commits[0]["bufferedBytes"], 4'800);
    EXPECT_EQ(commits[1]["bufferedBytes"], 4'800);

    auto sent = events();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front().first, "main");
    EXPECT_EQ(sent.front().second["type"], "transcript");
    EXPECT_EQ(sent.front().second["id"], id);
    EXPECT_EQ(sent.back().second["text"], "First sentence. Second sentence.");
    EXPECT_EQ(sent.back().second["provisional"], false);
    // The reservation is free again.
    EXPECT_TRUE(m_state->reserve_live(*m_state->issue_request_id()));
}

// Three starts fail in turn, each with a new id because a used id cannot start another session.
TEST_F(LiveConnection, ARefusedHandshakeAndAWrongCertificateName)
{
    auto script = m_script;
    script.realtime_status = 401;
    m_stand_in.set_script(script);
    auto id = *m_state->issue_request_id();
    EXPECT_EQ(start(id, live_context()),
        std::unexpected("OpenAI denied this transcription key access to live dictation. Check Settings \u203a Voice input."));
    auto sent = events();
    // A failed start is reported twice, once as its return value and once as exactly one error
    // event.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second["type"], "error");

    script.realtime_status = 429;
    m_stand_in.set_script(script);
    // Without this wait the next start could meet the old reservation and fail with the sentence
    // for a busy slot instead of the one for status 429.
    wait_released();
    EXPECT_EQ(start(*m_state->issue_request_id(), live_context()),
        std::unexpected("OpenAI's live dictation limit was reached. Try again later."));

    // The certificate does not name this host: the key never leaves.
    wait_released();
    // The earlier refused handshakes are already in the log, so the check looks just at entries
    // added from here on. No upgrade request among them means that the connection ended before any
    // header with the key was sent.
    auto before = m_stand_in.log().size();
    EXPECT_EQ(start(*m_state->issue_request_id(), live_context("wrong.example")),
        std::unexpected("Could not connect to OpenAI for live dictation. Check your internet connection."));
    for (auto index = before; index < m_stand_in.log().size(); ++index)
        EXPECT_NE(m_stand_in.log()[index].value("kind", ""), "upgrade");
}

TEST_F(LiveConnection, AClosedWindowEndsTheSessionAtItsFirstEvent)
{
    auto id = *m_state->issue_request_id();
    ASSERT_TRUE(start(id, live_context()));
    m_window_open = false;
    // The append itself still succeeds, because the closed window shows only when an event is
    // delivered. The commit makes the service answer, that event gets false from the callback, and
    // live_finish reports the reason.
    EXPECT_TRUE(append(id, 0, 4'800, true));
    EXPECT_EQ(run_task(live_finish(*m_state, "main", id)), std::unexpected("The dictation window closed."));
}

TEST_F(LiveConnection, CancellingEndsTheSessionWithoutAnErrorEvent)
{
    auto id = *m_state->issue_request_id();
    ASSERT_TRUE(start(id, live_context()));
    // The session ends before live_finish is called; its outcome is kept, so the finish can still
    // say why.
    m_state->cancel(id);
    EXPECT_EQ(run_task(live_finish(*m_state, "main", id)), std::unexpected("Live dictation canceled."));
    for (const auto& [label, event] : events())
        EXPECT_NE(event["type"], "error");
}

TEST_F(LiveConnection, ChangingTheKeyEndsTheSession)
{
    auto id = *m_state->issue_request_id();
    ASSERT_TRUE(start(id, live_context()));
    // The session was opened with the old key, so storing another one for the same provider ends
    // it instead of letting it run on.
    ASSERT_TRUE(run_task(update_transcription_key(*m_state, *m_keys, TranscriptionProvider::openai, "sk-other-key-1234")));
    EXPECT_EQ(run_task(live_finish(*m_state, "main", id)),
        std::unexpected("The transcription key changed. Text already received has been kept."));
}

TEST_F(LiveConnection, WhatTheServiceSendsCanEndTheSession)
{
    const std::string lost = "Live dictation lost its connection. Text already received has been kept; start dictation "
                             "again to continue.";
    const std::pair<const char*, std::expected<std::string, std::string>> cases[] = {
        { "non-json", std::unexpected(lost) },
        { "close", std::unexpected(lost) },
        { "oversize", std::unexpected(lost) },
        { "wrong-type", std::unexpected(lost) },
        { "error", std::unexpected("OpenAI could not continue live dictation. Text already received has been kept. Check "
                                   "the selected model and your API account, then try again.") },
        // Arrays and numeric types are ignored; finishing with nothing committed ends with no text.
        { "ignored", std::string() },
    };
    for (const auto& [then, outcome] : cases) {
        SCOPED_TRACE(then);
        auto script = m_script;
        script.after_configured = then;
        m_stand_in.set_script(script);
        // The previous case's session may still hold the one live slot.
        wait_released();
        auto id = *m_state->issue_request_id();
        ASSERT_TRUE(start(id, live_context()));
        // The service's message comes right after the acknowledgement; a finish sent before it
        // is taken in would end the session with no text first. A message that ends the session
        // shows as its error event (a large one takes a while to read in a sanitizer build); one
        // that is ignored shows nothing.
        if (outcome) {
            // An ignored message leaves no trace to wait for, so this case can only allow it a
            // fixed time to arrive.
            std::this_thread::sleep_for(300ms);
        } else {
            auto ended = [&] {
                // Events of all earlier cases are still in the list, so the id must match too;
                // otherwise an old error would end the wait at once.
                for (const auto& [label, event] : events())
                    if (event["type"] == "error" && event["id"] == id)
                        return true;
                return false;
            };
            // Waits for at most 3,000 times 10 ms, about 30 seconds, and stops as soon as the
            // error event is there.
            for (int i = 0; i < 3000 && !ended(); ++i)
                std::this_thread::sleep_for(10ms);
            EXPECT_TRUE(ended());
        }
        EXPECT_EQ(run_task(live_finish(*m_state, "main", id)), outcome);
    }
}

// Stands outside the fixture because the shortened limit must be in the state when it is
// constructed.
TEST(LiveConnectionLimits, AServiceThatNeverAcceptsTheConfigurationTimesOutTheStart)
{
    TranscriptionLimits limits;
    // Long enough for the connection and the TLS handshake on a loaded machine: the limit must
    // fall while the service withholds its acknowledgement, not before the session exists.
    limits.live_start = 3s;
    auto state = std::make_shared<TranscriptionState>(limits);
    auto keys = std::make_shared<TranscriptionKeys>();
    auto store = std::make_shared<tavrin_test::MemoryCredentialStore>();
    platform::install_credential_store(store);
    tavrin_test::TranscriptionScript script;
    script.stall = true;
    store->put(tavrin_test::app_service, openai_key_account, script.key);
    auto folder = std::filesystem::temp_directory_path() / ("tavrin-live-stall-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto& certificates = tavrin_test::TestCertificates::shared();
    tavrin_test::TranscriptionStandIn stand_in(certificates.server_certificate, certificates.server_key, folder / "log.jsonl", script);
    TranscriptionEndpoints endpoints;
    endpoints.trusted_ca_file = certificates.ca_file;
    endpoints.connect_to = { "api.openai.com:443:127.0.0.1:" + std::to_string(stand_in.port()) };
    // The window counts as open throughout, so the time limit is what ends this start.
    LiveContext context { state, keys, endpoints, [](auto, const auto&) { return true; } };
    auto id = *state->issue_request_id();
    EXPECT_EQ(run_task(live_start(context, "main", id, TranscriptionProvider::openai, "gpt-live-transcribe")),
        std::unexpected("The live dictation connection did not start in time. Try again."));
    // The start's time limit raised the cancel signal: the session ends as canceled.
    EXPECT_EQ(run_task(live_finish(*state, "main", id)), std::unexpected("Live dictation canceled."));
}

TEST(Base64, StandardAlphabetWithPadding)
{
    EXPECT_EQ(base64(""), "");
    EXPECT_EQ(base64("f"), "Zg==");
    EXPECT_EQ(base64("fo"), "Zm8=");
    EXPECT_EQ(base64("foo"), "Zm9v");
    // The bits of FB FF split into 111110, 111111 and 1111 filled up with 00, which are 62, 63 and
    // 60: the two characters that differ in the URL alphabet, then "8" and one padding sign.
    EXPECT_EQ(base64(std::string("\xfb\xff", 2)), "+/8=");
}

}
}
