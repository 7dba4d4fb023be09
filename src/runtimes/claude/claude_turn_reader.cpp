#include "runtimes/claude/claude_turn_reader.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "base/process/process_tree.hpp"
#include "base/utf8.hpp"
#include "runtimes/claude/claude_automatic_answers.hpp"
#include "runtimes/claude/claude_terminal_receipts.hpp"

namespace tavrin_vazi_lib {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t exit_message_characters = 4'000;

using TerminalAssistant = std::optional<std::pair<std::string, std::string>>;

bool text_member_is(const json& object, const char* name, std::string_view text)
{
    if (!object.is_object())
        return false;
    auto found = object.find(name);
    return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == text;
}

std::string new_uuid()
{
    thread_local boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
}

// Records are built outside the coroutines: g++ 12 miscompiles braced lists inside them.
json read_failure(const char* error)
{
    return { { "type", "brenvolt_diagnostic" }, { "message", fmt::format("Could not read Claude Zedi output: {}", error) } };
}

json synthesised_result(const std::pair<std::string, std::string>& terminal_assistant)
{
    return {
        { "type", "result" },
        { "subtype", "success" },
        { "is_error", false },
        { "num_turns", 1 },
        { "result", "" },
        { "brenvolt_recovered_from_assistant_end_turn", true },
        { "brenvolt_terminal_assistant_id", terminal_assistant.first },
        { "brenvolt_terminal_assistant_text", terminal_assistant.second },
    };
}

json exit_record(std::string message, process::ExitStatus status)
{
    return {
        { "type", "brenvolt_exit" },
        { "message", std::move(message) },
        { "vazi", status.kind == process::ExitStatus::Kind::Exited ? json(status.value) : json(nullptr) },
    };
}

json cutoff_record(const std::string& message)
{
    return { { "type", "brenvolt_cutoff_uncertain" }, { "message", message } };
}

/// The progress record's view that decides a held result, read under its mutex.
ClaudeHeldResultState held_result_state(const ClaudeTurnProgress& progress)
{
    return { progress.interrupt_requested, progress.running_background_agents, !progress.steering_commands.empty(),
        progress.last_steer_at, progress.last_background_change_at };
}

/// No interruption, no background agent and no unsettled steer.
bool nothing_pending(const ClaudeTurnProgress& progress)
{
    return !progress.interrupt_requested && progress.running_background_agents == 0 && progress.steering_commands.empty();
}

/// How the wait for the process ended: its status, or the sentence why it stays unconfirmed.
struct ExitOutcome {
    std::optional<process::ExitStatus> status;
    std::string unconfirmed;
    /// The kill of the process group was attempted and failed.
    bool group_signal_failed = false;
};

/// The reader of one turn: its state between the lines and its end.
class TurnReader {
public:
    explicit TurnReader(ClaudeTurnReaderInput input)
        : m_in(std::move(input))
        , m_timeouts(m_in.state->timeouts)
    {
    }

    asio::awaitable<void> run()
    {
        auto end = co_await read();
        co_await finish(end);
    }

private:
    ClaudeTurnReaderInput m_in;
    const ClaudeTimeouts m_timeouts;

    std::optional<json> m_final_result;
    bool m_final_from_hold = false;
    std::optional<json> m_held_result;
    Clock::time_point m_held_at {};
    /// The held result would have ended the turn but for a write in progress (an interrupt
    /// or steer still being written when Claude Zedi answered it).
    bool m_held_for_writer = false;
    std::optional<ClaudeRootAssistantText> m_accumulator;
    TerminalAssistant m_terminal_assistant;

    ClaudeAnswerSettings answer_settings() const
    {
        ClaudeAnswerSettings settings;
        settings.full_access = m_in.full_access;
        settings.interactive = m_in.interactive;
        settings.read_only = m_in.read_only;
        return settings;
    }

    json record(json message) const { return claude_event_record(m_in.thread_id, m_in.turn_id, std::move(message)); }

    void emit(json message) const
    {
        if (m_in.sink)
            m_in.sink("claude-event", record(std::move(message)));
    }

    asio::awaitable<ClaudeReadingEnd> read()
    {
        ClaudeOutputReaderInput reading;
        reading.reader = std::move(m_in.reader);
        reading.pre_read = std::move(m_in.pre_read);
        reading.sink = m_in.sink;
        reading.text_sink = m_in.text_sink;
        reading.pace = m_in.pace;
        reading.thread_id = m_in.thread_id;
        reading.turn_id = m_in.turn_id;
        reading.turn = m_in.turn;
        reading.stderr_tail = m_in.stderr_tail;
        reading.idle_check = m_timeouts.output_idle_check;
        reading.steps.stop_before_wait = [this]() { return held_result_expired(); };
        reading.steps.observe = [this](const json& event) { observe(event); };
        reading.steps.on_event = [this](ClaudeEventStream& stream, json& event) { return on_event(stream, event); };
        ClaudeReadingEnd end;
        try {
            end = co_await read_claude_output_lines(reading);
        } catch (const std::exception& error) {
            // Whatever broke the reading, the turn still gets its end and its one final record.
            emit(read_failure(error.what()));
            end = { ClaudeReadingEnd::Cause::ReadFailed, std::nullopt, true };
        }
        // The end of the turn discards what still arrives through the same reader.
        m_in.reader = std::move(reading.reader);
        co_return end;
    }

