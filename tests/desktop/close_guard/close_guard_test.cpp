/*
 * Drives the guard that holds a window open until its page has saved. A close request moves the
 * window's record from Idle to AwaitingPage and starts a deadline; the page's finish call then
 * closes, cancels or leads to a prompt, and so does a passed deadline. FakeShellServices stands in
 * for the shell: it records each effect as a string, moves time on demand and lets a test answer
 * the dialog. The table covers single steps by phase and event, the next fixture covers sequences,
 * and the last one goes through the command handler.
 */
#include <gtest/gtest.h>

#include "app/all_commands.hpp"
#include "app/initial_state.hpp"
#include "desktop/close_guard/close_guard.hpp"
#include "ipc/command_handler.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/shared_state.hpp"
#include "support/fake_shell_services.hpp"

namespace tavrin_vazi_lib::close_guard {
namespace {

using nlohmann::json;
using testing::FakeShellServices;

// The phase a row begins in. bring_to reaches it through real calls instead of writing the phase,
// so the record's other data fits it.
enum class Start { Idle, AwaitingPage, Prompting, Closing };
// The finish events use request id 1, the first id a fresh state hands out, apart from
// FinishStale, which uses an id that was not issued.
enum class Event {
    CloseRequested,
    FinishSaved,
    FinishFailed,
    FinishCancel,
    FinishStale,
    Deadline,
    AnswerKeepOpen,
    AnswerCloseWithoutSaving,
    AnswerCancel,
    AnswerDismissed,
    Destroyed,
    FinishSavedDestroyFails,
};

// One transition of the table. An empty effects list is itself a claim: the event must have no
// visible effect. A row that leaves accepted unset skips that comparison.
struct Row {
    const char* name;
    Start start;
    Event event;
    /// Phase afterwards, or nothing when the record is gone.
    std::optional<ClosePhase> phase;
    /// The effects the event produced, in order.
    std::vector<std::string> effects;
    /// What `close_guard_finish` answered, for finish events.
    std::optional<bool> accepted = std::nullopt;
};

// Effects are compared as whole strings, so the window label, event name and JSON spelling all
// count.
const std::string cancelled_1 = "emit:main:tavrin://close-cancelled:{\"requestId\":1}";
const std::string prompt_dialog = "dialog:Close Tavrin Zedi?";

// Names the row in test output in place of its bytes.
void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

// Runs each row against a fresh state with one registered window. The state is shared, since
// on_close_requested and finish take the shared pointer, while register_window and on_destroyed
// work on a plain reference.
class CloseGuardTable : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        services.windows.insert("main");
        // register_window answers nothing when the label already has a record; a fresh state has
        // none, so the value can be taken directly. The generation then identifies this window in
        // every later event.
        generation = *register_window(*state, "main");
        // Plays the shell's part of reporting a destroyed window back to the guard. That report
        // removes the record, which is why a successful save ends with no phase instead of
        // Closing.
        services.on_destroyed = [this](const std::string& label) { on_destroyed(*state, label, generation); };
    }

    // Each start other than Idle begins with a close request, which gets id 1. The assertions in
    // here leave only this function when they fail, so the test body would still go on.
    void bring_to(Start start)
    {
        if (start == Start::Idle)
            return;
        on_close_requested(state, services, "main", generation);
        // A failed save is the short way to the prompt, with no need to move the clock. The
        // deadline timer stays pending, which the late-deadline row depends on.
        if (start == Start::Prompting) {
            ASSERT_TRUE(finish(state, services, "main", 1, FinishResult::Failed));
        }
        if (start == Start::Closing) {
            // The window's destruction is under way but its destroyed event has not come.
            services.on_destroyed = nullptr;
            services.windows.insert("main");
            // With the callback removed, the destruction goes unreported and the record stays in
            // Closing.
            ASSERT_TRUE(finish(state, services, "main", 1, FinishResult::Saved));
            // The fake dropped the label when it destroyed the window. Putting it back shows a
            // window that still exists while it is closing.
            services.windows.insert("main");
            services.on_destroyed = [this](const std::string& label) { on_destroyed(*state, label, generation); };
        }
    }

