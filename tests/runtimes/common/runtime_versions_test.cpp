/*
 * Checks how the runtime code reads and orders version strings, parses release feeds, labels
 * installation paths and reports the state of Codex and Claude. The early tests pass plain
 * strings; the later ones build a RuntimeMachine, place fake executables on disk and run
 * coroutines to completion through run_task. Labels depend on environment variables as well as on
 * the path, so the order in which a test sets a variable, checks a label and unsets it again
 * matters.
 */
#include "runtimes/common/runtime_versions.hpp"

#include <gtest/gtest.h>

#include "runtime_fixture.hpp"
#include "runtimes/common/installation_sources.hpp"
#include "runtimes/common/runtime_state.hpp"
#include "runtimes/common/update_check.hpp"
#include "support/async_support.hpp"

namespace tavrin_vazi_lib {
namespace {

namespace fs = std::filesystem;
using tavrin_test::install_fake_runtime;
using tavrin_test::RuntimeMachine;
using tavrin_test::run_task;

TEST(RuntimeVersion, finds_the_first_semantic_version_in_the_output)
{
    // Three dotted numbers are required, so "1.2" yields nothing, while a pre-release and build
    // suffix stays attached up to the next space.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        { "2.1.50 (Claude Zedi)", "2.1.50" },
        { "codex-cli 0.145.0", "0.145.0" },
        { "v1.2.3", "1.2.3" },
        { "tool-1.2.3-beta.1+build.7 extra", "1.2.3-beta.1+build.7" },
        { "version 01.2.3 then 4.5.6", "1.2.3" }, // from the digit after the leading zero
        { "1.2", std::nullopt },
        { "no digits", std::nullopt },
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(normalized_runtime_version(text), expected) << text;
}

TEST(RuntimeVersion, compatibility_reads_the_first_two_numbers)
{
    // The threshold is 0.145. Two numbers are enough here, and a pre-release suffix does not count
    // against a version.
    for (const char* yes : { "0.145.0", "0.150.1-alpha", "1.0.0", "1.0.0-rc.1", "codex 0.145" })
        EXPECT_TRUE(runtime_is_compatible(yes)) << yes;
    // The numbers compare as integers: 0.99 fails because 99 is below 145, although as text it
    // would sort higher. The third number cannot rescue 0.144.99.
    for (const char* no : { "0.144.99", "0.99", "no digits", "0.x" })
        EXPECT_FALSE(runtime_is_compatible(no)) << no;
}

TEST(RuntimeVersion, orders_installed_against_running_and_latest)
{
    EXPECT_TRUE(codex_installed_older("0.144.0", "0.145.0"));
    EXPECT_FALSE(codex_installed_older("0.146.0", "0.145.0"));
    // An installed version that cannot be read is not reported as older.
    EXPECT_FALSE(codex_installed_older("garbage", "0.145.0"));
    // A pre-release ranks below its own release, so 2.0.0 is an update for 2.0.0-rc.1.
    EXPECT_TRUE(runtime_update_available("2.0.0-rc.1", "2.0.0"));
    EXPECT_FALSE(runtime_update_available("2.0.0", "2.0.0"));
    EXPECT_FALSE(runtime_update_available("2.1.0", "2.0.0"));
    EXPECT_FALSE(runtime_update_available(std::nullopt, "2.0.0"));
    // Semantic versioning ranks numeric identifiers below alphanumeric ones, so alpha.1 comes
    // before alpha.beta.
    EXPECT_TRUE(runtime_update_available("1.0.0-alpha.1", "1.0.0-alpha.beta"));
}

TEST(ReleaseFeeds, parse_the_codex_and_claude_documents)
{
    EXPECT_EQ(parse_latest_codex_version(R"({"tag_name":"rust-v0.150.2"})"), "0.150.2");
    EXPECT_EQ(parse_latest_codex_version(R"({"name":"x"})").error(), "Codex's release service returned an invalid version");
    // A body that is not JSON gets a different sentence from JSON without a usable tag.
    EXPECT_EQ(parse_latest_codex_version("<html>").error(), "Codex’s update service returned an unreadable response. Try again later.");
    EXPECT_EQ(parse_latest_claude_version("V2.1.300"), "2.1.300");
    // The whole text must be a version here, whereas normalized_runtime_version would pick one out
    // of a longer line.
    EXPECT_EQ(parse_latest_claude_version("2.1.300 (stable)").error(), "Claude's release service returned an invalid version");
}

TEST(InstallationSources, label_paths_by_the_rules)
{
    RuntimeMachine machine;
    // A Codex inside the app bundle, reached through a link from elsewhere.
    auto bundle = machine.root.path() / "Apps/ChatGPT.app/Contents/Resources/codex";
    install_fake_runtime(bundle, "0.150.0");
    auto link = machine.root.path() / "bin/codex";
    fs::create_directories(link.parent_path());
    fs::create_symlink(bundle, link);
    // The two functions treat the link differently: codex_update_source labels it by the bundle it
    // leads to, runtime_source by the path it was given.
    EXPECT_EQ(codex_update_source(link, std::nullopt), "ChatGPT app");
    EXPECT_EQ(runtime_source(link), "Codex CLI");
    EXPECT_EQ(runtime_source(bundle), "ChatGPT app");
    // The override changes only the update source; runtime_source keeps its label for the same
    // path.
    machine.environment.set("TAVRIN_VAZI_CODEX_PATH", bundle.string());
    EXPECT_EQ(runtime_source(bundle), "ChatGPT app");
    EXPECT_EQ(codex_update_source(bundle, std::nullopt), "Custom path");
    machine.environment.unset("TAVRIN_VAZI_CODEX_PATH");

    EXPECT_EQ(codex_update_source("/opt/homebrew/bin/codex", std::nullopt), "Homebrew");
    EXPECT_EQ(codex_update_source("/usr/local/CELLAR/codex/bin/codex", std::nullopt), "Homebrew");
    // Backslash separators have to be understood whatever platform runs the test.
    EXPECT_EQ(codex_update_source("C:\\Users\\me\\AppData\\Roaming\\npm\\codex", std::nullopt), "npm");
    OfficialCodexSelection official { "/home/me/.local/bin/codex", { "/home/me/.local/bin/codex" } };
    // The doubled slash must not prevent a match with the official selection, while a sibling file
    // in the same folder falls back to the general label.
    EXPECT_EQ(codex_update_source("/home/me/.local/bin//codex", official), "Official installer");
    EXPECT_EQ(codex_update_source("/home/me/.local/bin/other", official), "Codex CLI");

    EXPECT_EQ(claude_runtime_source("/home/me/.local/bin/claude"), "Native installer");
    EXPECT_EQ(claude_runtime_source("/opt/homebrew/bin/claude"), "Homebrew");
    EXPECT_EQ(claude_runtime_source("/usr/lib/node_modules/claude/cli"), "npm");
    EXPECT_EQ(claude_runtime_source("C:/Program Files/WindowsApps/claude"), "WinGet");
    EXPECT_EQ(claude_runtime_source("/usr/bin/claude"), "Claude Zedi");
    // The path is the one checked just above, so the variable alone turns the default label into
    // "Custom path".
    machine.environment.set("BRENVOLT_CLAUDE_PATH", "/usr/bin/claude");
    EXPECT_EQ(claude_runtime_source("/usr/bin/claude"), "Custom path");
}

TEST(CodexRuntimeStatus, compares_the_installation_with_the_running_app_server)
{
    RuntimeMachine machine;
    RuntimeState state;
    auto codex = install_fake_runtime(machine.home / ".local/bin/codex", "0.150.0");
    auto server = std::make_shared<AppServer>();
    server->executable_path = "/elsewhere/codex";
    server->version_text = "0.150.0";
    // The guard is a temporary that ends with this statement, so the lock is free again when the
    // status is read.
    state.codex_lifecycle->lock()->command_count = 2;
    // The server slot has an awaitable lock, so it is filled inside a coroutine. The guard goes
    // when that coroutine ends, before the status call needs the slot.
    run_task([&]() -> boost::asio::awaitable<void> {
        auto slot = co_await state.app_server.lock();
        *slot = server;
    }());
    auto status = run_task(read_codex_runtime_status(state));
    EXPECT_EQ(status["available"], true);
    EXPECT_EQ(status["path"], codex.string());
    EXPECT_EQ(status["runningPath"], "/elsewhere/codex");
    EXPECT_EQ(status["runningCommands"], 2);
    EXPECT_EQ(status["runtimeChanged"], true); // other path, same version
    EXPECT_EQ(status["installedOlder"], false);
    EXPECT_EQ(status["compatible"], true);
    EXPECT_EQ(status["warning"], nullptr);
    EXPECT_EQ(status["dataHome"], (machine.root.path() / "data/dev.tavrin.zedi/codex-home").string());

    // Only the file goes; the server stays in its slot, so the status still gives a running
    // version while the installation counts as unavailable.
    fs::remove(codex);
    auto missing = run_task(read_codex_runtime_status(state));
    EXPECT_EQ(missing["available"], false);
    EXPECT_EQ(missing["runningVersion"], "0.150.0");
    EXPECT_TRUE(missing["warning"].get<std::string>().starts_with("The official Codex installation")
        || missing["warning"].get<std::string>().starts_with("Tavrin Zedi could not find the Codex runtime"));

    auto reason = run_task(codex_keep_running_reason(state));
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->starts_with("Tavrin Zedi kept the running Codex 0.150.0. "));
}

TEST(ClaudeRuntimeVersion, caches_by_identity_and_refresh_always_probes)
{
    RuntimeMachine machine;
    auto claude = install_fake_runtime(machine.root.path() / "claude-bin/claude", "2.1.300 (Claude Zedi)");
    EXPECT_EQ(run_task(claude_runtime_version(claude, false)), "2.1.300 (Claude Zedi)");
    // This changes what the fake reports but leaves the executable itself alone, so its identity
    // still matches the cached entry and the old text comes back. Only the call with refresh set
    // sees 2.1.301.
    tavrin_test::write_file(claude.string() + ".version", "2.1.301\n");
    EXPECT_EQ(run_task(claude_runtime_version(claude, false)), "2.1.300 (Claude Zedi)");
    EXPECT_EQ(run_task(claude_runtime_version(claude, true)), "2.1.301");
}

}
}
