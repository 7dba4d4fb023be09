/*
 * Drives the update check and the updaters for Codex and Claude against fake programs in a
 * temporary home and a loopback HTTPS server. UpdateMachine ties these together: its routes decide
 * what the server answers, its state points the release and installer addresses at that server,
 * and its audit sink collects what was recorded. A test sets up fakes, routes or environment, runs
 * the check or the update through run_task, and reads the resulting JSON, error sentence or audit
 * list. The Claude lookup is cached outside the machine, so several tests clear it first. The last
 * two tests run plain shell commands without a machine.
 */
#include "runtimes/common/update_install.hpp"

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/shared_state.hpp"
#include "persistence/audit.hpp"
#include "persistence/state_db.hpp"
#include "runtime_fixture.hpp"
#include "runtimes/common/commands.hpp"
#include "runtimes/common/runtime_discovery.hpp"
#include "runtimes/common/runtime_state.hpp"
#include "runtimes/common/update_check.hpp"
#include "support/async_support.hpp"
#include "support/https_server.hpp"

namespace tavrin_vazi_lib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Server = tavrin_test::HttpsTestServer;
using tavrin_test::install_fake_runtime;
using tavrin_test::RuntimeMachine;
using tavrin_test::run_task;

// The second value is the overall limit; the slow-feed test below lowers it to 300 ms and expects
// the time-out sentence.
const ReleaseFetchTiming quick_check { 20ms, 3000ms };
// The first value limits the whole run, and 20 s is ample for scripts that only copy a file and
// print; the test of an endless script uses 300 ms instead.
const UpdaterTiming quick_updater { 20'000ms, 300ms };

struct AuditRecord {
    std::string kind;
    nlohmann::json payload;
};

// kind and payload are taken by value because the body runs only once the awaitable is awaited,
// and must own them by then. into stays a reference to the machine's list, which has to outlive
// the call.
boost::asio::awaitable<void> keep_audit_record(std::vector<AuditRecord>& into, std::string kind, nlohmann::json payload)
{
    into.push_back({ std::move(kind), std::move(payload) });
    co_return;
}

/// A machine with the update services on a loopback HTTPS server.
struct UpdateMachine : RuntimeMachine {
    // Guards routes, which route() may change while the server's handler is reading it.
    std::mutex mutex;
    std::map<std::string, Server::Response> routes;
    std::vector<AuditRecord> audit;
    // The sink and the server's handler both hold this. The mutex member keeps the struct from
    // being copied or moved, so the pointer stays valid for the machine's lifetime.
    AuditSink audit_sink = [this](std::string kind, nlohmann::json payload) {
        return keep_audit_record(audit, std::move(kind), std::move(payload));
    };
    // Declared after mutex and routes because its handler uses both: members are destroyed in
    // reverse order, so the server goes before they do. A path without a route answers 404, and a
    // test sets only the paths it relies on.
    Server server { [this](const std::string& path) {
        std::lock_guard lock(mutex);
        auto found = routes.find(path);
        return found == routes.end() ? Server::Response { 404, {}, "" } : found->second;
    } };
    RuntimeState state;

    UpdateMachine()
    {
        state.update_service.codex_release_base = server.base_url();
        state.update_service.claude_release_base = server.base_url();
        state.update_service.codex_installer_base = server.base_url();
        state.update_service.claude_installer_base = server.base_url() + "/claude-site";
        // Lets the client accept the certificate of the loopback server.
        state.update_service.trusted_ca_file = tavrin_test::TestCertificates::shared().ca_file;
        // The default feeds differ in form: Codex answers JSON whose tag has a prefix before
        // 0.151.0, Claude plain text with a leading v and a line feed. Both must come down to a
        // bare version before they are compared. A test replaces a default by routing the same
        // path again.
        route("/codex/channels/latest", { 200, {}, R"({"tag_name":"rust-v0.151.0"})" });
        route("/claude-zedi-releases/latest", { 200, {}, "v2.1.300\n" });
    }
    void route(const std::string& path, Server::Response response)
    {
        std::lock_guard lock(mutex);
        routes[path] = std::move(response);
    }
    std::string fake() const { return std::string(TAVRIN_FAKES_DIR) + "/fake_runtime"; }
};

TEST(RuntimeUpdateCheck, reports_installed_and_latest_versions_with_their_sources)
{
    UpdateMachine machine;
    install_fake_runtime(machine.home / ".local/bin/codex", "codex-cli 0.150.0");
    install_fake_runtime(machine.home / ".local/bin/claude", "2.1.300 (Claude Zedi)");
    // The cache isn't tied to a machine, so an entry left by an earlier test could hide the fake
    // just installed.
    run_task(clear_claude_binary_cache());
    auto status = run_task(check_developer_runtime_updates(machine.state, quick_check));
    const auto& codex = status["codex"];
    EXPECT_EQ(codex["installed"], true);
    // The version is cut out of the longer text that the fake was given, "codex-cli 0.150.0". It
    // is below the offered 0.151.0, so an update is available; Claude already stands at the
    // offered 2.1.300.
    EXPECT_EQ(codex["currentVersion"], "0.150.0");
    EXPECT_EQ(codex["latestVersion"], "0.151.0");
    EXPECT_EQ(codex["updateAvailable"], true);
    EXPECT_EQ(codex["canUpdate"], true);
    EXPECT_EQ(codex["source"], "Official installer");
    EXPECT_EQ(codex["error"], nullptr);
    const auto& claude = status["claude"];
    EXPECT_EQ(claude["currentVersion"], "2.1.300");
    EXPECT_EQ(claude["updateAvailable"], false);
    EXPECT_EQ(claude["source"], "Native installer");
    EXPECT_EQ(claude["runningPath"], nullptr);
    EXPECT_GT(status["checkedAt"].get<std::int64_t>(), 0);

    // The page reads the members in their documented order.
    auto keys = [](const nlohmann::ordered_json& object) {
        std::vector<std::string> names;
        for (const auto& item : object.items())
            names.push_back(item.key());
        return names;
    };
    EXPECT_EQ(keys(status), (std::vector<std::string> { "checkedAt", "codex", "claude" }));
    const std::vector<std::string> status_keys { "installed", "currentVersion", "latestVersion", "updateAvailable",
        "canUpdate", "source", "error", "path", "runningPath", "runningVersion", "restartRequired", "notice" };
    EXPECT_EQ(keys(codex), status_keys);
    EXPECT_EQ(keys(claude), status_keys);
    auto answered = command_helpers::answer_value(status);
    // The answer must carry finished JSON text and not a json value, whose members would be
    // sorted.
    ASSERT_TRUE(answered && std::holds_alternative<JsonText>(*answered));
    EXPECT_TRUE(std::get<JsonText>(*answered).text.starts_with(R"({"checkedAt":)"));
}

TEST(RuntimeUpdateCheck, retries_a_retryable_feed_failure_once_and_keeps_the_installation)
{
    UpdateMachine machine;
    install_fake_runtime(machine.home / ".local/bin/codex", "0.150.0");
    machine.route("/codex/channels/latest", { 503, {}, "" });
    machine.route("/claude-zedi-releases/latest", { 503, { { "Retry-After", "5" } }, "" });
    machine.environment.set("BRENVOLT_CLAUDE_PATH", "");
    run_task(clear_claude_binary_cache());
    auto status = run_task(check_developer_runtime_updates(machine.state, quick_check));
    EXPECT_EQ(machine.server.requests(), 3); // Codex twice, Claude once (it asked to wait)
    // A failed feed costs only the latest version and sets the error; what was found on disk is
    // still reported.
    EXPECT_EQ(status["codex"]["installed"], true);
    EXPECT_EQ(status["codex"]["latestVersion"], nullptr);
    EXPECT_EQ(status["codex"]["error"], "The update service is unavailable (HTTP 503). Try again later.");
    // An empty older override name counts: the override's sentence wins over the feed's.
    EXPECT_EQ(status["claude"]["source"], "Custom path");
    EXPECT_EQ(status["claude"]["canUpdate"], false);
    // The sentence names TAVRIN_VAZI_CLAUDE_PATH even though the override was set under its older
    // name.
    EXPECT_TRUE(status["claude"]["error"].get<std::string>().starts_with("TAVRIN_VAZI_CLAUDE_PATH does not point"));
}

TEST(RuntimeUpdateCheck, a_slow_feed_ends_at_the_deadline)
{
    UpdateMachine machine;
    // The answer is held back for 2,000 ms against a limit of 300 ms, so the check has to finish
    // without it.
    machine.route("/codex/channels/latest", { 200, {}, "{}", 0, false, 2000ms });
    auto status = run_task(check_developer_runtime_updates(machine.state, ReleaseFetchTiming { 20ms, 300ms }));
    EXPECT_EQ(status["codex"]["error"], "Couldn’t check for updates in time. Try again.");
    EXPECT_EQ(status["codex"]["installed"], false);
}

TEST(RuntimeUpdateCheck, describes_the_running_app_server)
{
    UpdateMachine machine;
    install_fake_runtime(machine.home / ".local/bin/codex", "0.150.0");
    auto server = std::make_shared<AppServer>();
    server->executable_path = machine.home / ".local/bin/codex";
    server->version_text = "codex-cli 0.152.0";
    // The slot sits behind an awaited lock, so it is filled inside a coroutine. The test keeps its
    // own shared_ptr, and later changes to server are therefore seen by the next check.
    run_task([&]() -> boost::asio::awaitable<void> {
        auto slot = co_await machine.state.app_server.lock();
        *slot = server;
    }());
    auto newer = run_task(check_developer_runtime_updates(machine.state, quick_check));
    // The running 0.152.0 is newer than the installed 0.150.0, so a restart would be a step back:
    // the check explains this in a notice and doesn't ask for a restart.
    EXPECT_EQ(newer["codex"]["runningVersion"], "0.152.0");
    EXPECT_EQ(newer["codex"]["restartRequired"], false);
    EXPECT_EQ(newer["codex"]["notice"], "Tavrin Zedi is running Codex 0.152.0. The installed version is older (0.150.0); restart Tavrin Zedi only if you intend to switch to it.");

    // Now the versions are equal but the running program lies at another path, and that alone
    // makes a restart required.
    server->version_text = "0.150.0";
    server->executable_path = machine.root.path() / "other/codex";
    auto moved = run_task(check_developer_runtime_updates(machine.state, quick_check));
    EXPECT_EQ(moved["codex"]["restartRequired"], true);
    EXPECT_EQ(moved["codex"]["notice"], nullptr);

    // Holding the lock imitates a start in progress. The check mustn't wait for it: held lives to
    // the end of the test, so waiting would never finish.
    auto held = machine.state.app_server.try_lock();
    auto busy = run_task(check_developer_runtime_updates(machine.state, quick_check));
    EXPECT_EQ(busy["codex"]["notice"], "Codex is starting or restarting in Tavrin Zedi. Check again in a moment to confirm which version is running.");
    EXPECT_EQ(busy["codex"]["runningPath"], nullptr);
}

TEST(RuntimeUpdate, admits_one_update_and_known_targets_only)
{
    UpdateMachine machine;
    {
        // held keeps the lock to the end of this block, so the update is refused instead of
        // queued; releasing it lets the calls below reach their own checks.
        auto held = machine.state.runtime_update_lock.try_lock();
        auto refused = run_task(developer_runtime_update(machine.state, "claude", machine.audit_sink));
        EXPECT_EQ(refused.error(), "A developer runtime update is already running.");
    }
    // Targets are matched exactly, so a capital letter is enough to make one unknown.
    for (const char* target : { "cursor", "Codex", "" })
        EXPECT_EQ(run_task(developer_runtime_update(machine.state, target, machine.audit_sink)).error(), "Unknown developer runtime update target") << target;
    // Even an empty value, set under the older name, counts as a custom path and blocks the
    // update.
    machine.environment.set("BRENVOLT_CODEX_PATH", "");
    EXPECT_EQ(run_task(developer_runtime_update(machine.state, "codex", machine.audit_sink)).error(),
        "Tavrin Zedi will not overwrite a custom Codex path. Update that executable yourself or remove TAVRIN_VAZI_CODEX_PATH.");
}

TEST(RuntimeUpdate, installs_codex_from_a_private_script_in_a_minimal_environment)
{
    UpdateMachine machine;
    // Set in the test's own environment to show that it isn't passed on: the script below prints
    // "none" when the variable is unset.
    machine.environment.set("TAVRIN_SECRET", "leaked");
    // The script copies the fake runtime into place and writes a version file beside it, from
    // which the status afterwards gets 0.151.0. Its one line of output becomes the message and
    // tells three things: whether the secret came through, the value of the non-interactive flag,
    // and the path the script was run from.
    machine.route("/codex/install.sh",
        { 200, {},
            "#!/bin/sh\nset -e\nmkdir -p \"$HOME/.local/bin\"\ncp " + machine.fake() + " \"$HOME/.local/bin/codex\"\n"
                "echo 0.151.0 > \"$HOME/.local/bin/codex.version\"\n"
                "echo \"installed secret=${TAVRIN_SECRET:-none} ni=$CODEX_NON_INTERACTIVE from=$0\"\n" });
    auto result = run_task(developer_runtime_update(machine.state, "codex", machine.audit_sink, quick_updater, quick_check));
    ASSERT_TRUE(result) << result.error();
    auto message = (*result)["message"].get<std::string>();
    EXPECT_TRUE(message.starts_with("installed secret=none ni=true from=" + machine.root.path().string() + "/tavrin-runtime-installer-"))
        << message;
    EXPECT_EQ((*result)["status"]["codex"]["currentVersion"], "0.151.0");
    EXPECT_EQ((*result)["restartRequired"], false);
    // The members have a fixed order here too: status first, then message.
    EXPECT_EQ(result->begin().key(), "status");
    EXPECT_EQ(std::next(result->begin()).key(), "message");
    ASSERT_EQ(machine.audit.size(), 1u);
    EXPECT_EQ(machine.audit[0].kind, "runtime.installer");
    EXPECT_EQ(machine.audit[0].payload["target"], "codex");
    // A SHA-256 digest is 32 bytes, so 64 hex digits.
    EXPECT_EQ(machine.audit[0].payload["sha256"].get<std::string>().size(), 64u);
    // The private script folder is gone.
    for (const auto& entry : fs::directory_iterator(machine.root.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("tavrin-runtime-installer-"));
}

TEST(RuntimeUpdate, the_command_records_the_installer_digest_in_the_state_database)
{
    UpdateMachine machine;
    // Recorded before the script runs: even a failing installer is on record.
    const std::string script = "echo 'no network' >&2\nexit 4";
    machine.route("/codex/install.sh", { 200, {}, script });
    auto opened = persistence::open_state_db_handle(machine.root.path() / "brenvolt.sqlite3");
    ASSERT_TRUE(opened) << opened.error().message;
    SharedState shared;
    // The command gets the database and the runtime state from shared, so both must be managed
    // before it is invoked.
    shared.manage(*opened);
    // shared takes a shared_ptr, while machine.state is a plain member, so a second state is made
    // and given the machine's service addresses.
    auto runtime = std::make_shared<RuntimeState>();
    runtime->update_service = machine.state.update_service;
    shared.manage(runtime);
    CommandRegistry registry;
    runtime::register_commands(registry);

    auto result = run_task((*registry.task("developer_runtime_update"))(
        CommandInvocation("developer_runtime_update", "main", nlohmann::json { { "target", "codex" } }, shared)));
    ASSERT_FALSE(result);
    // The script exits with 4, but what it wrote to its error stream, without the line feed, is
    // the answer and not the status.
    EXPECT_EQ(result.error(), "no network");

    auto events = persistence::read_recent_audit_events(*(*opened)->lock_reader(), std::nullopt, 10);
    ASSERT_TRUE(events) << events.error();
    // Exactly one event: the failed run neither removes the record nor adds another.
    ASSERT_EQ(events->size(), 1u) << events->dump();
    const auto& event = (*events)[0];
    EXPECT_EQ(event["kind"], "runtime.installer");
    EXPECT_EQ(event["threadId"], nullptr);
    const nlohmann::json expected = {
        { "bytes", script.size() },
        { "sha256", "52c5422fae11b0b9c5d5656da9535d966461c32254065d9573b340f2a4a48af1" }, // sha256sum of the script
        { "target", "codex" },
        { "url", machine.server.base_url() + "/codex/install.sh" },
    };
    EXPECT_EQ(event["payload"], expected);
}

TEST(RuntimeUpdate, the_installer_runs_in_a_private_folder_with_absolute_search_folders_only)
{
    UpdateMachine machine;
    // Relative and empty entries would mean whatever folder the script stands in.
    machine.environment.set("PATH", ".:relative/bin::" + machine.path_bin.string() + ":/usr/bin:/bin");
    // Each line has the form name=value so that the loop below can sort the output into a map.
    machine.route("/claude-site/install.sh", { 200, {}, "echo \"path=$PATH\"\necho \"folder=$(pwd -P)\"\necho \"mode=$(stat -c %a .)\"" });
    auto result = run_task(run_runtime_installer(machine.state.update_service, machine.audit_sink,
        machine.state.update_service.claude_installer_script(), false, quick_updater));
    ASSERT_TRUE(result) << result.error();

    std::map<std::string, std::string> seen;
    std::istringstream lines(*result);
    for (std::string line; std::getline(lines, line);) {
        // Only the first equals sign splits the line; a later one stays part of the value.
        auto equals = line.find('=');
        if (equals != std::string::npos)
            seen[line.substr(0, equals)] = line.substr(equals + 1);
    }
    const std::string& path = seen["path"];
    // This folder was the fourth of six entries. It must come first now, because the three before
    // it (the dot, relative/bin and the empty one) are dropped.
    EXPECT_TRUE(path.starts_with(machine.path_bin.string() + ":")) << path;
    std::istringstream entries(path);
    for (std::string entry; std::getline(entries, entry, ':');)
        EXPECT_TRUE(entry.starts_with("/")) << "entry \"" << entry << "\" of " << path;
    // getline yields no entry after a trailing colon, so the loop above can't see an empty last
    // entry, and it is checked apart.
    EXPECT_FALSE(path.ends_with(":")) << path;

    const std::string& folder = seen["folder"];
    // The script prints its folder with symbolic links resolved, so the expected prefix must be
    // resolved too, or a temporary folder reached through a link wouldn't match.
    auto private_prefix = (fs::canonical(machine.root.path()) / "tavrin-runtime-installer-").string();
    EXPECT_TRUE(folder.starts_with(private_prefix)) << folder;
    EXPECT_NE(fs::path(folder), fs::canonical(fs::current_path()));
    // Only the owner may read, write or enter the folder.
    EXPECT_EQ(seen["mode"], "700");
    EXPECT_FALSE(fs::exists(folder));
    ASSERT_EQ(machine.audit.size(), 1u);
    EXPECT_EQ(machine.audit[0].payload["target"], "claude");
}

TEST(RuntimeUpdate, a_codex_installer_that_leaves_an_older_version_fails)
{
    UpdateMachine machine;
    // The script ends without an error but leaves 0.149.0, below the offered 0.151.0. The update
    // is therefore judged by the version found afterwards and not by the exit status alone.
    machine.route("/codex/install.sh",
        { 200, {},
            "mkdir -p \"$HOME/.local/bin\"; cp " + machine.fake() + " \"$HOME/.local/bin/codex\"; echo 0.149.0 > \"$HOME/.local/bin/codex.version\"" });
    auto result = run_task(developer_runtime_update(machine.state, "codex", machine.audit_sink, quick_updater, quick_check));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The Codex installer finished, but " + (machine.home / ".local/bin/codex").string()
            + " still reports Codex 0.149.0 while the latest release is 0.151.0. Try the update again.");
}

TEST(RuntimeUpdate, runs_the_claude_updater_and_judges_its_outcome)
{
    // Each entry of files is written beside the fake claude under its suffix, and steers what the
    // fake prints, how it exits and which version it reports afterwards.
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        std::string expected; // message, or "!" + sentence
    };
    // Output is trimmed, and when both streams hold text, standard output comes first. On failure
    // the printed text wins over the exit status, which is named only when nothing was printed. In
    // the last case no failing exit is asked for, yet the update fails because the version can't
    // be read.
    const Case cases[] = {
        { "prints nothing", { { "update-version", "2.1.301\n" } }, "Runtime update completed." },
        { "prints to stderr only", { { "update-stderr", " updated to 2.1.301\n" } }, "updated to 2.1.301" },
        { "both streams", { { "update-stdout", "out\n" }, { "update-stderr", "err\n" } }, "out\nerr" },
        { "fails silently", { { "update-exit", "1" } }, "!The runtime updater exited with exit status: 1" },
        { "fails with output", { { "update-exit", "3" }, { "update-stderr", "no network" } }, "!no network" },
        { "leaves no working claude", { { "update-version", "garbage\n" } },
            "!The Claude Zedi update finished, but Claude Zedi can't be found or didn't report a recognizable version. Try the update again." },
    };
    for (const auto& c : cases) {
        UpdateMachine machine;
        // Each case has a home of its own, so a path cached by the case before would lead to the
        // wrong fake.
        run_task(clear_claude_binary_cache());
        auto claude = install_fake_runtime(machine.home / ".local/bin/claude", "2.1.300");
        for (const auto& [suffix, text] : c.files)
            tavrin_test::write_file(claude.string() + "." + suffix, text);
        auto result = run_task(developer_runtime_update(machine.state, "claude", machine.audit_sink, quick_updater, quick_check));
        // Both outcomes are folded into one string, with "!" marking an error, so a single
        // comparison also catches a success where a failure was expected.
        std::string got = result ? (*result)["message"].get<std::string>() : "!" + result.error();
        EXPECT_EQ(got, c.expected) << c.name;
    }
    // Keeps a path into the last case's home from reaching later tests.
    run_task(clear_claude_binary_cache());
}

