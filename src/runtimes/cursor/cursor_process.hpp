#pragma once

// The core's handle on one running Cursor agent: JSON-RPC 2.0 lines on its standard input
// and output. Requests carry time limits and wait for the answer the output reader hands
// back; the agent's own requests are answered through here; turn messages go to the page
// through the process's event sink; and the three ways of ending it (abort, stop, cut-off)
// confirm the child's exit or remember why they could not.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async_mutex.hpp"
#include "base/process/child_process.hpp"
#include "base/shared_outcome.hpp"
#include "ipc/event_sink.hpp"
#include "runtimes/common/shared_child.hpp"
#include "runtimes/cursor/cursor_prompt_run.hpp"
#include "runtimes/cursor/cursor_timeouts.hpp"

namespace tavrin_vazi_lib::cursor {

struct CursorExitList;

/// The turn a process serves; absent for a process started outside a turn (the model list).
struct CursorTurnContext {
    std::string thread_id;
    std::string turn_id;
    /// The permission level the turn started with, for the automatic answers.
    std::string permission;
    /// Whether the page can answer the agent's questions in this turn.
    bool interactive = true;
};

/// Where the process's turn messages go: "cursor-event" and "cursor-events".
using CursorEventSink = EventSink;

/// Sets "startRequestId" in the payload of "cursor-event" (an object) and "cursor-events"
/// (in each object of the array); other values and events are left as they are.
void stamp_start_request_id(std::string_view event, nlohmann::json& payload, const std::string& start_request_id);

/// A sink that stamps every Cursor event with the start request id before `inner` gets it.
CursorEventSink start_request_event_sink(std::string start_request_id, CursorEventSink inner);

/// A request's answer: the agent's result, or a failure text.
using CursorReply = std::expected<nlohmann::json, std::string>;

/// A request's receipt: "written", or the failure of its write.
using CursorReceipt = process::OutcomeSetter<std::expected<void, std::string>>;

/// Everything a process is built from at attach.
struct CursorProcessParts {
    std::optional<CursorTurnContext> turn;
    std::shared_ptr<SharedChild> child;
    std::optional<std::uint32_t> pid;
    process::Child::Pipe input;
    CursorEventSink sink;
    CursorTimeouts timeouts;
    /// Where the exit finds the process until its end is confirmed (none in tests that build
    /// processes by hand).
    std::shared_ptr<CursorExitList> exit_list;
};

class CursorProcess : public std::enable_shared_from_this<CursorProcess> {
public:
    explicit CursorProcess(CursorProcessParts parts);
    CursorProcess(const CursorProcess&) = delete;
    CursorProcess& operator=(const CursorProcess&) = delete;

    const std::optional<CursorTurnContext> turn;
    const std::optional<std::uint32_t> pid;
    const std::shared_ptr<SharedChild> child;
    const CursorTimeouts timeouts;

    /// True at creation; cleared by an abort, the end of the output and the end of the turn.
    std::atomic<bool> running { true };
    /// Set when an abort or a cut-off begins; cleared only by a cut-off that confirmed the exit.
    std::atomic<bool> stop_requested { false };
    /// Set by the turn start just before the first prompt; until then session updates are dropped.
    std::atomic<bool> prompt_started { false };
    CursorPromptRun prompt_run;

    std::optional<std::string> session_id() const;
    void set_session_id(std::string id);

    /// Agent requests shown to the page and not yet answered, by the id's compact JSON text;
    /// `permission` for a permission request (a question otherwise).
    void await_page_answer(const nlohmann::json& id, bool permission = false);
    /// Takes the request off the awaited set; false when it was not awaited.
    bool take_page_answer(const nlohmann::json& id);
    /// Takes every awaited permission request off the set (questions stay) and answers their ids.
    std::vector<nlohmann::json> take_permission_requests();

    /// Writes one message as one line, whole, within the write limit; a failed or overdue
    /// write aborts the process.
    boost::asio::awaitable<std::expected<void, std::string>> write_message(nlohmann::json message);
    /// Sends a request (after the ticket's turn in the gate, when given), answers the receipt
    /// once written, and waits for the agent's answer within the method's limit.
    boost::asio::awaitable<CursorReply> send_request(std::string method, nlohmann::json params,
        std::optional<CursorPromptInputTicket> ticket, std::optional<CursorReceipt> receipt);
    boost::asio::awaitable<CursorReply> request(std::string method, nlohmann::json params);
    /// Answers an agent request with a result.
    boost::asio::awaitable<std::expected<void, std::string>> respond(nlohmann::json id, nlohmann::json result);

    /// Takes the completion of the request of that id; none when nobody waits for it.
    std::optional<process::OutcomeSetter<CursorReply>> take_request(std::uint64_t id);
    /// Completes every pending request with the failure text.
    void fail_pending_requests(const std::string& text);
    std::size_t pending_request_count() const;

    /// Emits one "cursor-event" {threadId, turnId, message}; nothing without a turn.
    void emit_turn_message(nlohmann::json message) const;
    /// Emits a whole event through the sink (the reader's batches and single events).
    void emit(std::string_view event, nlohmann::json payload) const;

    boost::asio::awaitable<std::expected<void, std::string>> abort(std::string text);
    boost::asio::awaitable<std::expected<void, std::string>> stop();
    boost::asio::awaitable<std::expected<void, std::string>> cut_off();

    /// The failure of the last cut-off that could not confirm the exit.
    std::optional<std::string> unconfirmed_cutoff() const;
    /// Drops the process from the exit list once its exit is confirmed.
    void forget_exit_entry();

private:
    using Pipe = process::Child::Pipe;

    boost::asio::awaitable<std::expected<void, std::string>> write_line(const std::string& line);

    process::AsyncLocked<std::optional<Pipe>> m_input;
    CursorEventSink m_sink;
    std::shared_ptr<CursorExitList> m_exit_list;

    mutable std::mutex m_pending_mutex;
    std::map<std::uint64_t, process::OutcomeSetter<CursorReply>> m_pending;
    std::atomic<std::uint64_t> m_next_request_id { 1 };

    mutable std::mutex m_session_mutex;
    std::optional<std::string> m_session_id;
    std::mutex m_awaited_mutex;
    struct AwaitedRequest {
        nlohmann::json id;
        bool permission = false;
    };
    std::map<std::string, AwaitedRequest> m_awaited;

    mutable std::mutex m_cutoff_mutex;
    std::optional<std::string> m_unconfirmed_cutoff;
    /// Whether the last cut-off's group signal was delivered: only then is a child found
    /// reaped afterwards known to be the one that was stopped.
    bool m_group_signal_delivered = false;
};

}
