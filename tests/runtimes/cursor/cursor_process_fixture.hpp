#pragma once

// A Cursor state with short limits, the fake agent as the application's Cursor agent, a
// scenario for it, and a sink that records every event the processes send.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtimes/cursor/cursor_launch.hpp"
#include "runtimes/cursor/cursor_process.hpp"
#include "runtimes/cursor/cursor_state.hpp"
#include "support/async_support.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace tavrin_test {

inline const std::string fake_cursor_agent = std::string(TAVRIN_FAKES_DIR) + "/fake_cursor_agent";

/// Every event the processes sent, in order. The sink shares the record, so a turn still
/// finishing on another thread after its test ended writes into a record that is alive.
class CursorEventRecorder {
public:
    tavrin_vazi_lib::cursor::CursorEventSink sink()
    {
        return [record = m_record](std::string_view event, nlohmann::json payload) {
            std::lock_guard lock(record->mutex);
            record->events.emplace_back(std::string(event), std::move(payload));
        };
    }

    void clear()
    {
        std::lock_guard lock(m_record->mutex);
        m_record->events.clear();
    }

    std::vector<std::pair<std::string, nlohmann::json>> events()
    {
        std::lock_guard lock(m_record->mutex);
        return m_record->events;
    }

    /// Every turn message, batches unpacked, in order.
    std::vector<nlohmann::json> messages()
    {
        std::vector<nlohmann::json> found;
        for (auto& [event, payload] : events()) {
            if (event == "cursor-events")
                for (auto& record : payload)
                    found.push_back(record["message"]);
            else if (event == "cursor-event")
                found.push_back(payload["message"]);
        }
        return found;
    }

    /// Waits (bounded) for a message that matches.
    std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& matches,
        std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            for (const auto& message : messages())
                if (matches(message))
                    return message;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

    std::optional<nlohmann::json> wait_for_type(const std::string& type, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        return wait_for([&](const nlohmann::json& message) { return message.value("type", "") == type; }, limit);
    }

private:
    struct Record {
        std::mutex mutex;
        std::vector<std::pair<std::string, nlohmann::json>> events;
    };
    std::shared_ptr<Record> m_record = std::make_shared<Record>();
};

class CursorFakeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // As the application does: a write to an agent that has gone fails instead of ending the tests.
        std::signal(SIGPIPE, SIG_IGN);
        m_env.set("TAVRIN_VAZI_CURSOR_PATH", fake_cursor_agent);
        m_env.set("FAKE_CURSOR_ACP_LOG", m_log.string());
        m_env.set("FAKE_CURSOR_ACP_SCENARIO", m_scenario.string());
        write_file(m_scenario, "");
        std::filesystem::create_directories(m_project);
        m_state->timeouts.cutoff = std::chrono::milliseconds(1'000);
        m_state->timeouts.exit_after_output = std::chrono::milliseconds(1'000);
        m_state->timeouts.stderr_join = std::chrono::milliseconds(300);
    }

    void TearDown() override
    {
        for (auto& process : m_started) {
            auto stopping = process->stop();
            (void)run_task(std::move(stopping));
        }
    }

    void scenario(const std::vector<nlohmann::json>& steps)
    {
        std::string text;
        for (const auto& step : steps)
            text += step.dump() + "\n";
        write_file(m_scenario, text);
    }

    tavrin_vazi_lib::cursor::CursorTurnContext turn_context(std::string permission = "full", bool interactive = true)
    {
        return { "thread-1", "turn-1", std::move(permission), interactive };
    }

    /// Launches the fake for a turn (or none) and keeps it to stop at the end.
    std::shared_ptr<tavrin_vazi_lib::cursor::CursorProcess> launch(
        std::optional<tavrin_vazi_lib::cursor::CursorTurnContext> turn, std::optional<std::string> start_request_id = std::nullopt)
    {
        tavrin_vazi_lib::cursor::CursorLaunchRequest request { std::move(turn), m_events.sink(), m_project, std::move(start_request_id) };
        auto launching = tavrin_vazi_lib::cursor::launch_cursor_agent(*m_state, std::move(request));
        auto launched = run_task(std::move(launching));
        if (!launched) {
            ADD_FAILURE() << launched.error();
            return nullptr;
        }
        m_started.push_back(*launched);
        return *launched;
    }

    tavrin_vazi_lib::cursor::CursorReply request(
        const std::shared_ptr<tavrin_vazi_lib::cursor::CursorProcess>& process, std::string method, nlohmann::json params)
    {
        auto requesting = process->request(std::move(method), std::move(params));
        return run_task(std::move(requesting));
    }

    /// The log's entries of one kind ("argv", "stdin", ...), in order.
    std::vector<nlohmann::json> logged(const std::string& kind) const
    {
        std::vector<nlohmann::json> found;
        if (!std::filesystem::exists(m_log))
            return found;
        std::istringstream lines(read_file(m_log));
        for (std::string line; std::getline(lines, line);) {
            auto entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_object() && entry.contains(kind))
                found.push_back(entry[kind]);
        }
        return found;
    }

    /// The input lines the fake read, parsed.
    std::vector<nlohmann::json> written()
    {
        std::vector<nlohmann::json> found;
        for (const auto& line : logged("stdin"))
            found.push_back(nlohmann::json::parse(line.get<std::string>()));
        return found;
    }

    /// Waits (bounded) until the fake read `count` input lines.
    bool wait_written(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (logged("stdin").size() >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    TempDir m_root;
    std::filesystem::path m_log = m_root.path() / "fake.log";
    std::filesystem::path m_scenario = m_root.path() / "scenario.jsonl";
    std::filesystem::path m_project = m_root.path() / "project";
    ScopedEnv m_env;
    std::shared_ptr<tavrin_vazi_lib::cursor::CursorState> m_state = std::make_shared<tavrin_vazi_lib::cursor::CursorState>();
    CursorEventRecorder m_events;
    std::vector<std::shared_ptr<tavrin_vazi_lib::cursor::CursorProcess>> m_started;
};

}
