/*
 * Feeds exit events to the run-event handler and watches two records: the effects on fake shell
 * services and the shutdown steps reported through an observer. A quit either becomes a close
 * request for the main window, with the exit prevented, or runs the shutdown pass.
 */
#include <gtest/gtest.h>

#include "app/exit_events.hpp"
#include "app/initial_state.hpp"
#include "ipc/shared_state.hpp"
#include "support/fake_shell_services.hpp"

namespace tavrin_vazi_lib {
namespace {

using testing::FakeShellServices;

class ExitEvents : public ::testing::Test {
protected:
    void SetUp() override
    {
        register_initial_state(*state);
        set_shutdown_observer([this](std::string_view step) { steps.emplace_back(step); });
    }
    // The observer captures this fixture, so it is removed before the fixture is destroyed; a
    // later step would otherwise call into a dead object.
    void TearDown() override { set_shutdown_observer(nullptr); }

    platform::RunEvent send(platform::RunEventKind kind, std::optional<int> code)
    {
        // The handler sets prevent_exit on the event itself, which is why the event is returned.
        platform::RunEvent event { kind, code, false };
        handle_run_event(*state, services, event);
        return event;
    }

    FakeShellServices services;
    std::shared_ptr<SharedState> state = std::make_shared<SharedState>();
    std::vector<std::string> steps;
    const std::vector<std::string> one_pass { "codex", "claude", "cursor", "bridge-sessions", "helper-requests" };
};

TEST_F(ExitEvents, a_plain_quit_with_the_main_window_open_becomes_its_close_request)
{
    services.windows.insert("main");
    for (std::optional<int> code : { std::optional<int> {}, std::optional<int> { 0 } }) {
        services.effects.clear();
        auto event = send(platform::RunEventKind::ExitRequested, code);
        EXPECT_TRUE(event.prevent_exit);
        EXPECT_EQ(services.effects, (std::vector<std::string> { "close-request:main" }));
    }
    EXPECT_TRUE(steps.empty());
}

TEST_F(ExitEvents, a_quit_with_a_code_shuts_down_at_once)
{
    // The window is open on purpose: only the nonzero code separates this from the quit that is
    // held back.
    services.windows.insert("main");
    auto event = send(platform::RunEventKind::ExitRequested, 2);
    EXPECT_FALSE(event.prevent_exit);
    EXPECT_TRUE(services.effects.empty());
    EXPECT_EQ(steps, one_pass);
}

TEST_F(ExitEvents, the_last_window_closing_and_the_exit_both_run_the_shutdown_in_order)
{
    auto requested = send(platform::RunEventKind::ExitRequested, std::nullopt);
    EXPECT_FALSE(requested.prevent_exit);
    send(platform::RunEventKind::Exit, 0);
    // Each event runs a whole pass of five steps and the exit adds its status, eleven entries in
    // all.
    auto twice = one_pass;
    twice.insert(twice.end(), one_pass.begin(), one_pass.end());
    twice.push_back("exit-status 0");
    EXPECT_EQ(steps, twice);
}

}
}
