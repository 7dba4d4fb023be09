/*
 * Carries each prompt from its request to the end of the turn. Every prompt runs as its own
 * coroutine, which sends the request, waits for the answer and settles it with the run they share.
 * The one that settles last receives all results and alone goes on to stop the agent, send the
 * closing message and take the process out of the table.
 */
#include "runtimes/cursor/cursor_prompt_task.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "base/async_runtime.hpp"

namespace tavrin_vazi_lib::cursor {

namespace asio = boost::asio;
using json = nlohmann::json;

// One success gives a plain "result". A success r1 with a failed steering prompt gives an error
// message and "promptResults" [r1]. Two successes give the later one as "result" and both in
// "promptResults".
json cursor_final_message(const std::vector<CursorPromptResult>& results)
{
    std::vector<std::string> seen;
    std::vector<std::string> lines;
    auto successes = json::array();
    for (const auto& result : results) {
        if (result.outcome) {
            successes.push_back(*result.outcome);
            continue;
        }
        const auto& text = result.outcome.error();
        // Compared before the steering prefix is added, so a text shared by several prompts
        // appears once, worded for whichever settled first.
        if (std::find(seen.begin(), seen.end(), text) != seen.end())
            continue;
        seen.push_back(text);
        lines.push_back(result.steering ? fmt::format("Cursor did not accept the added instructions: {}", text) : text);
    }
    json message;
    if (!lines.empty())
        message = json { { "type", "brenvolt_error" }, { "message", fmt::format("{}", fmt::join(lines, "\n")) } };
    else
        message = json { { "type", "result" }, { "result", successes.empty() ? json(nullptr) : successes.back() } };
    // Moved out only now, since the "result" above is copied from the last element.
    if (successes.size() > 1 || (!successes.empty() && !lines.empty()))
        message["promptResults"] = std::move(successes);
    return message;
}

asio::awaitable<void> forget_cursor_process(
    CursorProcessTable& table, const std::string& thread_id, const std::shared_ptr<CursorProcess>& process)
{
    auto processes = co_await table.lock();
    // Compares the process as well as the thread, so an entry that now holds another process for
    // this thread is kept.
    if (auto found = processes->find(thread_id); found != processes->end() && found->second == process)
        processes->erase(found);
}

asio::awaitable<void> finish_cursor_turn(
    std::vector<CursorPromptResult> results, std::shared_ptr<CursorProcess> process, std::shared_ptr<CursorProcessTable> table)
{
    // Cleared, and the run closed, before the wait for the stop, so no steering prompt is admitted
    // while the agent is ending.
    process->running.store(false, std::memory_order_release);
    process->prompt_run.close();
    // The agent of a turn always ends with its turn.
    auto stopping = process->stop();
    auto stopped = co_await std::move(stopping);
    if (!stopped) {
        // Left in the table, still stopping: no new turn starts beside a process that may live.
        process->emit_turn_message(json { { "type", "brenvolt_cutoff_uncertain" }, { "message", stopped.error() } });
        co_return;
    }
    // Sent only after a confirmed stop, and before the table entry goes.
    process->emit_turn_message(cursor_final_message(results));
    if (process->turn && table) {
        auto forgetting = forget_cursor_process(*table, process->turn->thread_id, process);
        co_await std::move(forgetting);
    }
}

asio::awaitable<void> run_cursor_prompt(CursorPromptJob job)
{
    auto process = job.process;
    auto content = json::array();
    for (auto& block : job.content)
        content.push_back(std::move(block));
    json params { { "sessionId", job.session_id }, { "prompt", std::move(content) } };
    auto sending = process->send_request("session/prompt", std::move(params), std::move(job.ticket), std::move(job.receipt));
    auto reply = co_await std::move(sending);
    // A failed send arrives here as an error reply and is settled like an answer; without that the
    // count would never reach zero and the turn would not finish.
    auto settled = process->prompt_run.settle(CursorPromptResult { std::move(reply), job.steering });
    if (!settled)
        co_return;
    auto finishing = finish_cursor_turn(std::move(*settled), process, job.table);
    co_await std::move(finishing);
}

void spawn_cursor_prompt(CursorPromptJob job)
{
    // The job moves into the coroutine, so it outlives this call, which returns without waiting
    // for the prompt.
    asio::co_spawn(AsyncRuntime::shared().executor(), run_cursor_prompt(std::move(job)), asio::detached);
}

}