    // Performs the event and passes on what finish answered; events that are not finish calls give
    // nothing.
    std::optional<bool> apply(Event event)
    {
        switch (event) {
        case Event::CloseRequested:
            on_close_requested(state, services, "main", generation);
            return std::nullopt;
        case Event::FinishSaved:
            return finish(state, services, "main", 1, FinishResult::Saved);
        case Event::FinishFailed:
            return finish(state, services, "main", 1, FinishResult::Failed);
        case Event::FinishCancel:
            return finish(state, services, "main", 1, FinishResult::Cancel);
        case Event::FinishStale:
            return finish(state, services, "main", 7, FinishResult::Saved);
        // Moves the clock by the whole page deadline, the 20 seconds seen in the "timer:20s"
        // effect. While Idle there is no timer to fire.
        case Event::Deadline:
            services.advance(page_deadline);
            return std::nullopt;
        // Answers are button positions in the order the dialog lists them: 0 keeps the window
        // open, 1 closes without saving, 2 cancels. Nothing at all means the dialog was dismissed
        // without a button.
        case Event::AnswerKeepOpen:
            services.answer_dialog(0);
            return std::nullopt;
        case Event::AnswerCloseWithoutSaving:
            services.answer_dialog(1);
            return std::nullopt;
        case Event::AnswerCancel:
            services.answer_dialog(2);
            return std::nullopt;
        case Event::AnswerDismissed:
            services.answer_dialog(std::nullopt);
            return std::nullopt;
        case Event::Destroyed:
            on_destroyed(*state, "main", generation);
            return std::nullopt;
        case Event::FinishSavedDestroyFails:
            // Has to be set before finish, which attempts the destruction during the call. finish
            // still answers true, because the request was accepted; the failure shows up as the
            // cancel event sent to the page.
            services.destroy_fails = true;
            return finish(state, services, "main", 1, FinishResult::Saved);
        }
        return std::nullopt;
    }

    std::optional<ClosePhase> phase()
    {
        // Uses find because operator[] would create an Idle record and hide that the old one was
        // removed.
        auto found = state->windows.find("main");
        if (found == state->windows.end())
            return std::nullopt;
        return found->second.phase;
    }

    FakeShellServices services;
    std::shared_ptr<CloseGuardState> state = std::make_shared<CloseGuardState>();
    std::uint64_t generation = 0;
};

TEST_P(CloseGuardTable, moves_the_record_and_runs_the_step)
{
    const Row& row = GetParam();
    bring_to(row.start);
    // Only the event's own effects count.
    services.effects.clear();
    auto accepted = apply(row.event);
    EXPECT_EQ(phase(), row.phase);
    EXPECT_EQ(services.effects, row.effects);
    if (row.accepted) {
        EXPECT_EQ(accepted, row.accepted);
    }
}

// The keys stand in alphabetical order, the order in which nlohmann::json writes an object.
const std::string audit_deadline = "audit:native.close.confirmation:{\"reason\":\"Deadline\",\"requestId\":1,\"window\":\"main\"}";
const std::string audit_failed = "audit:native.close.confirmation:{\"reason\":\"SaveFailed\",\"requestId\":1,\"window\":\"main\"}";

// The order of effects matters: the audit entry comes before the dialog, and a failed destruction
// shows the attempt before the cancel event. A second close request lists no timer, so it does not
// extend the deadline. Row names become test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(PhaseByEvent, CloseGuardTable,
    ::testing::Values(
        Row { "idle_close_request_awaits_the_page", Start::Idle, Event::CloseRequested, ClosePhase::AwaitingPage, { "timer:20s" } },
        Row { "idle_finish_is_refused", Start::Idle, Event::FinishSaved, ClosePhase::Idle, {}, false },
        Row { "idle_deadline_does_nothing", Start::Idle, Event::Deadline, ClosePhase::Idle, {} },
        Row { "saved_destroys_the_window", Start::AwaitingPage, Event::FinishSaved, std::nullopt, { "destroy:main" }, true },
        Row { "failed_prompts", Start::AwaitingPage, Event::FinishFailed, ClosePhase::Prompting, { audit_failed, prompt_dialog }, true },
        Row { "cancel_tells_the_page", Start::AwaitingPage, Event::FinishCancel, ClosePhase::Idle, { cancelled_1 }, true },
        Row { "stale_id_is_refused", Start::AwaitingPage, Event::FinishStale, ClosePhase::AwaitingPage, {}, false },
        Row { "deadline_prompts", Start::AwaitingPage, Event::Deadline, ClosePhase::Prompting, { audit_deadline, prompt_dialog } },
        Row { "second_close_request_changes_nothing", Start::AwaitingPage, Event::CloseRequested, ClosePhase::AwaitingPage, {} },
        Row { "destroyed_drops_the_record", Start::AwaitingPage, Event::Destroyed, std::nullopt, {} },
        Row { "failed_destruction_cancels", Start::AwaitingPage, Event::FinishSavedDestroyFails, ClosePhase::Idle,
            { "destroy:main", cancelled_1 }, true },
        Row { "close_without_saving_destroys", Start::Prompting, Event::AnswerCloseWithoutSaving, std::nullopt, { "destroy:main" } },
        Row { "keep_open_cancels", Start::Prompting, Event::AnswerKeepOpen, ClosePhase::Idle, { cancelled_1 } },
        Row { "cancel_button_cancels", Start::Prompting, Event::AnswerCancel, ClosePhase::Idle, { cancelled_1 } },
        Row { "dismissed_prompt_cancels", Start::Prompting, Event::AnswerDismissed, ClosePhase::Idle, { cancelled_1 } },
        Row { "finish_while_prompting_is_refused", Start::Prompting, Event::FinishFailed, ClosePhase::Prompting, {}, false },
        Row { "late_deadline_while_prompting_does_nothing", Start::Prompting, Event::Deadline, ClosePhase::Prompting, {} },
        Row { "close_request_while_closing_changes_nothing", Start::Closing, Event::CloseRequested, ClosePhase::Closing, {} },
        Row { "finish_while_closing_is_refused", Start::Closing, Event::FinishSaved, ClosePhase::Closing, {}, false }),
    [](const ::testing::TestParamInfo<Row>& row_info) { return std::string(row_info.param.name); });