TEST(RuntimeUpdate, refuses_while_claude_turns_run)
{
    UpdateMachine machine;
    // Replaces the question whether turns are running with a fixed yes, so no real task is needed.
    machine.state.claude_turns_active = []() -> boost::asio::awaitable<bool> { co_return true; };
    EXPECT_EQ(run_task(developer_runtime_update(machine.state, "claude", machine.audit_sink)).error(), "Stop active Claude tasks before updating Claude Zedi.");
}

TEST(RuntimeUpdater, a_script_that_never_ends_is_stopped_with_its_group)
{
    tavrin_test::TempDir dir;
    auto marker = dir.path() / "background.pid";
    process::Command command("/bin/sh");
    // The shell starts a sleep in the background, writes its process id to the marker and waits,
    // so the 300 ms limit strikes while both run. Stopping the shell alone would leave the sleep
    // alive.
    command.arg("-c").arg("sleep 60 & echo $! > " + marker.string() + "; wait");
    auto result = run_task(run_runtime_updater(std::move(command), UpdaterTiming { 300ms, 200ms }));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The runtime update timed out");
    std::ifstream file(marker);
    int background = 0;
    file >> background;
    // Zero would mean that no process id could be read, and the check below would then say nothing
    // about the sleep.
    ASSERT_GT(background, 0);
    // A signalled process may take a moment to disappear, so this looks up to 100 times, 10 ms
    // apart, for about one second, and stops early once it is gone.
    for (int i = 0; i < 100 && tavrin_test::process_alive(background); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(tavrin_test::process_alive(background));
}

TEST(RuntimeUpdater, a_background_process_holding_the_pipe_does_not_hold_the_answer)
{
    process::Command command("/bin/sh");
    // The shell exits at once, but the sleep inherits its output pipe and would keep end of file
    // away for 30 s.
    command.arg("-c").arg("echo done; sleep 30 & exit 0");
    auto started = std::chrono::steady_clock::now();
    auto result = run_task(run_runtime_updater(std::move(command), UpdaterTiming { 20'000ms, 300ms }));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The reader that still waits on the pipe is stopped and counts as empty.
    ASSERT_TRUE(result);
    // The printed "done" is therefore missing, and the sentence for a run without output takes its
    // place.
    EXPECT_EQ(*result, "Runtime update completed.");
}

}
}
