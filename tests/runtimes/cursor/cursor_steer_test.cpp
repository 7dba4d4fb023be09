// Added instructions sent into a running Cursor turn: the refusals, their order against the
// turn's other prompts, a Stop while one waits for its turn to be written, and a steer whose
// attachment cannot be sent.

#include <future>
#include <set>

#include "cursor_turn_fixture.hpp"

namespace tavrin_vazi_lib::cursor {
namespace cursor_steer_test {

using namespace std::chrono_literals;
using json = nlohmann::json;
using tavrin_test::run_task;

class CursorSteerTest : public tavrin_test::CursorTurnTest {
protected:
    std::expected<void, std::string> steer(std::string prompt, std::optional<std::string> expected_turn = std::nullopt,
        std::vector<CursorAttachment> attachments = {}, std::string thread = "thread-1")
    {
        auto steering = cursor_turn_steer(*m_state, std::move(thread), std::move(prompt), std::move(attachments), std::move(expected_turn));
        return run_task(std::move(steering));
    }

    std::future<std::expected<void, std::string>> steer_later(std::string prompt)
    {
        return std::async(std::launch::async, [this, prompt = std::move(prompt)]() mutable { return steer(std::move(prompt)); });
    }

    static boost::asio::awaitable<void> enter(std::shared_ptr<CursorProcessTable> table, std::string thread, std::shared_ptr<CursorProcess> process)
    {
        auto processes = co_await table->lock();
        (*processes)[thread] = std::move(process);
    }

    /// A fake agent entered as the thread's process by hand, in the state the test sets up.
    std::shared_ptr<CursorProcess> entered_process(std::optional<std::string> session)
    {
        auto process = launch(turn_context());
        if (process && session)
            process->set_session_id(*session);
        run_task(enter(m_state->processes, "thread-1", process));
        return process;
    }

    /// The text of every "session/prompt" the agent read, in the order it read them.
    std::vector<std::string> prompts_read()
    {
        std::vector<std::string> texts;
        for (const auto& line : written())
            if (line.value("method", "") == "session/prompt")
                texts.push_back(line["params"]["prompt"][0]["text"]);
        return texts;
    }
};

TEST_F(CursorSteerTest, each_refusal_comes_from_its_step_and_sends_nothing)
{
    EXPECT_EQ(steer("more").error(), "Cursor is not currently running in this thread");

    // A session not set up yet, then a session whose first prompt was not admitted yet.
    auto process = entered_process(std::nullopt);
    ASSERT_TRUE(process);
    EXPECT_EQ(steer("more", std::string("turn-0")).error(),
        "TAVRIN_NOT_DISPATCHED: Cursor expected turn ID does not match the currently running turn.");
    EXPECT_EQ(steer("more", std::string("turn-1")).error(), "Cursor session is still starting");
    process->set_session_id("fake-session");
    EXPECT_EQ(steer("more").error(), "Cursor session is still starting");

    // Admitted, then closed (stopped, or its agent exited).
    auto primary = process->prompt_run.admit_primary();
    ASSERT_TRUE(primary);
    process->prompt_run.close();
    EXPECT_EQ(steer("more", std::string("turn-1")).error(), "Cursor already finished this turn");
    EXPECT_EQ(process->prompt_run.outstanding(), 1u);
    EXPECT_TRUE(prompts_read().empty());
}

TEST_F(CursorSteerTest, a_steer_during_the_session_set_up_is_told_the_session_is_still_starting)
{
    scenario({ { { "on", "session/new" }, { "delay_ms", 1'500 } } });
    auto later = start_later(options());
    ASSERT_TRUE(wait_written(2));
    EXPECT_EQ(steer("more").error(), "Cursor session is still starting");
    auto started = later.get();
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(final_message());
    EXPECT_EQ(prompts_read().size(), 1u);
}

TEST_F(CursorSteerTest, steers_reach_the_agent_in_admission_order_and_the_turn_waits_for_every_answer)
{
    scenario({ { { "on", "session/prompt" }, { "hold", true }, { "result", { { "stopReason", "end_turn" }, { "n", 0 } } } },
        { { "on", "session/prompt" }, { "hold", true }, { "result", { { "stopReason", "end_turn" }, { "n", 1 } } } },
        { { "on", "session/prompt" }, { "release_held", true }, { "result", { { "stopReason", "end_turn" }, { "n", 2 } } } } });
    auto started = start_turn(options("Start the work"));
    ASSERT_TRUE(started) << started.error();

    ASSERT_TRUE(steer("Also say hello.", started->turn_id));
    // The first prompt is still unanswered: the turn goes on.
    std::this_thread::sleep_for(100ms);
    for (const auto& message : m_events.messages())
        EXPECT_NE(message.value("type", ""), "result");
    EXPECT_TRUE(in_table());
    ASSERT_TRUE(steer("And goodbye."));

    // Every prompt's result is kept, in the order the answers were taken.
    auto final = final_message();
    ASSERT_TRUE(final);
    EXPECT_EQ((*final)["type"], "result") << final->dump();
    ASSERT_EQ((*final)["promptResults"].size(), 3u) << final->dump();
    std::set<int> answered;
    for (const auto& result : (*final)["promptResults"])
        answered.insert(result["n"].get<int>());
    EXPECT_EQ(answered, (std::set<int> { 0, 1, 2 }));
    auto texts = prompts_read();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_NE(texts[0].find("Start the work"), std::string::npos);
    // Added instructions go out as they were typed, without the app's instruction wrapper.
    EXPECT_EQ(texts[1], "Also say hello.");
    EXPECT_EQ(texts[2], "And goodbye.");
    auto in_flight = logged("in_flight");
    ASSERT_EQ(in_flight.size(), 2u);
    EXPECT_EQ(in_flight[1].size(), 2u);
    EXPECT_TRUE(wait_gone());

    // Once the turn left the table there is nothing to steer.
    EXPECT_EQ(steer("Too late").error(), "Cursor is not currently running in this thread");
}

TEST_F(CursorSteerTest, a_stop_while_a_steer_waits_for_the_first_prompts_write_leaves_it_unsent)
{
    auto process = entered_process("fake-session");
    ASSERT_TRUE(process);
    // The first prompt holds its place in the write order and is not written yet.
    auto primary = process->prompt_run.admit_primary();
    ASSERT_TRUE(primary);
    auto waiting = steer_later("Wait for me");
    for (int i = 0; i < 500 && process->prompt_run.outstanding() < 2; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(process->prompt_run.outstanding(), 2u);
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);

    ASSERT_TRUE(kill());
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    auto answer = waiting.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "This Cursor turn is no longer running");
    EXPECT_TRUE(prompts_read().empty());
}

TEST_F(CursorSteerTest, a_steer_whose_attachment_cannot_be_read_sends_nothing_and_the_turn_still_ends)
{
    scenario({ { { "on", "session/prompt" }, { "hold", true } }, { { "on", "session/prompt" }, { "release_held", true } } });
    auto started = start_turn(options());
    ASSERT_TRUE(started) << started.error();

    auto missing = (m_project / "gone.png").string();
    auto refused = steer("Look at this", std::nullopt, { CursorAttachment { missing, "image" } });
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("gone.png"), std::string::npos) << refused.error();

    ASSERT_TRUE(steer("Carry on"));
    auto final = final_message();
    ASSERT_TRUE(final);
    // The refused steer left no result and no failure line behind.
    EXPECT_EQ(final->value("type", ""), "result");
    EXPECT_EQ((*final)["promptResults"].size(), 2u);
    EXPECT_EQ(prompts_read().size(), 2u);
}

}
}