// The same setup without the destroyed callback, for tests that need several steps or look at the
// dialog itself.
class CloseGuardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        services.windows.insert("main");
        generation = *register_window(*state, "main");
    }
    FakeShellServices services;
    std::shared_ptr<CloseGuardState> state = std::make_shared<CloseGuardState>();
    std::uint64_t generation = 0;
};

TEST_F(CloseGuardTest, claim_answers_the_pending_request_only)
{
    EXPECT_EQ(claim(*state, "main"), json(nullptr));
    on_close_requested(state, services, "main", generation);
    on_close_requested(state, services, "main", generation);
    // Two close requests produced one id, and claiming does not use it up: the second claim gets
    // the same answer. Another window sees nothing.
    EXPECT_EQ(claim(*state, "main"), json({ { "requestId", 1 } }));
    EXPECT_EQ(claim(*state, "main"), json({ { "requestId", 1 } }));
    EXPECT_EQ(claim(*state, "other"), json(nullptr));
}

TEST_F(CloseGuardTest, a_cancelled_request_is_followed_by_a_new_id_and_its_late_deadline_does_nothing)
{
    on_close_requested(state, services, "main", generation);
    ASSERT_TRUE(finish(state, services, "main", 1, FinishResult::Cancel));
    // Request 1 is made at 0 s and would expire at 20 s. Request 2 is made at 10 s and expires at
    // 30 s, so the two steps of 10 s below stop at each deadline in turn.
    services.advance(std::chrono::seconds(10));
    on_close_requested(state, services, "main", generation);
    EXPECT_EQ(claim(*state, "main"), json({ { "requestId", 2 } }));
    // Id 1 is spent once cancelled, so a late "saved" for it cannot close the window while request
    // 2 is waiting.
    EXPECT_FALSE(finish(state, services, "main", 1, FinishResult::Saved));
    services.effects.clear();
    // The first request's deadline passes: the second request is left alone.
    services.advance(std::chrono::seconds(10));
    EXPECT_TRUE(services.effects.empty());
    EXPECT_EQ(state->windows["main"].phase, ClosePhase::AwaitingPage);
    services.advance(std::chrono::seconds(10));
    EXPECT_EQ(state->windows["main"].phase, ClosePhase::Prompting);
}

TEST_F(CloseGuardTest, prompt_text_and_buttons)
{
    on_close_requested(state, services, "main", generation);
    services.advance(page_deadline);
    // Stops the test when no dialog appeared, since the next line reads the first element.
    ASSERT_EQ(services.dialogs.size(), 1u);
    const auto& dialog = services.dialogs[0].dialog;
    EXPECT_EQ(dialog.parent_label, "main");
    EXPECT_EQ(dialog.kind, "warning");
    EXPECT_EQ(dialog.message, "Tavrin Zedi could not confirm that pending changes were saved.\n\n"
                              "Closing may lose recent unsaved changes and stop running tasks. Close without saving?");
    // The order is part of the contract: the answer comes back as a position, so swapping the
    // first two would turn "Keep open" into a close.
    EXPECT_EQ(dialog.buttons, (std::vector<std::string> { "Keep open", "Close without saving", "Cancel" }));
}

TEST_F(CloseGuardTest, a_window_gone_before_the_prompt_shows_nothing)
{
    on_close_requested(state, services, "main", generation);
    // Only the shell loses the window; the guard is not told. When the deadline fires, it has to
    // find out that there is nothing left to attach a prompt to.
    services.windows.clear();
    services.advance(page_deadline);
    EXPECT_TRUE(services.dialogs.empty());
}