    // Before anything is relayed: an event that shows the turn going on drops the held
    // result; a new message stream drops the terminal assistant.
    void observe(const json& event)
    {
        if (claude_resumes_after_result(event)) {
            m_held_result.reset();
            m_held_for_writer = false;
            m_terminal_assistant.reset();
        }
        if (text_member_is(event, "type", "stream_event") && claude_reopens_turn(event))
            m_terminal_assistant.reset();
    }

    asio::awaitable<ClaudeEventAction> on_event(ClaudeEventStream& stream, json& event)
    {
        bool ends = m_in.boundary.ends_turn(event);
        bool result = text_member_is(event, "type", "result");
        // A result that does not end the turn answers input Claude Zedi has not taken up.
        if (result && !ends)
            co_return ClaudeEventAction::Handled;
        track_terminal_assistant(event);
        if (ends)
            co_return end_of_turn(stream, event);
        if (text_member_is(event, "type", "control_request")) {
            auto answered = control_request(stream, event);
            co_return co_await std::move(answered);
        }
        co_return ClaudeEventAction::Relay;
    }

    void track_terminal_assistant(const json& event)
    {
        if (claude_root_assistant(event)) {
            m_accumulator = accumulate_claude_root_assistant(event, std::move(m_accumulator));
            auto message = event.find("message");
            if (message != event.end() && text_member_is(*message, "stop_reason", "end_turn")) {
                if (m_in.boundary.started && !m_in.boundary.queued && m_accumulator)
                    m_terminal_assistant.emplace(
                        m_accumulator->message_id, m_accumulator->has_tool_use ? std::string() : m_accumulator->text);
                else
                    m_terminal_assistant.reset();
                return;
            }
        }
        if (claude_reopens_turn(event))
            m_terminal_assistant.reset();
    }

    // Closes Claude Zedi's input, which makes it finish. Under the input lock.
    void close_input(std::optional<ClaudeTurn::Pipe>& input)
    {
        input.reset();
    }

    /// Whether a turn-ending result closes the turn now: nothing is left for Claude Zedi to
    /// take up, or the user asked for an interruption. Under the progress mutex.
    bool result_closes_turn()
    {
        std::lock_guard lock(m_in.turn->progress.mutex);
        return m_in.turn->progress.interrupt_requested
            || (m_in.turn->progress.running_background_agents == 0 && m_in.turn->progress.steering_commands.empty());
    }

    // Closes the input and keeps the event as the turn's final result. Under the input lock.
    void end_with(std::optional<ClaudeTurn::Pipe>& input, json event)
    {
        close_input(input);
        m_in.turn->finish_context_request();
        m_final_result = std::move(event);
        m_final_from_hold = false;
    }

    ClaudeEventAction end_of_turn(ClaudeEventStream& stream, json& event)
    {
        // A write in progress must not be cut off: the result is held and examined again.
        auto input = m_in.turn->input.try_lock();
        if (input) {
            if (result_closes_turn()) {
                end_with(**input, std::move(event));
                input->unlock();
                return ClaudeEventAction::StopReading;
            }
            input->unlock();
            hold(stream, std::move(event));
            return ClaudeEventAction::Handled;
        }
        // Only the write stands in the way when the result would close the turn: once it is
        // done the same decision is taken again, so that an interrupt answered while its own
        // request was still being written keeps Claude Zedi's result.
        bool closes = result_closes_turn();
        hold(stream, std::move(event));
        m_held_for_writer = closes;
        return ClaudeEventAction::Handled;
    }

    void hold(ClaudeEventStream& stream, json event)
    {
        auto uuid = event.find("uuid");
        if (uuid == event.end() || !uuid->is_string() || uuid->get_ref<const std::string&>().empty())
            event["uuid"] = new_uuid();
        json intermediate = event;
        intermediate["type"] = "brenvolt_intermediate_result";
        stream.emit_single(record(std::move(intermediate)));
        m_held_result = std::move(event);
        m_held_at = Clock::now();
        m_held_for_writer = false;
    }

