/*
 * Lets plain synchronous tests drive whole turns: a wrapper builds one command's coroutine on the
 * shared `m_state` and `run_task` runs it to its answer. A start returns once the turn is under
 * way, and the turn then goes on by itself while its events collect in `m_events`. So a test
 * usually starts a turn, waits with `final_message` for its end, and then with `wait_gone` for its
 * process to leave the table, since a thread that still has a running process refuses the next
 * start.
 */
#pragma once

// Whole Cursor turns through `cursor_turn_start` and the turn commands, against the fake
// agent (or a real one), with every event recorded. With CURSOR_FIXTURE_DIR set, a test can
// write what the page received as a fixture for the interface's tests.

#include <cstdlib>
#include <fstream>
#include <future>

#include "cursor_process_fixture.hpp"
#include "runtimes/cursor/cursor_prompt_task.hpp"
#include "runtimes/cursor/cursor_status.hpp"
#include "runtimes/cursor/cursor_turn_commands.hpp"
#include "runtimes/cursor/cursor_turn_start.hpp"

namespace tavrin_test {

// The start is given `m_state` itself and the other commands a reference to the same object, so
// they meet in one process table and one start registry. The thread defaults to "thread-1" in the
// wrappers, so a test names a thread just when it needs a second one.
class CursorTurnTest : public CursorFakeTest {
protected:
    using Started = std::expected<tavrin_vazi_lib::cursor::CursorTurnStarted, std::string>;

    void SetUp() override
    {
        CursorFakeTest::SetUp();
        // The sign-in counts as checked unless a test says otherwise.
        m_state->auth.verified.store(true);
    }

    void TearDown() override
    {
        // Collects the process pointers first, so the table's lock is free again before the first
        // stop. The shared pointers keep each process alive even if its entry goes in the
        // meantime.
        auto listing = all_processes(m_state->processes);
        for (auto& process : run_task(std::move(listing))) {
            // The answer of the stop is dropped, so the clean-up goes on to the next process
            // whatever it says.
            auto stopping = process->stop();
            (void)run_task(std::move(stopping));
        }
        CursorFakeTest::TearDown();
    }

    // A start that succeeds as it stands. The start request id, resumed session, attachments and
    // bridge are left at their defaults, and a test changes its own copy. With the model "auto" no
    // model request goes to the agent.
    tavrin_vazi_lib::cursor::CursorTurnOptions options(std::string prompt = "Hello there", std::string thread = "thread-1")
    {
        tavrin_vazi_lib::cursor::CursorTurnOptions options;
        options.thread_id = std::move(thread);
        options.cwd = m_project.string();
        options.prompt = std::move(prompt);
        options.model = "auto";
        options.effort = "default";
        options.permission = "ask";
        options.system_prompt = "";
        return options;
    }

    // The table is taken by value because a coroutine keeps copies of its value parameters, so it
    // stays alive for as long as the coroutine does.
    static boost::asio::awaitable<std::vector<std::shared_ptr<tavrin_vazi_lib::cursor::CursorProcess>>> all_processes(
        std::shared_ptr<tavrin_vazi_lib::cursor::CursorProcessTable> table)
    {
        std::vector<std::shared_ptr<tavrin_vazi_lib::cursor::CursorProcess>> found;
        auto processes = co_await table->lock();
        for (auto& [thread, process] : *processes)
            found.push_back(process);
        co_return found;
    }

    static boost::asio::awaitable<std::shared_ptr<tavrin_vazi_lib::cursor::CursorProcess>> find_process(
        std::shared_ptr<tavrin_vazi_lib::cursor::CursorProcessTable> table, std::string thread)
    {
        auto processes = co_await table->lock();
        auto found = processes->find(thread);
        // The shared pointer is copied out while the lock is still held, since the iterator means
        // nothing once others may change the map.
        co_return found == processes->end() ? nullptr : found->second;
    }

    /// The thread's process in the table, or none.
    std::shared_ptr<tavrin_vazi_lib::cursor::CursorProcess> process_of(const std::string& thread = "thread-1")
    {
        auto finding = find_process(m_state->processes, thread);
        return run_task(std::move(finding));
    }

    Started start_turn(tavrin_vazi_lib::cursor::CursorTurnOptions options)
    {
        auto starting = tavrin_vazi_lib::cursor::cursor_turn_start(std::move(options), m_state, nullptr, m_events.sink());
        return run_task(std::move(starting));
    }