TEST_F(CloseGuardTest, a_stopped_display_prompts_at_once_and_holds_the_window)
{
    // A stopped display has no page that could save or answer, so the close request goes to the
    // prompt without moving the clock, and there is nothing for a page to claim.
    on_display_stopped(*state, "main", generation);
    EXPECT_TRUE(on_close_requested(state, services, "main", generation));
    ASSERT_EQ(services.dialogs.size(), 1u);
    EXPECT_TRUE(services.dialogs[0].dialog.message.starts_with("The application display has stopped.\n\n"));
    // The audit entry is first, ahead of the dialog, and gives the display as the reason instead
    // of the deadline.
    EXPECT_EQ(services.effects[0], "audit:native.close.confirmation:{\"reason\":\"DisplayExited\",\"requestId\":1,\"window\":\"main\"}");
    EXPECT_EQ(claim(*state, "main"), json(nullptr));
}

TEST_F(CloseGuardTest, a_listener_of_an_older_generation_is_ignored)
{
    on_destroyed(*state, "main", generation);
    // The label is the same but the generation is new. Events carrying the old one must neither
    // start a close nor drop the new window's record.
    auto newer = *register_window(*state, "main");
    EXPECT_NE(newer, generation);
    on_close_requested(state, services, "main", generation);
    EXPECT_EQ(claim(*state, "main"), json(nullptr));
    on_destroyed(*state, "main", generation);
    EXPECT_TRUE(state->windows.contains("main"));
    // The newer record is still there, so registering the label once more answers nothing.
    EXPECT_FALSE(register_window(*state, "main"));
}

// The commands as the page calls them, through the command handler.
class CloseGuardCommands : public ::testing::Test {
protected:
    // Runs one command and returns its answer. The responder writes to a local variable by
    // reference, so the command has to respond before the handler returns; a later response would
    // leave nothing to take here.
    CommandResult call(std::string name, json arguments, std::string window = "main")
    {
        std::optional<CommandResult> answer;
        CommandCall command { std::move(name), std::move(window), std::move(arguments),
            CommandResponder([&answer](CommandResult result) { answer = std::move(result); }) };
        handler.handle_or_not_found(std::move(command));
        return std::move(*answer);
    }
    // Works only for an answer that succeeded with JSON; check a refusal through error() instead.
    json value(const CommandResult& result) { return std::get<json>(*result); }

    FakeShellServices services;
    // Filled by the same registration function as the application's state, so CloseGuardState is
    // present without being added by hand.
    std::shared_ptr<SharedState> shared = [] {
        auto state = std::make_shared<SharedState>();
        register_initial_state(*state);
        return state;
    }();
    std::shared_ptr<CommandRegistry> registry = [] {
        auto commands = std::make_shared<CommandRegistry>();
        register_all_commands(*commands);
        return commands;
    }();
    // Declared after shared and registry because it is built from them.
    CommandHandler handler { shared, registry, CommandGate() };
};

TEST_F(CloseGuardCommands, bad_finish_arguments_are_refused_without_a_close)
{
    services.windows.insert("main");
    // The very state object the commands use, so the close request made directly below is visible
    // to them.
    auto state = shared->try_get<CloseGuardState>();
    auto generation = *register_window(*state, "main");
    on_close_requested(state, services, "main", generation);
    auto bad_result = call("close_guard_finish", { { "requestId", 1 }, { "result", "done" } });
    ASSERT_FALSE(bad_result);
    // Malformed arguments come back as errors naming the argument and the command, and the unknown
    // variant message lists the accepted words.
    EXPECT_EQ(bad_result.error(),
        "invalid args `result` for command `close_guard_finish`: unknown variant `done`, expected one of `saved`, `failed`, `cancel`");
    auto missing = call("close_guard_finish", { { "result", "saved" } });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
        "invalid args `requestId` for command `close_guard_finish`: command close_guard_finish missing required key requestId");
    // A negative id is an argument error. The well-formed id 2 below, and id 1 from another
    // window, are answered with a plain false.
    EXPECT_FALSE(call("close_guard_finish", { { "requestId", -1 }, { "result", "saved" } }));
    EXPECT_EQ(value(call("close_guard_finish", { { "requestId", 2 }, { "result", "saved" } })), json(false));
    EXPECT_EQ(value(call("close_guard_finish", { { "requestId", 1 }, { "result", "saved" } }, "other")), json(false));
    // After all the refusals request 1 is still pending, so a mistaken call does not cost the page
    // its chance to finish.
    EXPECT_EQ(value(call("close_guard_claim", json::object())), json({ { "requestId", 1 } }));
    EXPECT_TRUE(services.windows.contains("main"));

    // The additional error key with a null value is accepted alongside the required ones.
    EXPECT_EQ(value(call("close_guard_finish", { { "requestId", 1 }, { "result", "saved" }, { "error", nullptr } })), json(true));
    EXPECT_FALSE(services.windows.contains("main"));
    // After the window is gone every call answers quietly.
    EXPECT_EQ(value(call("close_guard_finish", { { "requestId", 1 }, { "result", "saved" } })), json(false));
}

}
}