    asio::awaitable<ClaudeEventAction> control_request(ClaudeEventStream& stream, json& event)
    {
        std::optional<json> answer;
        // NOTE: the bridge's allow of its own tool calls comes first; without a bridge
        // configuration (or before the bridge answers) it allows nothing.
        if (m_in.bridge_config && m_in.bridge_allow)
            answer = co_await m_in.bridge_allow(event);
        if (!answer)
            answer = claude_automatic_answer(answer_settings(), event);
        // Last, so that a read-only or unattended turn still refuses what an earlier turn
        // of the conversation was allowed.
        if (!answer)
            answer = m_in.state->session_allowances.answer(m_in.thread_id, event);
        if (answer) {
            auto written = co_await m_in.turn->write_input(*answer);
            co_return written ? ClaudeEventAction::Handled : ClaudeEventAction::StopReading;
        }
        if (auto id = event.find("request_id"); id != event.end() && id->is_string()) {
            auto pending = co_await m_in.turn->pending_control_requests.lock();
            pending->insert(id->get<std::string>());
        }
        stream.emit_single(record(std::move(event)));
        co_return ClaudeEventAction::Handled;
    }

    // Before every wait for output while a result is held.
    asio::awaitable<bool> held_result_expired()
    {
        if (!m_held_result)
            co_return false;
        auto input = m_in.turn->input.try_lock();
        if (!input)
            co_return false;
        if (std::exchange(m_held_for_writer, false) && result_closes_turn()) {
            auto held = std::move(*m_held_result);
            m_held_result.reset();
            end_with(**input, std::move(held));
            input->unlock();
            co_return true;
        }
        auto& progress = m_in.turn->progress;
        bool expired = false;
        {
            std::lock_guard lock(progress.mutex);
            expired = claude_held_result_expired(held_result_state(progress), Clock::now() - m_held_at, Clock::now());
        }
        if (!expired)
            co_return false;
        close_input(**input);
        input->unlock();
        m_in.turn->finish_context_request();
        bool interrupted = false;
        bool steering = false;
        {
            std::lock_guard lock(progress.mutex);
            interrupted = progress.interrupt_requested;
            steering = !progress.steering_commands.empty();
        }
        if (interrupted || steering) {
            m_held_result.reset();
            m_terminal_assistant.reset();
            co_await append_claude_stderr_line(*m_in.stderr_tail, interrupted
                    ? "Claude was stopped before its pending work completed."
                    : "Claude Zedi did not confirm completion of the pending message before its delivery deadline.");
        } else {
            m_final_result = std::move(m_held_result);
            m_held_result.reset();
            m_final_from_hold = true;
        }
        co_return true;
    }

    // Waits for the exit while discarding what still arrives on standard output.
    static asio::awaitable<void> discard_until(RuntimeLineReader* reader, Clock::time_point deadline)
    {
        while (reader != nullptr) {
            auto line = co_await reader->next_line(deadline);
            if (line.kind == RuntimeLine::Kind::TimedOut && Clock::now() >= deadline)
                co_return;
            if (line.kind == RuntimeLine::Kind::Ended || line.kind == RuntimeLine::Kind::ReadFailed
                || line.kind == RuntimeLine::Kind::Overlong)
                break;
        }
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        co_await timer.async_wait(asio::use_awaitable);
    }

    asio::awaitable<ExitOutcome> wait_for_exit()
    {
        auto process = co_await m_in.turn->child->lock();
        auto reader = std::move(m_in.reader);
        auto deadline = Clock::now() + (m_final_result ? m_timeouts.exit_wait_after_result : m_timeouts.exit_wait);
        auto first = co_await (process->wait() || discard_until(reader.get(), deadline));
        reader.reset();
        if (first.index() == 0) {
            auto& waited = std::get<0>(first);
            if (!waited)
                co_return ExitOutcome { std::nullopt, fmt::format("Could not confirm Claude process exit: {}", waited.error()) };
            co_return ExitOutcome { *waited, {} };
        }

        // The deadline passed: stop the process and everything it started.
        ExitOutcome outcome;
        std::expected<void, std::string> tree_kill;
        if (!process->exit_status()) {
            if (auto pid = process->id()) {
                tree_kill = kill_process_tree(*pid);
                outcome.group_signal_failed = !tree_kill;
            }
            (void)process->start_kill();
        }
        asio::steady_timer cutoff(co_await asio::this_coro::executor, m_timeouts.cutoff);
        auto second = co_await (process->wait() || cutoff.async_wait(asio::use_awaitable));
        if (second.index() == 1) {
            outcome.unconfirmed = "Claude process did not exit within the cutoff deadline.";
        } else if (auto& waited = std::get<0>(second); !waited) {
            outcome.unconfirmed = fmt::format("Could not confirm Claude process exit: {}", waited.error());
        } else if (!tree_kill) {
            outcome.unconfirmed = tree_kill.error();
        } else {
            outcome.status = *waited;
        }
        co_return outcome;
    }

