#pragma once

// Whole Claude Zedi turns in tests: the application's state with the scenario-driven fake
// as Claude Zedi (account runs go to the landed account fake), the scenario steps the
// tests share, and the records the page would receive.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ipc/event_sink.hpp"
#include "provider_auth/provider_locks.hpp"
#include "runtimes/claude/claude_turn_options.hpp"
#include "runtimes/claude/shutdown.hpp"
#include "claude_account_fixture.hpp"
#include "fake_claude_fixture.hpp"

namespace tavrin_test {

/// Every record the turns sent to the page, in order. The records live as long as any
/// turn's reader may still send one, also past the end of the test.
class ClaudePageRecords {
public:
    tavrin_vazi_lib::EventSink sink() const
    {
        return [shared = m_shared](std::string_view event, nlohmann::json payload) {
            std::lock_guard lock(shared->mutex);
            if (event == "claude-events") {
                for (auto& record : payload)
                    shared->messages.push_back(record["message"]);
            } else if (event == "claude-event") {
                shared->messages.push_back(payload["message"]);
            }
        };
    }

    void clear()
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->messages.clear();
    }

    std::vector<nlohmann::json> all() const
    {
        std::lock_guard lock(m_shared->mutex);
        return m_shared->messages;
    }

    std::vector<nlohmann::json> of_type(std::string_view type) const
    {
        std::vector<nlohmann::json> found;
        for (auto& message : all())
            if (message.value("type", "") == type)
                found.push_back(std::move(message));
        return found;
    }

    /// Waits (bounded) until `count` records of this type arrived; the last of them.
    std::optional<nlohmann::json> wait_for(std::string_view type, std::size_t count = 1,
        std::chrono::milliseconds limit = std::chrono::seconds(20)) const
    {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto found = of_type(type);
            if (found.size() >= count)
                return found[count - 1];
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

private:
    struct Shared {
        mutable std::mutex mutex;
        std::vector<nlohmann::json> messages;
    };
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
};

inline nlohmann::json scenario_step(const char* kind, nlohmann::json value)
{
    return { { kind, std::move(value) } };
}

inline nlohmann::json print_step(nlohmann::json value)
{
    return scenario_step("print", std::move(value));
}

/// Claude Zedi's accepted answer to the initialize request, reporting `account`.
inline nlohmann::json initialize_answer_step(
    nlohmann::json account = { { "subscriptionType", "max" }, { "tokenSource", "claude.ai" } })
{
    return print_step({ { "type", "control_response" },
        { "response",
            { { "subtype", "success" }, { "request_id", "$request_id" },
                { "response", { { "claude_code_version", "2.1.328" }, { "account", std::move(account) } } } } } });
}

/// The application's state with the fake as Claude Zedi: account runs go to the landed
/// account fake, every Claude Zedi run with "-p" (turns, the catalogue) to the scenario one.
class ClaudeTurnTest : public ClaudeAccountTest {
protected:
    void SetUp() override
    {
        ClaudeAccountTest::SetUp();
        std::signal(SIGPIPE, SIG_IGN);
        m_account = m_root.path() / "bin" / "claude-account";
        install_fake_runtime(m_account, "2.1.328 (Claude Zedi)");
        write_file(m_claude,
            "#!/bin/sh\nfor a in \"$@\"; do if [ \"$a\" = \"-p\" ]; then exec '" + fake_claude + "' \"$@\"; fi; done\nexec '"
                + m_account.string() + "' \"$@\"\n");
        std::filesystem::permissions(m_claude, std::filesystem::perms::owner_all);
        write_file(m_account.string() + ".signed-in", "");
        set_billing("\"subscription\"");
        std::filesystem::create_directories(m_project);
        m_env.set("FAKE_CLAUDE_SCENARIO", (m_root.path() / "scenario.jsonl").string());
        m_env.set("FAKE_CLAUDE_LOG", (m_root.path() / "log.jsonl").string());
        claude()->timeouts.initialize_exchange = std::chrono::seconds(15);
        run_task(tavrin_vazi_lib::clear_claude_binary_cache());
    }

    void TearDown() override
    {
        run_task(tavrin_vazi_lib::shut_down_claude(claude()));
        ClaudeAccountTest::TearDown();
    }

    /// The scenario the next Claude Zedi runs play.
    void play(const std::vector<nlohmann::json>& steps)
    {
        std::string text;
        for (const auto& step : steps)
            text += step.dump() + "\n";
        write_file(m_root.path() / "scenario.jsonl", text);
    }

    /// The fake's log entries of one kind ("argv", "env", "cwd", "stdin"), in order.
    std::vector<nlohmann::json> logged(const std::string& kind) const
    {
        FakeClaudeTurn log;
        log.log = m_root.path() / "log.jsonl";
        return log.logged(kind);
    }

    /// The input lines the fake read, parsed.
    std::vector<nlohmann::json> input_lines() const
    {
        std::vector<nlohmann::json> lines;
        for (const auto& line : logged("stdin"))
            lines.push_back(nlohmann::json::parse(line.get<std::string>()));
        return lines;
    }

    tavrin_vazi_lib::ClaudeTurnOptions options(const std::string& thread = "thread-1") const
    {
        tavrin_vazi_lib::ClaudeTurnOptions turn;
        turn.thread_id = thread;
        turn.cwd = m_project.string();
        turn.prompt = "Hello";
        turn.model = "claude-sonnet-5-5";
        turn.effort = "medium";
        turn.permission = "ask";
        turn.interactive = true;
        return turn;
    }

    /// Whether the Anthropic use lock is free: a change can begin at once.
    bool use_lock_free()
    {
        namespace auth = tavrin_vazi_lib::provider_auth;
        auto change = run_task(auth::begin_change(*provider_state(), auth::AuthProvider::anthropic));
        return change.has_value();
    }

    std::filesystem::path m_account;
    std::filesystem::path m_project = m_root.path() / "project";
};

}
