#pragma once

// One prompt of a Cursor turn, sent by a detached task of its own: it writes
// "session/prompt", tells the caller through the receipt whether the prompt was written,
// waits for the agent's answer however long it works, and settles the prompt. The task
// whose prompt was the last one outstanding ends the turn: the agent is stopped and the page
// told how the turn ended.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtimes/cursor/cursor_process.hpp"
#include "runtimes/cursor/cursor_prompt_run.hpp"
#include "runtimes/cursor/cursor_state.hpp"

namespace tavrin_vazi_lib::cursor {

/// What one prompt task is given.
struct CursorPromptJob {
    std::shared_ptr<CursorProcess> process;
    std::shared_ptr<CursorProcessTable> table;
    bool steering = false;
    CursorPromptInputTicket ticket;
    std::string session_id;
    std::vector<nlohmann::json> content;
    std::optional<CursorReceipt> receipt;
};

/// The turn's last message: "brenvolt_error" with the distinct failure lines, else "result"
/// with the last success's result; "promptResults" when more than one result is worth keeping.
nlohmann::json cursor_final_message(const std::vector<CursorPromptResult>& results);

/// Sends the prompt, settles it, and ends the turn when it was the last outstanding one.
boost::asio::awaitable<void> run_cursor_prompt(CursorPromptJob job);

/// Starts `run_cursor_prompt` detached on the shared runtime.
void spawn_cursor_prompt(CursorPromptJob job);

/// Stops the turn's agent and tells the page how the turn ended (or that its stop could not
/// be confirmed, leaving the process in the table); removes the table entry if it is still
/// this process.
boost::asio::awaitable<void> finish_cursor_turn(
    std::vector<CursorPromptResult> results, std::shared_ptr<CursorProcess> process, std::shared_ptr<CursorProcessTable> table);

/// Removes the thread's entry when it is still `process`.
boost::asio::awaitable<void> forget_cursor_process(
    CursorProcessTable& table, const std::string& thread_id, const std::shared_ptr<CursorProcess>& process);

}
