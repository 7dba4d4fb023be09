/*
 * Connects a release-QA profile to the running shell. Navigation guards and a probe script serve
 * the windows, a coroutine polls the control channel, and a separate path disposes of the web-view
 * store. Polling and store removal run off the main thread, window work is handed to it, and
 * outcomes go to the profile's event log or into the exit status. The profile and the shell
 * services are held by reference throughout, so both must outlive any queued work.
 */
#include "app/window_wiring.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async_runtime.hpp"
#include "desktop/close_guard/close_guard.hpp"
#include "ipc/shared_state.hpp"
#include "ipc/shell_services.hpp"
#include "platform/desktop_shell.hpp"
#include "release_qa/release_qa.hpp"
#include "release_qa/webview_store.hpp"

namespace tavrin_vazi_lib::release_qa {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::chrono::milliseconds poll_interval { 200 };
// Shared by the refusals here: a failed focus, a stopped channel and a disposal that is turned
// down before the removal starts.
constexpr int refusal_status = 78;

/// The scheme and the authority of an absolute address ("scheme://authority/...").
struct Origin {
    std::string_view scheme;
    std::string_view authority;
};

std::optional<Origin> origin_of(std::string_view uri)
{
    auto colon = uri.find(':');
    if (colon == std::string_view::npos || colon == 0 || uri.substr(colon + 1, 2) != "//")
        return std::nullopt;
    std::string_view rest = uri.substr(colon + 3);
    auto end = rest.find_first_of("/?#");
    return Origin { uri.substr(0, colon), rest.substr(0, end) };
}

// The coroutine holds its own share of the task, which keeps the task alive between polls. The
// timer is armed again only after a poll returns, so polls never overlap and the real period is
// the interval plus the poll's own time.
asio::awaitable<void> poll_forever(std::shared_ptr<ControlChannelTask> task)
{
    asio::steady_timer timer(AsyncRuntime::shared().executor());
    for (;;) {
        timer.expires_after(poll_interval);
        co_await timer.async_wait(asio::use_awaitable);
        // The file work is small and bounded (one stat, one read of at most 4 KiB).
        if (!task->poll_once())
            co_return;
    }
}

}

std::string renderer_probe_script(const ReleaseQaProfile& profile)
{
    // Dumping through JSON gives a quoted and escaped literal, so the identifier cannot break out
    // of the script text.
    std::string id = json(profile.profile_id_text()).dump();
    // The old value is read before the new one is written, so a store that survived an earlier run
    // shows that run's identifier and a fresh one shows null. A storage exception is kept as text
    // and reported with the rest. The report waits for DOMContentLoaded, and both a synchronous
    // throw and a rejected promise are swallowed so that the probe cannot disturb the page.
    return "(() => {\n"
           "  const profileId = " + id + ";\n"
           "  const key = \"tavrin.releaseQa.profile\";\n"
           "  let previous = null;\n"
           "  let error = null;\n"
           "  try {\n"
           "    previous = window.localStorage.getItem(key);\n"
           "    window.localStorage.setItem(key, profileId);\n"
           "  } catch (caught) {\n"
           "    error = String(caught);\n"
           "  }\n"
           "  document.addEventListener(\"DOMContentLoaded\", () => {\n"
           "    try {\n"
           "      Promise.resolve(window.__TAVRIN_INTERNALS__.invoke(\"release_qa_renderer_probe\", { profileId, previous, error }))\n"
           "        .catch(() => undefined);\n"
           "    } catch {\n"
           "    }\n"
           "  }, { once: true });\n"
           "})();\n";
}

bool main_window_navigation_allowed(std::string_view uri)
{
    auto origin = origin_of(uri);
    // Rebuilding the origin and comparing it whole means a longer host that merely begins with the
    // right one does not match. Path, query and fragment play no part.
    return origin && std::string(origin->scheme) + "://" + std::string(origin->authority) == platform::page_origin;
}

bool maintenance_navigation_allowed(std::string_view uri)
{
    return uri == "about:blank";
}

void focus_main_window(const ReleaseQaProfile& profile, ShellServices& services)
{
    auto fail = [&](const std::string& message) {
        profile.event_log.append("control-rejected", { { "reason", "focus-failed" }, { "message", message } });
        services.request_exit(refusal_status);
    };
    if (!services.has_window("main"))
        return fail("QA main window is unavailable");
    auto title = services.window_title("main");
    if (!title)
        return fail(title.error());
    // Checked before the window is shown, so a window with another title is never brought to the
    // front.
    if (*title != main_window_title(profile))
        return fail("QA window title identity mismatch");
    if (auto focused = services.show_and_focus("main"); !focused)
        return fail(focused.error());
    profile.event_log.append("window-focused", { { "title", *title }, { "label", "main" } });
}

