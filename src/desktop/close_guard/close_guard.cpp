/*
 * Coordinates closing a window between its page and the user, so that unsaved work is not dropped
 * without an answer. A request moves an Idle window to AwaitingPage, or straight to Prompting if
 * its display has stopped. The page's result, the deadline or the prompt's answer then leads on to
 * Prompting, Closing or back to Idle. Each transition happens under the shared mutex and yields
 * one Step, which run_step carries out after the lock is released. Since time passes in between,
 * callbacks look the window up again, and stale ones change nothing.
 */
#include "desktop/close_guard/close_guard.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ipc/shell_services.hpp"
#include "release_qa/event_log.hpp"
#include "release_qa/release_qa.hpp"

namespace tavrin_vazi_lib::close_guard {

using nlohmann::json;

namespace {

constexpr std::string_view unconfirmed_sentence = "Tavrin Zedi could not confirm that pending changes were saved.";
constexpr std::string_view display_stopped_sentence = "The application display has stopped.";
constexpr std::string_view prompt_question
    = "Closing may lose recent unsaved changes and stop running tasks. Close without saving?";
// These are positions in the button list that show_prompt builds, so both must change together.
// "Cancel" at position 2 needs no constant, because any answer but 1 keeps the window open.
constexpr std::size_t keep_open_button = 0;
constexpr std::size_t close_without_saving_button = 1;

/// What a transition asks to be done once the lock is released.
struct Step {
    enum class Kind { None, ArmDeadline, Prompt, Destroy, Cancel };
    // None is the default, so a transition that matches nothing leaves a Step that run_step
    // ignores and that finish reports as not accepted.
    Kind kind = Kind::None;
    CloseTarget target;
    PromptReason reason = PromptReason::Deadline;
};

using StatePtr = std::shared_ptr<CloseGuardState>;

// Null means that the window, the request or the phase has moved on since the target was made.
// Call it with the mutex held and do not use the pointer after unlocking, since on_destroyed can
// erase the record.
CloseWindowRecord* find_target(CloseGuardState& state, const CloseTarget& target, ClosePhase phase)
{
    auto found = state.windows.find(target.label);
    if (found == state.windows.end() || found->second.generation != target.generation
        || found->second.request_id != target.request_id || found->second.phase != phase)
        return nullptr;
    return &found->second;
}

json fault_fields(const SaveFailureFault& fault)
{
    return json { { "nonce", fault.nonce }, { "kind", "save-failure-once" }, { "cause", "override-saved-result" } };
}

void run_step(const StatePtr& state, ShellServices& services, Step step);

void cancel(const StatePtr& state, ShellServices& services, const CloseTarget& target)
{
    {
        std::lock_guard lock(state->mutex);
        // The request id is not compared: the record is already Idle and may have begun a newer
        // request, while the event still names the cancelled one.
        auto found = state->windows.find(target.label);
        if (found == state->windows.end() || found->second.generation != target.generation)
            return;
    }
    if (!services.has_window(target.label))
        return;
    release_qa::append_record("close-cancelled", json { { "label", target.label }, { "requestId", target.request_id } });
    services.emit_to(target.label, close_cancelled_event, json { { "requestId", target.request_id } });
}

// Calls the window service with the lock released, because on_destroyed takes the same mutex. If
// the service reports failure, the record goes from Closing back to Idle and the page is told, so
// the window can take a new close request.
void destroy(const StatePtr& state, ShellServices& services, const CloseTarget& target)
{
    {
        std::lock_guard lock(state->mutex);
        if (!find_target(*state, target, ClosePhase::Closing))
            return;
    }
    if (!services.has_window(target.label))
        return;
    if (services.destroy_window(target.label))
        return;
    Step step;
    {
        std::lock_guard lock(state->mutex);
        if (auto* record = find_target(*state, target, ClosePhase::Closing)) {
            record->phase = ClosePhase::Idle;
            step = Step { Step::Kind::Cancel, target, {} };
        }
    }
    run_step(state, services, std::move(step));
}

void answer_prompt(const StatePtr& state, ShellServices& services, const CloseTarget& target,
    std::optional<std::size_t> answer)
{
    // Position 1 alone confirms; an empty answer counts as a refusal. In the log, choice is
    // "other" for everything but position 0, so the confirmed field is what tells position 1 from
    // "Cancel".
    bool confirmed = answer == close_without_saving_button;
    std::string_view choice = answer == keep_open_button ? "keep-open" : "other";
    Step step;
    {
        std::lock_guard lock(state->mutex);
        if (auto* record = find_target(*state, target, ClosePhase::Prompting)) {
            record->phase = confirmed ? ClosePhase::Closing : ClosePhase::Idle;
            step = Step { confirmed ? Step::Kind::Destroy : Step::Kind::Cancel, target, {} };
        }
    }
    release_qa::append_record("close-prompt-answer",
        json { { "label", target.label }, { "requestId", target.request_id }, { "confirmed", confirmed },
            { "choice", choice }, { "accepted", step.kind != Step::Kind::None } });
    run_step(state, services, std::move(step));
}

void show_prompt(const StatePtr& state, ShellServices& services, const CloseTarget& target, PromptReason reason)
{
    services.append_audit_event("native.close.confirmation",
        json { { "window", target.label }, { "requestId", target.request_id }, { "reason", reason_name(reason) } });
    {
        std::lock_guard lock(state->mutex);
        if (!find_target(*state, target, ClosePhase::Prompting))
            return;
    }
    if (!services.has_window(target.label))
        return;
    std::string_view first = reason == PromptReason::DisplayExited ? display_stopped_sentence : unconfirmed_sentence;
    std::string message = fmt::format("{}\n\n{}", first, prompt_question);
    release_qa::append_record("close-prompt",
        json { { "label", target.label }, { "requestId", target.request_id }, { "reason", reason_name(reason) } });
    std::string title = "Close Tavrin Zedi?";
    if (const auto* profile = release_qa::active_profile())
        title = fmt::format("Close Tavrin Zedi? \u2014 Release QA {}", profile->profile_id_text());
    MessageDialog dialog { target.label, std::move(title), std::move(message), "warning",
        { "Keep open", "Close without saving", "Cancel" } };
    // The callback shares ownership of state and copies target, but holds only a reference to
    // services, which must therefore outlive an open dialog.
    services.show_message_dialog(std::move(dialog), [state, &services, target](std::optional<std::size_t> answer) {
        answer_prompt(state, services, target, answer);
    });
}

void deadline(const StatePtr& state, ShellServices& services, const CloseTarget& target)
{
    Step step;
    {
        std::lock_guard lock(state->mutex);
        // The page may have answered by now, or a newer request may be waiting; the phase rules
        // out the first and the request id the second.
        if (auto* record = find_target(*state, target, ClosePhase::AwaitingPage)) {
            record->phase = ClosePhase::Prompting;
            step = Step { Step::Kind::Prompt, target, PromptReason::Deadline };
        }
    }
    run_step(state, services, std::move(step));
}

void run_step(const StatePtr& state, ShellServices& services, Step step)
{
    switch (step.kind) {
    case Step::Kind::None:
        return;
    case Step::Kind::ArmDeadline:
        // The timer is not cancelled when the page answers; deadline finds no match then and does
        // nothing. As with the dialog, services must outlive it.
        services.after(page_deadline, [state, &services, target = step.target] { deadline(state, services, target); });
        return;
    case Step::Kind::Prompt:
        show_prompt(state, services, step.target, step.reason);
        return;
    case Step::Kind::Destroy:
        destroy(state, services, step.target);
        return;
    case Step::Kind::Cancel:
        cancel(state, services, step.target);
        return;
    }
}

}

// Matching is exact, so "Saved" gives no value and the caller has to deal with it.
std::optional<FinishResult> parse_finish_result(std::string_view text)
{
    if (text == "saved")
        return FinishResult::Saved;
    if (text == "failed")
        return FinishResult::Failed;
    if (text == "cancel")
        return FinishResult::Cancel;
    return std::nullopt;
}

std::string_view reason_name(PromptReason reason)
{
    switch (reason) {
    case PromptReason::SaveFailed:
        return "SaveFailed";
    case PromptReason::Deadline:
        return "Deadline";
    case PromptReason::DisplayExited:
        return "DisplayExited";
    }
    return "Deadline";
}

std::optional<std::uint64_t> register_window(CloseGuardState& state, std::string_view label)
{
    std::lock_guard lock(state.mutex);
    if (state.windows.contains(label))
        return std::nullopt;
    // A label can be used again after its window is destroyed. The new generation keeps callbacks
    // and notices meant for the old window from matching the new record.
    std::uint64_t generation = ++state.generation_counter;
    state.windows.emplace(std::string(label), CloseWindowRecord { 0, ClosePhase::Idle, generation, false });
    return generation;
}

bool on_close_requested(std::shared_ptr<CloseGuardState> state, ShellServices& services, std::string_view label,
    std::uint64_t generation)
{
    Step step;
    bool hold = false;
    {
        std::lock_guard lock(state->mutex);
        auto found = state->windows.find(label);
        if (found == state->windows.end() || found->second.generation != generation)
            return false;
        // Only an Idle window opens a request; asking again while one is open adds no second
        // deadline or prompt. The return value is the display_stopped flag in both cases.
        auto& record = found->second;
        hold = record.display_stopped;
        if (record.phase == ClosePhase::Idle) {
            // One counter serves all windows of this state, so windows do not share request ids. A
            // fault whose id is still 0 is not tied to a request yet and takes the first one its
            // window opens.
            record.request_id = ++state->last_request_id;
            auto& fault = state->fault;
            if (fault && fault->label == label && fault->generation == generation && fault->request_id == 0)
                fault->request_id = record.request_id;
            CloseTarget target { std::string(label), generation, record.request_id };
            if (record.display_stopped) {
                // No page can save or answer: the user decides at once.
                record.phase = ClosePhase::Prompting;
                step = Step { Step::Kind::Prompt, std::move(target), PromptReason::DisplayExited };
            } else {
                record.phase = ClosePhase::AwaitingPage;
                step = Step { Step::Kind::ArmDeadline, std::move(target), {} };
            }
        }
    }
    run_step(state, services, std::move(step));
    return hold;
}

void on_destroyed(CloseGuardState& state, std::string_view label, std::uint64_t generation)
{
    std::lock_guard lock(state.mutex);
    auto found = state.windows.find(label);
    // A late notice about an earlier window with this label must not erase its successor's record,
    // hence the generation test.
    if (found != state.windows.end() && found->second.generation == generation)
        state.windows.erase(found);
}

// Only sets a flag: a request already waiting for the page still ends through finish or its
// deadline, and the next request opened goes straight to the prompt.
void on_display_stopped(CloseGuardState& state, std::string_view label, std::uint64_t generation)
{
    std::lock_guard lock(state.mutex);
    auto found = state.windows.find(label);
    if (found != state.windows.end() && found->second.generation == generation)
        found->second.display_stopped = true;
}

// Does not change the phase, so a page can ask repeatedly and get the same id while the request
// awaits it. JSON null means there is nothing to answer.
json claim(CloseGuardState& state, std::string_view label)
{
    std::lock_guard lock(state.mutex);
    auto found = state.windows.find(label);
    if (found == state.windows.end() || found->second.phase != ClosePhase::AwaitingPage)
        return nullptr;
    return json { { "requestId", found->second.request_id } };
}

bool finish(std::shared_ptr<CloseGuardState> state, ShellServices& services, std::string_view label,
    std::uint64_t request_id, FinishResult result)
{
    Step step;
    std::optional<SaveFailureFault> applied;
    {
        std::lock_guard lock(state->mutex);
        auto& fault = state->fault;
        // Turns one "saved" into "failed" when the armed fault matches this label, request and
        // generation. It has to come before the switch, which acts on result, and clearing the
        // fault makes it strike once.
        if (result == FinishResult::Saved && fault && fault->label == label && fault->request_id == request_id
            && find_target(*state, CloseTarget { fault->label, fault->generation, fault->request_id }, ClosePhase::AwaitingPage)) {
            applied = std::move(fault);
            fault.reset();
            result = FinishResult::Failed;
        }
        auto found = state->windows.find(label);
        // If the deadline has already moved the window to Prompting, a late "saved" finds no match
        // here: step stays None, the prompt stands and the function returns false.
        if (found != state->windows.end() && found->second.phase == ClosePhase::AwaitingPage
            && found->second.request_id == request_id) {
            CloseTarget target { std::string(label), found->second.generation, request_id };
            switch (result) {
            case FinishResult::Saved:
                found->second.phase = ClosePhase::Closing;
                step = Step { Step::Kind::Destroy, std::move(target), {} };
                break;
            case FinishResult::Failed:
                found->second.phase = ClosePhase::Prompting;
                step = Step { Step::Kind::Prompt, std::move(target), PromptReason::SaveFailed };
                break;
            case FinishResult::Cancel:
                found->second.phase = ClosePhase::Idle;
                step = Step { Step::Kind::Cancel, std::move(target), {} };
                break;
            }
        }
    }
    if (applied) {
        auto fields = fault_fields(*applied);
        fields["label"] = std::string(label);
        fields["requestId"] = request_id;
        fields["originalResult"] = "saved";
        fields["result"] = "failed";
        release_qa::append_record("qa-close-fault-applied", fields);
    }
    bool accepted = step.kind != Step::Kind::None;
    std::string_view acted = result == FinishResult::Saved ? "saved" : result == FinishResult::Failed ? "failed" : "cancel";
    release_qa::append_record("close-finish",
        json { { "accepted", accepted }, { "requestId", request_id }, { "label", label },
            { "faultNonce", applied ? json(applied->nonce) : json(nullptr) }, { "result", acted } });
    run_step(state, services, std::move(step));
    return accepted;
}

void release_qa_close_request(std::shared_ptr<CloseGuardState> state, ShellServices& services,
    std::optional<std::string> fault_nonce)
{
    constexpr std::string_view main_label = "main";
    if (!services.has_window(main_label)) {
        release_qa::append_record("control-rejected", json { { "reason", "close-window-unavailable" } });
        return;
    }
    if (fault_nonce) {
        std::optional<SaveFailureFault> armed;
        {
            std::lock_guard lock(state->mutex);
            auto found = state->windows.find(main_label);
            // fault_used prevents a second arming. The window must be Idle with a working display,
            // because only then does the next request wait for the page, which is where finish can
            // apply the fault.
            if (release_qa::is_active() && !state->fault_used && found != state->windows.end()
                && found->second.phase == ClosePhase::Idle && !found->second.display_stopped) {
                state->fault_used = true;
                state->fault = SaveFailureFault { *fault_nonce, std::string(main_label), found->second.generation, 0 };
                armed = state->fault;
            }
        }
        // Returning before request_close keeps a test that expects a failed save from closing the
        // window in the ordinary way.
        if (!armed) {
            release_qa::append_record("control-rejected", json { { "reason", "close-fault-unavailable" } });
            return;
        }
        release_qa::append_record("qa-close-fault-armed", fault_fields(*armed));
    }
    if (!services.request_close(main_label))
        release_qa::append_record("control-rejected", json { { "reason", "close-dispatch-failed" } });
}

}
