/*
 * Checks how a QA profile is wired to the application's shell: which addresses its windows may
 * open, how requests dropped into the profile folder reach the main window, and how the web view
 * store is removed at the end. The fixture opens a real profile in a temporary folder but replaces
 * the shell with a fake. Tests write a request or call a step directly, then compare the records
 * in events.jsonl with the effects the fake collected. Both are compared in order, so moving a
 * record or an effect can break a test.
 */
#include "app/window_wiring.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>

#include "desktop/close_guard/close_guard_state.hpp"
#include "release_qa/qa_profile_fixture.hpp"
#include "release_qa/release_qa.hpp"
#include "release_qa/webview_store.hpp"
#include "support/fake_shell_services.hpp"

namespace tavrin_vazi_lib::release_qa {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tavrin_vazi_lib::testing::FakeShellServices;

TEST(ReleaseQaNavigation, the_main_window_stays_on_the_application_origin)
{
    struct Case {
        std::string uri;
        bool allowed;
    };
    const std::vector<Case> cases {
        { "tavrin://localhost/index.html", true },
        { "tavrin://localhost/", true },
        { "tavrin://localhost", true },
        { "tavrin://localhost?x=1", true },
        { "tavrin://localhost:8080/index.html", false },
        { "tavrin://localhost.evil/index.html", false },
        { "tavrin://user@localhost/index.html", false },
        { "tavrin://other/index.html", false },
        { "http://localhost/index.html", false },
        { "http://localhost:1420/", false },
        { "https://localhost/", false },
        { "asset://localhost/x.png", false },
        { "about:blank", false },
        { "file:///etc/passwd", false },
        { "javascript:alert(1)", false },
        { "", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(main_window_navigation_allowed(c.uri), c.allowed) << c.uri;

    // The maintenance window accepts exactly this address, and even a fragment after it is
    // refused. The main window refuses it, so neither rule can stand in for the other.
    EXPECT_TRUE(maintenance_navigation_allowed("about:blank"));
    for (std::string_view uri : { "about:blank#x", "about:srcdoc", "tavrin://localhost/index.html", "https://example.com/" })
        EXPECT_FALSE(maintenance_navigation_allowed(uri)) << uri;
}

TEST(ReleaseQaNavigation, the_probe_script_carries_the_profile_id_as_a_string_literal)
{
    tavrin_test::QaProfileFolder folder;
    auto opened = open_profile(folder.root());
    ASSERT_TRUE(opened) << opened.error();
    auto script = renderer_probe_script(**opened);
    // The quotes and the semicolon are part of the search, so an id inserted without quotes would
    // not be found.
    EXPECT_NE(script.find(std::string("const profileId = \"") + tavrin_test::qa_profile_id + "\";"), std::string::npos);
    EXPECT_NE(script.find("\"tavrin.releaseQa.profile\""), std::string::npos);
    EXPECT_NE(script.find("release_qa_renderer_probe"), std::string::npos);
}

class ReleaseQaWiringTest : public ::testing::Test {
public:
    void SetUp() override
    {
        // The fake starts with one window bearing the title the profile expects. This is the state
        // in which a focus request succeeds, and tests spoil it where they need a failure.
        auto opened = open_profile(m_folder.root());
        ASSERT_TRUE(opened) << opened.error();
        m_profile = std::move(*opened);
        m_services.windows = { "main" };
        m_services.titles["main"] = main_window_title(*m_profile);
    }

    // Reads the whole log afresh on each call, one JSON object per line, so records written since
    // the last call are included.
    std::vector<json> records() const
    {
        std::vector<json> lines;
        std::istringstream in(tavrin_test::read_file(m_folder.root() / "events.jsonl"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(json::parse(line));
        return lines;
    }
    /// "kind details" of every record after the first `skip`.
    std::vector<std::string> kinds_and_details(std::size_t skip = 0) const
    {
        // A record becomes one string, such as "control-ready {}". The JSON library prints object
        // members sorted by name, so expected strings must list them alphabetically, "message"
        // before "reason", whatever order the code adds them in.
        std::vector<std::string> out;
        auto all = records();
        for (std::size_t i = skip; i < all.size(); ++i)
            out.push_back(all[i]["kind"].get<std::string>() + " " + all[i]["details"].dump());
        return out;
    }
    // The action and the nonce are pasted into the JSON as they are, so they must not contain
    // characters that need escaping.
    void write_request(const std::string& action, const std::string& nonce)
    {
        tavrin_test::write_private_file(m_folder.root() / "request.json",
            R"({"schemaVersion":1,"action":")" + action + R"(","profileId":")" + tavrin_test::qa_profile_id
                + R"(","nonce":")" + nonce + "\"}");
    }

    // Declared before the profile, so the folder is destroyed after the profile that was opened in
    // it.
    tavrin_test::QaProfileFolder m_folder;
    std::unique_ptr<ReleaseQaProfile> m_profile;
    FakeShellServices m_services;
    std::shared_ptr<close_guard::CloseGuardState> m_close_state = std::make_shared<close_guard::CloseGuardState>();
};

TEST_F(ReleaseQaWiringTest, focus_check_outcomes)
{
    struct Case {
        std::string name;
        std::function<void(FakeShellServices&)> arrange;
        std::string record;
        bool exits;
    };
    const std::string title = main_window_title(*m_profile);
    // Apart from the first, each case changes one thing in a working shell. A failure leaves one
    // record with the reason "focus-failed", and the message tells the causes apart.
    const std::vector<Case> cases {
        { "focused", [](FakeShellServices&) {}, R"(window-focused {"label":"main","title":")" + title + "\"}", false },
        { "no window", [](FakeShellServices& s) { s.windows.clear(); },
            R"(control-rejected {"message":"QA main window is unavailable","reason":"focus-failed"})", true },
        { "title changed", [](FakeShellServices& s) { s.titles["main"] = "Tavrin Zedi"; },
            R"(control-rejected {"message":"QA window title identity mismatch","reason":"focus-failed"})", true },
        { "title unreadable", [](FakeShellServices& s) { s.titles.clear(); },
            R"(control-rejected {"message":"window not found: main","reason":"focus-failed"})", true },
        { "focus refused", [](FakeShellServices& s) { s.focus_error = "the window cannot take the focus"; },
            R"(control-rejected {"message":"the window cannot take the focus","reason":"focus-failed"})", true },
    };
    for (const auto& c : cases) {
        // A new fake for each case keeps effects from carrying over. The log is shared by all the
        // cases, so its length is noted first and only later records are compared.
        FakeShellServices services;
        services.windows = { "main" };
        services.titles["main"] = title;
        c.arrange(services);
        auto before = records().size();
        focus_main_window(*m_profile, services);
        auto written = kinds_and_details(before);
        ASSERT_EQ(written.size(), 1u) << c.name;
        EXPECT_EQ(written[0], c.record) << c.name;
        // Searched for rather than compared as a whole list, because a case may leave other
        // effects beside the exit.
        bool exited = std::find(services.effects.begin(), services.effects.end(), "exit:78") != services.effects.end();
        EXPECT_EQ(exited, c.exits) << c.name;
    }
}

TEST_F(ReleaseQaWiringTest, control_channel_hands_focus_and_close_to_the_main_thread)
{
    // Starting the task writes the "control-ready" record. After that the test calls poll_once
    // itself, so requests are handled at known moments.
    ControlChannelTask task(*m_profile, m_services, m_close_state);
    task.start();
    // No request has been written yet: the poll reports that the channel goes on and records
    // nothing.
    EXPECT_TRUE(task.poll_once());

    write_request("focus", "11111111-1111-4111-8111-111111111111");
    EXPECT_TRUE(task.poll_once());
    EXPECT_TRUE(task.poll_once());   // the same nonce again: nothing more
    // A new nonce makes this a new request.
    write_request("close-and-dispose", "22222222-2222-4222-8222-222222222222");
    EXPECT_TRUE(task.poll_once());

    const std::string title = main_window_title(*m_profile);
    EXPECT_EQ(kinds_and_details(), (std::vector<std::string> {
        "control-ready {}",
        R"(focus-request {"nonce":"11111111-1111-4111-8111-111111111111"})",
        R"(window-focused {"label":"main","title":")" + title + "\"}",
        R"(close-request {"nonce":"22222222-2222-4222-8222-222222222222"})",
    }));
    // The disposal is only marked as pending here; the request itself asks the window to close,
    // and no disposal record appears yet.
    EXPECT_TRUE(m_profile->dispose_pending.load());
    // One focus although the request was polled twice, which confirms that the repeated nonce had
    // no effect.
    EXPECT_EQ(m_services.effects, (std::vector<std::string> { "focus:main", "close-request:main" }));
}

TEST_F(ReleaseQaWiringTest, a_main_thread_that_takes_no_work)
{
    ControlChannelTask task(*m_profile, m_services, m_close_state);
    task.start();
    // From here on the fake turns down work meant for the main thread.
    m_services.main_thread_accepts = false;

    // A close that cannot be handed over is recorded and the channel goes on.
    write_request("close", "33333333-3333-4333-8333-333333333333");
    EXPECT_TRUE(task.poll_once());
    // A focus that cannot be handed over ends the run.
    write_request("focus", "44444444-4444-4444-8444-444444444444");
    EXPECT_FALSE(task.poll_once());

    // Skipping one record leaves out "control-ready". A request is recorded before it is handed
    // over, so a failed handover shows as a pair: the request, then the rejection with its reason.
    EXPECT_EQ(kinds_and_details(1), (std::vector<std::string> {
        R"(close-request {"nonce":"33333333-3333-4333-8333-333333333333"})",
        R"(control-rejected {"reason":"close-main-thread-unavailable"})",
        R"(focus-request {"nonce":"44444444-4444-4444-8444-444444444444"})",
        R"(control-rejected {"reason":"focus-dispatch-failed"})",
    }));
    // A single exit, which belongs to the focus; the failed close left no effect.
    EXPECT_EQ(m_services.effects, (std::vector<std::string> { "exit:78" }));
}

TEST_F(ReleaseQaWiringTest, a_refused_request_ends_the_run)
{
    ControlChannelTask task(*m_profile, m_services, m_close_state);
    task.start();
    // JSON that breaks off in the middle. It is refused as a whole, and the run ends with the same
    // exit code as a failed focus.
    tavrin_test::write_private_file(m_folder.root() / "request.json", "{\"schemaVersion\":1,");
    EXPECT_FALSE(task.poll_once());
    EXPECT_EQ(kinds_and_details(1), (std::vector<std::string> { R"(control-rejected {"reason":"invalid-request"})" }));
    EXPECT_EQ(m_services.effects, (std::vector<std::string> { "exit:78" }));
}

TEST_F(ReleaseQaWiringTest, disposal_checks_the_maintenance_window_then_removes_the_store)
{
    auto paths = webview_store_paths(m_folder.root() / "webview", m_profile->webview_store_id);
    fs::create_directories(paths.data / "localstorage");
    // A file in a subfolder means the removal has to cope with a store that is not empty.
    tavrin_test::write_private_file(paths.data / "localstorage" / "tavrin_localhost_0.localstorage", "x");
    // Only the maintenance window is left, as the disposal expects; the main window from the
    // fixture is gone.
    m_services.windows = { std::string(maintenance_window_label) };

    dispose_webview_store(*m_profile, m_services);
    // Waits for the exit before looking at the disk, so the removal has finished by then. The exit
    // code 0 sets this apart from the refusals, which end with 78.
    EXPECT_EQ(m_services.wait_for_exit(std::chrono::seconds(20)), "0");
    EXPECT_FALSE(fs::exists(paths.store));
    EXPECT_EQ(kinds_and_details(), (std::vector<std::string> {
        R"(webview-maintenance-initialized {"mainThread":true,"persistent":false,"url":"about:blank"})",
        R"(webview-dispose-complete {"message":"","stage":"complete","verifiedAbsent":true,"webviewStoreId":")"
            + m_profile->webview_store_id_text() + "\"}",
    }));
}

TEST_F(ReleaseQaWiringTest, disposal_refusals_before_any_removal)
{
    auto paths = webview_store_paths(m_folder.root() / "webview", m_profile->webview_store_id);
    fs::create_directories(paths.data);
    struct Case {
        std::string name;
        std::function<void(FakeShellServices&)> arrange;
        std::vector<std::string> records;
    };
    // The thread is checked first, so that case has no "initialized" record. A missing window is
    // reported as persistent, so not knowing the kind of store leads to the same refusal as a
    // persistent one.
    const std::vector<Case> cases {
        { "off the main thread", [](FakeShellServices& s) { s.main_thread = false; },
            { R"(webview-dispose-failed {"stage":"maintenance-off-main-thread","verifiedAbsent":false})" } },
        { "a persistent maintenance store", [](FakeShellServices& s) { s.persistent_store = true; },
            { R"(webview-maintenance-initialized {"mainThread":true,"persistent":true,"url":"about:blank"})",
                R"(webview-dispose-failed {"stage":"unsafe-maintenance-store","verifiedAbsent":false})" } },
        { "no maintenance window", [](FakeShellServices& s) { s.windows.clear(); },
            { R"(webview-maintenance-initialized {"mainThread":true,"persistent":true,"url":"about:blank"})",
                R"(webview-dispose-failed {"stage":"unsafe-maintenance-store","verifiedAbsent":false})" } },
    };
    for (const auto& c : cases) {
        FakeShellServices services;
        services.windows = { std::string(maintenance_window_label) };
        c.arrange(services);
        auto before = records().size();
        dispose_webview_store(*m_profile, services);
        EXPECT_EQ(kinds_and_details(before), c.records) << c.name;
        // The exit is the only effect in each case.
        EXPECT_EQ(services.effects, (std::vector<std::string> { "exit:78" })) << c.name;
        // The folder is created once before the loop, so a case that removed it would also fail
        // the cases after it.
        EXPECT_TRUE(fs::exists(paths.data)) << c.name;
    }
}

}
}
