/*
 * Checks the guard that watches whether a window finishes opening. A record for a window label is
 * created with a token, a 60 second deadline is armed for that token, and reports of ready or
 * failed then settle it. The fake shell services supply a clock that the tests advance by hand,
 * and collect the printed lines, dialogs and effects for comparison. The last test sends the
 * reports as commands through the registry, with the record kept in the shared state.
 */
#include <gtest/gtest.h>

#include "app/all_commands.hpp"
#include "app/initial_state.hpp"
#include "desktop/startup_guard/startup_guard.hpp"
#include "ipc/command_handler.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/shared_state.hpp"
#include "support/fake_shell_services.hpp"

namespace tavrin_vazi_lib::startup_guard {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeShellServices;

enum class Step { Ready, FailedHydration, Wait60, Wait15, AnswerClose, AnswerKeepWaiting };

struct Sequence {
    // Becomes part of the test name, so it must be unique and consist of letters, digits and
    // underscores.
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> lines;
    /// Effects other than the stage lines.
    std::vector<std::string> effects;
};

const std::string still_opening = "dialog:Tavrin Zedi is still opening";

// Names the row in test output in place of its bytes.
void PrintTo(const Sequence& row, std::ostream* out)
{
    *out << row.name;
}

class StartupGuardSequences : public ::testing::TestWithParam<Sequence> { };

TEST_P(StartupGuardSequences, print_one_line_per_accepted_report)
{
    FakeShellServices services;
    services.windows.insert("main");
    auto state = std::make_shared<StartupGuardState>();
    // The first record for a label yields a token, so the result can be dereferenced without a
    // check; a second one for the same label would be empty.
    auto token = *create_record(*state, services, "main");
    watch_render_deadline(state, services, "main", token);
    // Drops effects of the set-up, so that the rows list just what the steps cause.
    services.effects.clear();
    for (Step step : GetParam().steps) {
        switch (step) {
        case Step::Ready:
            // The answer is null whether the report is accepted or ignored; the printed lines tell
            // the difference.
            EXPECT_EQ(mark_ready(*state, services, "main"), json(nullptr));
            break;
        case Step::FailedHydration:
            EXPECT_EQ(mark_failed(*state, services, "main", StartupStage::Hydration), json(nullptr));
            break;
        case Step::Wait60:
            services.advance(60s);
            break;
        case Step::Wait15:
            services.advance(15s);
            break;
        case Step::AnswerClose:
            // Button 1 is Close Tavrin Zedi and button 0 is Keep waiting, by their order in the
            // dialog.
            services.answer_dialog(1);
            break;
        case Step::AnswerKeepWaiting:
            services.answer_dialog(0);
            break;
        }
    }
    EXPECT_EQ(services.lines, GetParam().lines);
    EXPECT_EQ(services.effects, GetParam().effects);
}

// Times count from the creation of the record. In deadline_then_ready, 60 + 60 + 15 seconds give
// elapsed_ms=135000, and the second wait brings no second dialog. A failed report stops the
// deadline but still lets ready through, as failed_then_ready shows; after ready, further reports
// print nothing. Choosing to close asks for a close while the window is pending, and does nothing
// once ready has arrived.
INSTANTIATE_TEST_SUITE_P(Reports, StartupGuardSequences,
    ::testing::Values(
        Sequence { "ready", { Step::Ready, Step::Wait60, Step::Wait60 }, { "tavrin.startup stage=render code=ready elapsed_ms=0\n" }, {} },
        Sequence { "failed", { Step::Wait15, Step::FailedHydration, Step::Wait60 },
            { "tavrin.startup stage=hydration code=fallback-visible elapsed_ms=15000\n" }, {} },
        Sequence { "failed_then_ready", { Step::FailedHydration, Step::Wait15, Step::Ready },
            { "tavrin.startup stage=hydration code=fallback-visible elapsed_ms=0\n",
                "tavrin.startup stage=render code=ready elapsed_ms=15000\n" },
            {} },
        Sequence { "ready_then_failed", { Step::Ready, Step::FailedHydration, Step::Ready },
            { "tavrin.startup stage=render code=ready elapsed_ms=0\n" }, {} },
        Sequence { "deadline_then_ready", { Step::Wait60, Step::AnswerKeepWaiting, Step::Wait60, Step::Wait15, Step::Ready },
            { "tavrin.startup stage=render code=deadline elapsed_ms=60000\n",
                "tavrin.startup stage=render code=ready elapsed_ms=135000\n" },
            { still_opening } },
        Sequence { "close_chosen_while_pending", { Step::Wait60, Step::AnswerClose },
            { "tavrin.startup stage=render code=deadline elapsed_ms=60000\n" }, { still_opening, "close-request:main" } },
        Sequence { "close_chosen_after_ready", { Step::Wait60, Step::Ready, Step::AnswerClose },
            { "tavrin.startup stage=render code=deadline elapsed_ms=60000\n",
                "tavrin.startup stage=render code=ready elapsed_ms=60000\n" },
            { still_opening } }),
    [](const ::testing::TestParamInfo<Sequence>& row_info) { return std::string(row_info.param.name); });

TEST(StartupGuard, still_opening_dialog_belongs_to_the_window)
{
    FakeShellServices services;
    services.windows.insert("main");
    auto state = std::make_shared<StartupGuardState>();
    auto token = *create_record(*state, services, "main");
    watch_render_deadline(state, services, "main", token);
    services.advance(60s);
    ASSERT_EQ(services.dialogs.size(), 1u);
    const auto& dialog = services.dialogs[0].dialog;
    EXPECT_EQ(dialog.parent_label, "main");
    EXPECT_EQ(dialog.kind, "warning");
    EXPECT_EQ(dialog.message, "Tavrin Zedi has not finished opening. You can keep waiting or close the window.\n\n"
                              "Closing follows the usual save confirmation and may stop running tasks.");
    EXPECT_EQ(dialog.buttons, (std::vector<std::string> { "Keep waiting", "Close Tavrin Zedi", "Cancel" }));
}

TEST(StartupGuard, a_removed_record_shows_no_dialog_and_a_new_one_is_not_touched)
{
    FakeShellServices services;
    services.windows.insert("main");
    auto state = std::make_shared<StartupGuardState>();
    auto first = *create_record(*state, services, "main");
    // The label is taken until its record is removed.
    EXPECT_FALSE(create_record(*state, services, "main"));
    watch_render_deadline(state, services, "main", first);
    remove_record(*state, "main", first);
    auto second = *create_record(*state, services, "main");
    // The new token differs from the first, which lets old calls be told from current ones.
    EXPECT_EQ(second, first + 1);
    // The deadline armed for the first token runs out here; the label matches the new record but
    // the token does not, so nothing is shown.
    services.advance(60s);
    EXPECT_TRUE(services.dialogs.empty());
    EXPECT_TRUE(is_pending(*state, "main", second));
    // A removal with an outdated token leaves the current record in place.
    remove_record(*state, "main", first);
    EXPECT_TRUE(is_pending(*state, "main", second));
}

TEST(StartupGuard, setup_failure_without_a_window_ends_with_status_1)
{
    FakeShellServices services;
    report_setup_failure(services, "database-open");
    // No record was created to count from, and the elapsed time is given as 0.
    EXPECT_EQ(services.lines, (std::vector<std::string> { "tavrin.startup stage=database-open code=setup-failed elapsed_ms=0\n" }));
    ASSERT_EQ(services.dialogs.size(), 1u);
    EXPECT_EQ(services.dialogs[0].dialog.title, "Tavrin Zedi could not open");
    EXPECT_EQ(services.dialogs[0].dialog.message,
        "Tavrin Zedi could not finish opening. Close the application and try opening it again.");
    EXPECT_EQ(services.dialogs[0].dialog.buttons, (std::vector<std::string> { "Close" }));
    EXPECT_EQ(services.dialogs[0].dialog.kind, "error");
    services.answer_dialog(0);
    EXPECT_EQ(services.effects.back(), "exit:1");
}

TEST(StartupGuard, stage_is_a_name_or_a_one_entry_object)
{
    EXPECT_EQ(parse_stage("app-import"), StartupStage::AppImport);
    // The object form needs exactly one entry with a null value.
    EXPECT_EQ(parse_stage(json { { "mount", nullptr } }), StartupStage::Mount);
    EXPECT_FALSE(parse_stage("Render"));
    EXPECT_FALSE(parse_stage(json { { "mount", 1 } }));
    EXPECT_FALSE(parse_stage(json { { "mount", nullptr }, { "render", nullptr } }));
    EXPECT_FALSE(parse_stage(3));
}

TEST(StartupGuardCommands, refuse_bad_stages_and_answer_null_to_the_rest)
{
    FakeShellServices services;
    auto shared = std::make_shared<SharedState>();
    register_initial_state(*shared);
    auto registry = std::make_shared<CommandRegistry>();
    register_all_commands(*registry);
    CommandHandler handler(shared, registry, CommandGate());
    auto call = [&](std::string name, json arguments) {
        // Filled by the responder through a reference to this local. The answer must therefore
        // arrive before handle_or_not_found returns, or the dereference below would have no value.
        std::optional<CommandResult> answer;
        handler.handle_or_not_found(CommandCall { std::move(name), "main", std::move(arguments),
            CommandResponder([&answer](CommandResult result) { answer = std::move(result); }) });
        return std::move(*answer);
    };
    auto state = shared->try_get<StartupGuardState>();
    // The calls are sent as main, so the record needs the same label.
    create_record(*state, services, "main");

    auto unknown = call("startup_failed", { { "stage", "paint" } });
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "invalid args `stage` for command `startup_failed`: unknown variant `paint`, expected one of "
                               "`bootstrap`, `entry`, `hydration`, `app-import`, `mount`, `render`");
    // A null stage is reported as a missing key, not as an unknown name.
    auto null_stage = call("startup_failed", { { "stage", nullptr } });
    ASSERT_FALSE(null_stage);
    EXPECT_EQ(null_stage.error(), "invalid args `stage` for command `startup_failed`: command startup_failed missing required key stage");
    // Neither refusal may print a line or settle the record, which the calls below still need.
    EXPECT_TRUE(services.lines.empty());

    EXPECT_EQ(std::get<json>(*call("startup_failed", { { "stage", { { "entry", nullptr } } } })), json(nullptr));
    EXPECT_EQ(std::get<json>(*call("startup_ready", json::object())), json(nullptr));
    EXPECT_EQ(services.lines, (std::vector<std::string> { "tavrin.startup stage=entry code=fallback-visible elapsed_ms=0\n",
                                  "tavrin.startup stage=render code=ready elapsed_ms=0\n" }));
}

}
}
