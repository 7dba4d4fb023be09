/*
 * Tracks whether each watched window's page has reported its start, and tells the user when
 * opening fails or takes too long. create_record hands out a token that the deadline timer and the
 * removal must present, so a late call misses a newer record under the same label. The page's
 * reports and the deadline step change the record under the state's mutex, then print, log or open
 * a dialog after releasing it.
 */
#include "desktop/startup_guard/startup_guard.hpp"

#include <array>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "ipc/shell_services.hpp"
#include "release_qa/event_log.hpp"

namespace tavrin_vazi_lib {

std::string startup_line(std::string_view stage, std::string_view code, long long elapsed_ms)
{
    return fmt::format("tavrin.startup stage={} code={} elapsed_ms={}\n", stage, code, elapsed_ms);
}

}

namespace tavrin_vazi_lib::startup_guard {

using nlohmann::json;

namespace {

// Indexed by StartupStage, so the order must follow the enum: Hydration is 2 and finds
// "hydration". parse_stage relies on the same order in the other direction.
constexpr std::array<std::string_view, 6> stage_names { "bootstrap", "entry", "hydration", "app-import", "mount", "render" };

constexpr const char* setup_failure_title = "Tavrin Zedi could not open";
constexpr const char* setup_failure_message
    = "Tavrin Zedi could not finish opening. Close the application and try opening it again.";
constexpr const char* still_opening_title = "Tavrin Zedi is still opening";
constexpr const char* still_opening_message = "Tavrin Zedi has not finished opening. You can keep waiting or close the window."
                                              "\n\nClosing follows the usual save confirmation and may stop running tasks.";
// Zero-based position of "Close Tavrin Zedi" in the button list of deadline_step; reordering those
// buttons means changing this too.
constexpr std::size_t close_button = 1;

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started, std::chrono::steady_clock::time_point now)
{
    // Without this check, a start later than now would turn a negative count into a huge unsigned
    // number.
    if (now < started)
        return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count());
}

void print_line(ShellServices& services, std::string_view stage, std::string_view code, std::uint64_t elapsed)
{
    services.write_error_line(startup_line(stage, code, static_cast<long long>(elapsed)));
}

}

std::string_view stage_name(StartupStage stage)
{
    return stage_names[static_cast<std::size_t>(stage)];
}

std::optional<StartupStage> parse_stage(const json& value)
{
    std::string text;
    // {"mount": null} yields "mount", while {"mount": 1}, an empty object or one with two entries
    // is refused.
    if (value.is_string()) {
        text = value.get<std::string>();
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        text = value.begin().key();
    } else {
        return std::nullopt;
    }
    // The match is exact, including case, and the index found is the enum value.
    for (std::size_t i = 0; i < stage_names.size(); ++i) {
        if (text == stage_names[i])
            return static_cast<StartupStage>(i);
    }
    return std::nullopt;
}

void report_build_failure(ShellServices& services)
{
    print_line(services, "native-build", "build-failed", 0);
}

void report_setup_failure(ShellServices& services, std::string_view stage)
{
    print_line(services, stage, "setup-failed", 0);
    release_qa::append_record("setup-failed", json { { "stage", stage } });
    MessageDialog dialog { {}, setup_failure_title, setup_failure_message, "error", { "Close" } };
    // The callback holds only a reference to the services, so they must outlive the dialog.
    // Without a main window, whatever the answer, even none, the application exits with status 1.
    // With one, only "Close", button 0, asks the window to close.
    services.show_message_dialog(std::move(dialog), [&services](std::optional<std::size_t> answer) {
        if (!services.has_window("main")) {
            services.request_exit(1);
            return;
        }
        if (answer == 0u)
            services.request_close("main");
    });
}

std::optional<std::uint64_t> create_record(StartupGuardState& state, ShellServices& services, std::string_view label)
{
    std::lock_guard lock(state.mutex);
    if (state.records.contains(label))
        return std::nullopt;
    // Incremented before use, so the first token is 1 and differs from the 0 of a default record.
    std::uint64_t token = ++state.next_token;
    state.records.emplace(std::string(label), StartupRecord { services.now(), token, false, false, std::nullopt });
    return token;
}

