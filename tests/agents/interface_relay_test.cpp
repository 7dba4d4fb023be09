/*
 * Follows a tool call from the core to the page and back. relay_tool_call runs on the shared
 * runtime, emits a payload with a request id and waits; the test thread plays the page and answers
 * through child_agent_respond with that id. The wait ends with an answer, at the deadline or when
 * the registration is cancelled, and the pending request must be gone afterwards.
 */
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/interface_relay.hpp"
#include "base/async_runtime.hpp"
#include "support/async_support.hpp"

using namespace tavrin_vazi_lib;
using namespace tavrin_vazi_lib::agents;
using namespace std::chrono_literals;
using nlohmann::json;
using tavrin_test::run_task;

namespace {

/// Relays to a recording page that answers nothing by itself; each tool waits `deadline`.
class InterfaceRelayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        session = std::make_shared<ChildAgentSession>();
        session->session_id = "thread-1";
        session->registration_id = "registration-1";
        session->project_path = "/work/project";
        (**state.sessions->try_lock())["thread-1"] = session;
        // Runs on the runtime while the test waits on its own thread, so the mutex guards both
        // sent and first_sent.
        relay.emit = [this](const json& payload) -> std::expected<void, std::string> {
            std::lock_guard lock(mutex);
            sent.push_back(payload);
            // A promise takes one value, so it is dropped after the first payload; a later emit is
            // still recorded in sent.
            if (first_sent) {
                first_sent->set_value(payload);
                first_sent.reset();
            }
            return {};
        };
        // Reads the field when called, so a test can shorten the deadline after SetUp.
        relay.deadline = [this](std::string_view) { return deadline; };
    }

    /// Starts one relayed call and waits until the page has been told of it.
    std::pair<std::future<ToolAnswer>, json> call(std::string tool, json arguments = json::object())
    {
        std::promise<json> told;
        auto payload = told.get_future();
        {
            std::lock_guard lock(mutex);
            // The promise has to be in place before the coroutine starts, or a quick emit would
            // find none and the payload would be missed.
            first_sent.emplace(std::move(told));
        }
        auto answer = boost::asio::co_spawn(AsyncRuntime::shared().executor(),
            relay_tool_call(state, relay, session, std::move(tool), std::move(arguments)), boost::asio::use_future);
        // If the page hears nothing within ten seconds the payload is null, so a test can fail on
        // it and does not hang here.
        if (payload.wait_for(10s) != std::future_status::ready)
            return { std::move(answer), json() };
        return { std::move(answer), payload.get() };
    }

    bool pending_empty() { return (**state.pending_requests->try_lock()).empty(); }

    ChildAgentState state;
    std::shared_ptr<ChildAgentSession> session;
    InterfaceRelay relay;
    std::chrono::steady_clock::duration deadline = 30s;
    std::mutex mutex;
    std::vector<json> sent;
    std::optional<std::promise<json>> first_sent;
};

// Turns both kinds of answer into one string: an error stays as it is and a value gets a prefix,
// so an empty object reads "value: {}".
std::string sentence(const ToolAnswer& answer)
{
    auto* text = std::get_if<std::string>(&answer);
    return text ? *text : "value: " + std::get<json>(answer).dump();
}

}

TEST_F(InterfaceRelayTest, DeliversThePagesAnswer)
{
    auto [answer, payload] = call("propose_agent_settings", { { "reason", "r" } });
    ASSERT_TRUE(payload.is_object());
    EXPECT_EQ(payload["sessionId"], "thread-1");
    EXPECT_EQ(payload["registrationId"], "registration-1");
    EXPECT_EQ(payload["tool"], "propose_agent_settings");
    EXPECT_EQ(payload["arguments"], json({ { "reason", "r" } }));
    EXPECT_FALSE(payload.contains("terminalScope"));
    std::string id = payload["requestId"];
    EXPECT_EQ(id.size(), 36u);
    EXPECT_TRUE(run_task(child_agent_request_active(state, "thread-1", "registration-1", id)));
    EXPECT_FALSE(run_task(child_agent_request_active(state, "thread-1", "registration-2", id)));
    // The error is only blanks and counts as none, so the value is delivered.
    run_task(child_agent_respond(state, id, json { { "queued", true } }, std::string("   ")));
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sentence(answer.get()), R"(value: {"queued":true})");
    EXPECT_TRUE(pending_empty());
    // The request is over but the registration is not: asking with the request's id gives false,
    // asking without one gives true.
    EXPECT_FALSE(run_task(child_agent_request_active(state, "thread-1", "registration-1", id)));
    EXPECT_TRUE(run_task(child_agent_request_active(state, "thread-1", "registration-1", std::nullopt)));
    // A late or unknown answer changes nothing.
    run_task(child_agent_respond(state, id, std::nullopt, std::string("late")));
    run_task(child_agent_respond(state, "never-asked", std::nullopt, std::nullopt));
    EXPECT_TRUE(pending_empty());
}