    asio::awaitable<void> finish(const ClaudeReadingEnd& end)
    {
        m_in.turn->finish_context_request();
        ExitOutcome outcome;
        if (end.exit_status)
            outcome.status = end.exit_status;
        else
            outcome = co_await wait_for_exit();
        if (!outcome.status) {
            co_await finish_unconfirmed(outcome);
            co_return;
        }
        auto status = *outcome.status;

        // A held result released by its deadline counts only when Claude Zedi then ended well.
        if (m_final_result && m_final_from_hold && !status.success()) {
            m_final_result.reset();
            m_terminal_assistant.reset();
        }
        bool clean = false;
        {
            std::lock_guard lock(m_in.turn->progress.mutex);
            clean = !end.output_failed && nothing_pending(m_in.turn->progress);
        }
        if (!m_final_result && !end.output_failed && status.success() && clean && m_held_result) {
            m_final_result = std::move(m_held_result);
            m_held_result.reset();
        }

        if (m_final_result) {
            add_claude_terminal_assistant(*m_final_result, m_terminal_assistant);
            co_await finish_with(std::move(*m_final_result));
        } else if (clean && m_terminal_assistant && status.success()) {
            co_await finish_with(synthesised_result(*m_terminal_assistant));
        } else {
            co_await finish_with_exit(status);
        }
    }

    asio::awaitable<void> join_stderr_reader()
    {
        bool joined = co_await m_in.stderr_reader.join_for(m_timeouts.stderr_join);
        if (!joined)
            m_in.stderr_reader.abort();
    }

    // A result, as Claude Zedi sent it or synthesised from its last answer.
    asio::awaitable<void> finish_with(json result)
    {
        record_claude_terminal_receipt(m_in.state->receipts, m_in.thread_id, m_in.turn_id, result);
        m_in.turn->running->store(false);
        co_await take_claude_turn(m_in.state->turns, m_in.thread_id, m_in.turn);
        emit(std::move(result));
        co_await join_stderr_reader();
    }

    asio::awaitable<void> finish_with_exit(process::ExitStatus status)
    {
        co_await join_stderr_reader();
        std::string tail;
        {
            auto held = co_await m_in.stderr_tail->lock();
            tail = held->text;
        }
        auto final_record = exit_record(claude_exit_message(tail), status);
        record_claude_terminal_receipt(m_in.state->receipts, m_in.thread_id, m_in.turn_id, final_record);
        emit(std::move(final_record));
        m_in.turn->running->store(false);
        co_await take_claude_turn(m_in.state->turns, m_in.thread_id, m_in.turn);
    }

    // The process may still run: the turn stays registered and blocks its thread until a
    // later stop confirms the exit.
    asio::awaitable<void> finish_unconfirmed(const ExitOutcome& outcome)
    {
        m_in.turn->record_unconfirmed_exit(outcome.unconfirmed, outcome.group_signal_failed);
        m_in.stderr_reader.abort();
        auto final_record = cutoff_record(outcome.unconfirmed);
        // Kept as the receipt as well, so a page that missed the event still learns why the
        // turn ended.
        record_claude_terminal_receipt(m_in.state->receipts, m_in.thread_id, m_in.turn_id, final_record);
        emit(std::move(final_record));
        co_return;
    }
};

}

std::string claude_exit_message(std::string_view stderr_tail)
{
    auto text = utf8::trim_white_space(stderr_tail);
    if (text.empty())
        return "Claude Zedi exited before completing the turn.";
    // Walk back over 4,000 characters: every byte that does not continue a character starts one.
    std::size_t begin = text.size();
    for (std::size_t characters = 0; begin > 0 && characters < exit_message_characters;) {
        --begin;
        if ((static_cast<unsigned char>(text[begin]) & 0xC0) != 0x80)
            ++characters;
    }
    return std::string(text.substr(begin));
}

void add_claude_terminal_assistant(json& result, const TerminalAssistant& terminal_assistant)
{
    if (!terminal_assistant || terminal_assistant->first.empty() || !result.is_object())
        return;
    result["brenvolt_terminal_assistant_id"] = terminal_assistant->first;
    auto own = result.find("result");
    bool own_text = own != result.end() && own->is_string() && !utf8::is_blank(own->get_ref<const std::string&>());
    if (!own_text && !utf8::is_blank(terminal_assistant->second))
        result["brenvolt_terminal_assistant_text"] = terminal_assistant->second;
}

asio::awaitable<void> run_claude_turn_reader(ClaudeTurnReaderInput input)
{
    TurnReader reader(std::move(input));
    co_await reader.run();
}

}