// Keeps references to the profile and the services but shares ownership of the close state.
ControlChannelTask::ControlChannelTask(const ReleaseQaProfile& profile, ShellServices& services,
    std::shared_ptr<close_guard::CloseGuardState> close_state, const ProfileSystem& system)
    : m_profile(profile)
    , m_services(services)
    , m_close_state(std::move(close_state))
    , m_channel(profile, system)
{
}

void ControlChannelTask::start()
{
    m_channel.start();
}

bool ControlChannelTask::poll_once()
{
    auto step = m_channel.poll();
    if (step.kind == ControlStep::Kind::Wait)
        return true;
    // The only channel step that ends the run by itself. Returning false also lets the poll
    // coroutine finish.
    if (step.kind == ControlStep::Kind::Stop) {
        m_services.request_exit(refusal_status);
        return false;
    }
    auto dispatch = begin_control_action(m_profile, step.action, step.nonce);
    if (!dispatch) {
        // No fault nonce could be made: the close request cannot carry its fault.
        m_profile.event_log.append("control-rejected", { { "reason", "close-fault-unavailable" } });
        return true;
    }
    if (std::holds_alternative<FocusCheck>(*dispatch)) {
        // The action may run after this poll has returned, so it captures these references and not
        // the task, which could be gone by then.
        const ReleaseQaProfile& profile = m_profile;
        ShellServices& services = m_services;
        if (!m_services.run_on_main_thread([&profile, &services] { focus_main_window(profile, services); })) {
            m_profile.event_log.append("control-rejected", { { "reason", "focus-dispatch-failed" } });
            m_services.request_exit(refusal_status);
            return false;
        }
        // True means only that the action was queued. Its result shows later, when the focus check
        // runs on the main thread.
        return true;
    }
    auto fault_nonce = std::get<CloseRequest>(*dispatch).fault_nonce;
    auto close_state = m_close_state;
    ShellServices& services = m_services;
    // The close state is captured by value so that the queued action holds its own share. Unlike a
    // focus that cannot be dispatched, a close that cannot be handed over is only logged, and
    // polling goes on.
    bool handed = m_services.run_on_main_thread([close_state, &services, fault_nonce] {
        close_guard::release_qa_close_request(close_state, services, fault_nonce);
    });
    if (!handed)
        m_profile.event_log.append("control-rejected", { { "reason", "close-main-thread-unavailable" } });
    return true;
}

void start_control_channel(const std::shared_ptr<SharedState>& state, ShellServices& services)
{
    const auto* profile = active_profile();
    if (!profile)
        return;
    auto task = std::make_shared<ControlChannelTask>(*profile, services, state->try_get<close_guard::CloseGuardState>());
    // Start runs before the coroutine is spawned, so a leftover request is already marked as seen
    // at the first poll.
    asio::post(AsyncRuntime::shared().executor(), [task] {
        task->start();
        asio::co_spawn(AsyncRuntime::shared().executor(), poll_forever(task), asio::detached);
    });
}

void dispose_webview_store(const ReleaseQaProfile& profile, ShellServices& services)
{
    auto fail = [&](std::string_view stage) {
        profile.event_log.append("webview-dispose-failed", { { "verifiedAbsent", false }, { "stage", stage } });
        services.request_exit(refusal_status);
    };
    if (!services.on_main_thread())
        return fail("maintenance-off-main-thread");
    // A window that has gone cannot show that it holds no persistent store.
    bool persistent = services.window_store_persistent(maintenance_window_label).value_or(true);
    // Recorded before the decision below, so the log shows the store's state for a refused
    // disposal too.
    profile.event_log.append("webview-maintenance-initialized",
        { { "mainThread", true }, { "persistent", persistent }, { "url", "about:blank" } });
    if (persistent)
        return fail("unsafe-maintenance-store");

    // Moved to the blocking pool so that the removal does not hold up the main thread's event
    // loop. The exit is requested only after the outcome has been recorded.
    asio::post(AsyncRuntime::shared().blocking_pool(), [&profile, &services] {
        auto outcome = run_within_time_limit([&profile] { return remove_profile_store(profile); }, disposal_time_limit);
        services.request_exit(record_disposal_outcome(profile, outcome));
    });
}

}