TEST_F(InterfaceRelayTest, AnswersThePagesErrorAndKeepsTheFirstAnswer)
{
    auto [answer, payload] = call("message_parent", { { "message", "m" } });
    std::string id = payload["requestId"];
    // An error with text wins over a value sent along with it, and the second response comes too
    // late to change the answer.
    run_task(child_agent_respond(state, id, json { { "ignored", true } }, std::string("The user declined.")));
    run_task(child_agent_respond(state, id, json { { "second", true } }, std::nullopt));
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sentence(answer.get()), "The user declined.");

    auto [empty, empty_payload] = call("message_parent", { { "message", "m" } });
    run_task(child_agent_respond(state, empty_payload["requestId"].get<std::string>(), std::nullopt, std::nullopt));
    EXPECT_EQ(sentence(empty.get()), "value: {}");
}

TEST_F(InterfaceRelayTest, AMissedDeadlineGivesTheToolsSentence)
{
    deadline = 50ms;
    auto [other, other_payload] = call("collect_agent");
    EXPECT_EQ(sentence(other.get()), "Tavrin Zedi did not answer the sub-agent request in time.");
    auto [message, message_payload] = call("send_agent_message");
    EXPECT_EQ(sentence(message.get()),
        "Tavrin Zedi did not confirm delivery in time. The message may still be queued or starting; check agent_status before resending so "
        "it is not duplicated.");
    // Checked right after the answers arrive, so the entries must be removed before a result is
    // handed over. The late response that follows must not create a new one.
    EXPECT_TRUE(pending_empty());
    run_task(child_agent_respond(state, other_payload["requestId"].get<std::string>(), std::nullopt, std::nullopt));
    EXPECT_TRUE(pending_empty());
    // The fixture replaces the deadlines with its own, so the real ones are asked for directly.
    EXPECT_EQ(relay_deadline("collect_agent"), 360s);
    EXPECT_EQ(relay_deadline("send_agent_message"), 300s);
    EXPECT_EQ(relay_deadline("propose_agent_settings"), 60s);
}

TEST_F(InterfaceRelayTest, TheRegistrationsEndStopsTheWait)
{
    auto [answer, payload] = call("get_commit_message_context");
    EXPECT_EQ(payload["terminalScope"], "/work/project");
    // Cancels the registration without setting session_end. A call already waiting then gets a
    // different sentence from one started afterwards, which is refused before emit is called.
    session->query_cancellation.set();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sentence(answer.get()), "This sub-agent session has ended.");
    EXPECT_TRUE(pending_empty());
    EXPECT_FALSE(run_task(child_agent_request_active(state, "thread-1", "registration-1", std::nullopt)));

    // An ended registration sends nothing at all.
    auto before = sent.size();
    auto refused = run_task(relay_tool_call(state, relay, session, "message_parent", json::object()));
    EXPECT_EQ(sentence(refused), "This sub-agent registration has ended.");
    EXPECT_EQ(sent.size(), before);
}

TEST_F(InterfaceRelayTest, ThePageWithoutAProjectGetsANullScope)
{
    session->project_path.reset();
    auto [answer, payload] = call("read_project_terminal");
    // A missing project is sent as null to a tool that takes a scope; the payload of
    // propose_agent_settings, by contrast, has no such member at all.
    ASSERT_TRUE(payload.contains("terminalScope"));
    EXPECT_TRUE(payload["terminalScope"].is_null());
    run_task(child_agent_respond(state, payload["requestId"].get<std::string>(), json { { "available", false } }, std::nullopt));
    EXPECT_EQ(sentence(answer.get()), R"(value: {"available":false})");
}