    /// Starts on another thread, for tests that act while the start runs.
    std::future<Started> start_later(tavrin_vazi_lib::cursor::CursorTurnOptions options)
    {
        // A future from `std::async` waits in its destructor, so a test that leaves early on a
        // failed assertion still lets the start finish before `TearDown` runs.
        return std::async(std::launch::async, [this, options = std::move(options)]() mutable { return start_turn(std::move(options)); });
    }

    // Answers for a turn that has left the table too, with the phase "completed". Empty means the
    // thread has neither a pending start nor a turn on record.
    std::optional<tavrin_vazi_lib::cursor::CursorTurnState> state_of(std::string thread = "thread-1")
    {
        auto reading = tavrin_vazi_lib::cursor::cursor_turn_state(*m_state, std::move(thread));
        return run_task(std::move(reading));
    }

    bool active(std::string thread = "thread-1")
    {
        auto asking = tavrin_vazi_lib::cursor::cursor_turn_active(*m_state, std::move(thread));
        return run_task(std::move(asking));
    }

    // Without ids it stops whatever runs in the thread. A given turn or start request id must
    // match the current turn, otherwise the Stop is refused and the turn goes on. An idle thread
    // counts as success.
    std::expected<void, std::string> kill(std::optional<std::string> turn = std::nullopt,
        std::optional<std::string> start_request = std::nullopt, std::string thread = "thread-1")
    {
        auto killing = tavrin_vazi_lib::cursor::cursor_turn_kill(*m_state, std::move(thread), std::move(turn), std::move(start_request));
        return run_task(std::move(killing));
    }

    std::expected<void, std::string> interrupt(std::string thread = "thread-1")
    {
        auto interrupting = tavrin_vazi_lib::cursor::cursor_turn_interrupt(*m_state, std::move(thread));
        return run_task(std::move(interrupting));
    }

    // The id is compared as a JSON value, type included: the text "0" does not answer a request
    // with the number 0.
    std::expected<void, std::string> respond(nlohmann::json id, nlohmann::json result, std::string thread = "thread-1")
    {
        auto answering = tavrin_vazi_lib::cursor::cursor_permission_respond(*m_state, std::move(thread), std::move(id), std::move(result));
        return run_task(std::move(answering));
    }

    /// Whether the thread still has a process in the table.
    bool in_table(const std::string& thread = "thread-1") { return process_of(thread) != nullptr; }

    /// Waits (bounded) until the turn left the table.
    bool wait_gone(const std::string& thread = "thread-1", std::chrono::milliseconds limit = std::chrono::seconds(15))
    {
        // The steady clock keeps the limit right even if the system time changes during the wait.
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (!in_table(thread))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    /// The final message of the turn (result, brenvolt_error or brenvolt_cutoff_uncertain).
    std::optional<nlohmann::json> final_message(std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        // Messages already recorded count as well. A test that runs several turns must clear
        // `m_events` between them, or it gets the previous turn's end.
        return m_events.wait_for(
            [](const nlohmann::json& message) {
                auto type = message.value("type", "");
                return type == "result" || type == "brenvolt_error" || type == "brenvolt_cutoff_uncertain";
            },
            limit);
    }

    /// The methods the core wrote to the agent, in order (answers as "answer").
    std::vector<std::string> methods_written()
    {
        std::vector<std::string> methods;
        for (const auto& line : written())
            methods.push_back(line.contains("method") ? line["method"].get<std::string>() : "answer");
        return methods;
    }

    /// Writes what the page received as `<name>.json` under CURSOR_FIXTURE_DIR, when it is set.
    void record_fixture(const std::string& name, const std::string& source, const Started& started)
    {
        const char* folder = std::getenv("CURSOR_FIXTURE_DIR");
        if (!folder || !*folder)
            return;
        // Ordered JSON keeps the keys as they are added here, and the round trips through text
        // below bring the other values into the same type.
        nlohmann::ordered_json fixture;
        fixture["scene"] = name;
        fixture["source"] = source;
        if (started)
            fixture["start"] = nlohmann::ordered_json::parse(started->to_json().dump());
        else
            fixture["start"] = { { "error", started.error() } };
        auto events = nlohmann::ordered_json::array();
        for (auto& [event, payload] : m_events.events())
            events.push_back({ { "event", event }, { "payload", nlohmann::ordered_json::parse(payload.dump()) } });
        fixture["events"] = std::move(events);
        // An output stream does not create missing folders, and a folder that already exists is no
        // error here.
        std::filesystem::create_directories(folder);
        std::ofstream out(std::filesystem::path(folder) / (name + ".json"));
        out << fixture.dump(1) << "\n";
    }
};

}