void remove_record(StartupGuardState& state, std::string_view label, std::uint64_t token)
{
    std::lock_guard lock(state.mutex);
    auto found = state.records.find(label);
    // If a label was removed and created again, a late call with token 1 does not match the new
    // record's token 2, and the new record stays.
    if (found != state.records.end() && found->second.token == token)
        state.records.erase(found);
}

bool is_pending(StartupGuardState& state, std::string_view label, std::uint64_t token)
{
    std::lock_guard lock(state.mutex);
    auto found = state.records.find(label);
    // deadline_reached plays no part here: the dialog's callback asks after the deadline step has
    // set it, and must still get true for a page that has not reported.
    return found != state.records.end() && found->second.token == token && !found->second.ready
        && !found->second.failed_stage;
}

void watch_render_deadline(std::shared_ptr<StartupGuardState> state, ShellServices& services, std::string label,
    std::uint64_t token)
{
    // NOTE: a report before the deadline does not cancel the timer; the step finds the
    // record no longer pending and does nothing, which is what ending the wait early
    // would have achieved.
    services.after(render_deadline, [state, &services, label = std::move(label), token] {
        // The timer shares ownership of the state but only refers to the services, which must
        // therefore outlive it.
        deadline_step(state, services, label, token);
    });
}

void deadline_step(std::shared_ptr<StartupGuardState> state, ShellServices& services, const std::string& label,
    std::uint64_t token)
{
    // Filled only when this call changes the record, so it is both the time to print and the
    // signal to go on. A time of 0 ms still counts, because the test is for presence.
    std::optional<std::uint64_t> elapsed;
    {
        std::lock_guard lock(state->mutex);
        auto found = state->records.find(label);
        if (found != state->records.end() && found->second.token == token && !found->second.ready
            && !found->second.failed_stage && !found->second.deadline_reached) {
            // Set under the lock and before the dialog opens, so a second step for this record
            // stops at the condition above. It stays set even when the window turns out to be
            // gone.
            found->second.deadline_reached = true;
            elapsed = elapsed_ms(found->second.started, services.now());
        }
    }
    if (!elapsed || !services.has_window(label))
        return;
    print_line(services, "render", "deadline", *elapsed);
    MessageDialog dialog { label, still_opening_title, still_opening_message, "warning",
        { "Keep waiting", "Close Tavrin Zedi", "Cancel" } };
    services.show_message_dialog(std::move(dialog), [state, &services, label, token](std::optional<std::size_t> answer) {
        // "Keep waiting", "Cancel" and a dialog that ends without an answer all leave the window
        // open.
        if (answer != close_button)
            return;
        // The page may have reported while the dialog was up: then the window stays.
        if (is_pending(*state, label, token) && services.has_window(label))
            services.request_close(label);
    });
}

json mark_ready(StartupGuardState& state, ShellServices& services, std::string_view label)
{
    std::optional<std::uint64_t> elapsed;
    {
        std::lock_guard lock(state.mutex);
        auto found = state.records.find(label);
        // Only the ready flag is tested, so a ready report still counts after the deadline or
        // after a failure report. A repeated one prints and logs nothing.
        if (found != state.records.end() && !found->second.ready) {
            found->second.ready = true;
            elapsed = elapsed_ms(found->second.started, services.now());
        }
    }
    if (elapsed) {
        print_line(services, "render", "ready", *elapsed);
        release_qa::append_record("render-ready", json { { "elapsedMs", *elapsed }, { "label", label } });
    }
    return nullptr;
}

json mark_failed(StartupGuardState& state, ShellServices& services, std::string_view label, StartupStage stage)
{
    std::optional<std::uint64_t> elapsed;
    {
        std::lock_guard lock(state.mutex);
        auto found = state.records.find(label);
        // The first failure wins, and none is taken after ready: if "mount" and then "render" are
        // reported, only "mount" is kept and logged. The stored stage also ends the pending state,
        // so the deadline step no longer opens its dialog.
        if (found != state.records.end() && !found->second.ready && !found->second.failed_stage) {
            found->second.failed_stage = stage;
            elapsed = elapsed_ms(found->second.started, services.now());
        }
    }
    if (elapsed) {
        print_line(services, stage_name(stage), "fallback-visible", *elapsed);
        release_qa::append_record("render-failed", json { { "elapsedMs", *elapsed }, { "stage", stage_name(stage) } });
    }
    return nullptr;
}

}
