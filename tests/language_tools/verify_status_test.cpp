/*
 * Checks servers by really starting them and follows the result into health records, tool statuses
 * and snapshots. Stub scripts add a line to a log before they become the fake server, so counting
 * lines shows whether an answer came from a remembered record or from a new process. Record ages
 * and cache times move with advance(), while probe time limits run in real time. The state from
 * runtime(root) is shared by all calls on that root, so a settings change in one call is seen by
 * another that is still waiting. Coroutines run to their end through run_task, or through co_spawn
 * where a test must act in the meantime.
 */
#include <filesystem>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "language_tools/catalog.hpp"
#include "language_tools/health.hpp"
#include "language_tools/probe.hpp"
#include "language_tools/status.hpp"
#include "language_tools_fixture.hpp"
#include "support/async_support.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace lt = tavrin_vazi_lib::language_tools;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using nlohmann::json;
using tavrin_test::LanguageToolsTest;
using tavrin_test::run_task;

namespace {

class VerifyTest : public LanguageToolsTest {
protected:
    void SetUp() override
    {
        LanguageToolsTest::SetUp();
        // TMPDIR is one of the variables passed on to servers, so temporary files they place by it
        // land in the test's own folder.
        env.set("TMPDIR", temp.path().string());
    }
    /// A clangd that counts its starts and plays a case.
    void clangd(const std::string& scenario)
    {
        // The line is written before exec, so a server that exits or hangs at once is still
        // counted. exec then replaces the shell, and the fake server takes over its process and
        // its pipes.
        script("clangd", "echo started >> " + (temp.path() / "starts").string() + "\nexec " + fake_server_path() + " " + scenario);
    }
    // Counts one line per start. Before the first start the file does not exist, reading fails at
    // once and the count is 0.
    int starts() const
    {
        std::ifstream file(temp.path() / "starts");
        int count = 0;
        for (std::string line; std::getline(file, line);)
            ++count;
        return count;
    }
    // Works on a copy of the shared settings, so a change made earlier through update_settings
    // takes effect here.
    std::expected<std::vector<lt::LaunchSpec>, std::string> verify(const std::string& id)
    {
        auto state = lt::runtime(root);
        auto settings = run_task((*state)->copy_settings());
        return run_task(lt::verify_tool(*lt::find_tool(id), root, settings, std::nullopt));
    }
    // Serialises the answer and parses it again, so the tests see what a reader of the JSON text
    // would see. Parsing into json also sorts the keys by name.
    json snapshot_of(const std::string& id)
    {
        auto state = lt::runtime(root);
        auto built = run_task(lt::tool_statuses(root, *state, 7, std::vector<std::string> { id }));
        return json::parse(built->dump())["tools"][0];
    }

    tavrin_test::ScopedEnv env;
};

lt::LaunchIdentity identity_of(std::uint8_t tag)
{
    lt::LaunchIdentity identity;
    // One differing byte is enough to keep the records of different tags apart.
    identity.digest[0] = tag;
    return identity;
}

}

TEST_F(LanguageToolsTest, health_records_stay_fresh_for_their_time)
{
    lt::HealthKey key { root, "cpp" };
    // Both records belong to one tool and differ only in launch identity. An empty failure means
    // healthy.
    lt::remember_health(key, identity_of(1), std::nullopt);
    lt::remember_health(key, identity_of(2), std::string("The language server exited before answering."));
    // The clock reads 9, 10, 119 and 120 seconds at the four steps. A record counts while its age
    // is below its limit, so the failure is gone at exactly 10 and the healthy one at exactly 120.
    advance(9);
    EXPECT_TRUE(lt::cached_health(key, identity_of(1))->healthy());
    EXPECT_EQ(*lt::cached_health(key, identity_of(2))->failure, "The language server exited before answering.");
    advance(1);
    EXPECT_FALSE(lt::cached_health(key, identity_of(2))) << "a failure counts for 10 seconds";
    advance(109);
    EXPECT_TRUE(lt::cached_health(key, identity_of(1)));
    advance(1);
    EXPECT_FALSE(lt::cached_health(key, identity_of(1))) << "a healthy record counts for 120 seconds";
    EXPECT_FALSE(lt::cached_health(lt::HealthKey { temp.path() / "other", "cpp" }, identity_of(1)));

    // Tags 10 to 16 make seven records, one more than is kept, so the oldest is dropped and 11
    // stays.
    for (std::uint8_t tag = 10; tag < 17; ++tag)
        lt::remember_health(key, identity_of(tag), std::nullopt);
    EXPECT_FALSE(lt::cached_health(key, identity_of(10))) << "six records per tool";
    EXPECT_TRUE(lt::cached_health(key, identity_of(11)));
    lt::invalidate_failures(root);
    // Invalidating failures must leave healthy records in place.
    EXPECT_TRUE(lt::cached_health(key, identity_of(16)));
}

TEST_F(VerifyTest, a_verified_server_is_remembered_and_a_failure_for_ten_seconds)
{
    clangd("answer");
    auto verified = verify("cpp");
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->size(), 1u);
    EXPECT_TRUE(verify("cpp"));
    // The second call was answered from the health record, without a new process.
    EXPECT_EQ(starts(), 1);

    // Drops the healthy record so that the next call has to start the replaced script.
    lt::forget_health(lt::HealthKey { root, "cpp" });
    clangd("exit");
    EXPECT_EQ(verify("cpp").error(), "The language server exited before answering.");
    EXPECT_EQ(verify("cpp").error(), "The language server exited before answering.");
    EXPECT_EQ(starts(), 2) << "the failure is remembered";
    // At ten seconds the failure no longer counts, so the third start happens and fails again.
    advance(10);
    EXPECT_FALSE(verify("cpp"));
    EXPECT_EQ(starts(), 3);
    // A tool that is not found gives an empty list and no error, which callers must tell apart
    // from a failed check.
    EXPECT_TRUE(verify("rust")->empty()) << "a missing tool is not checked";
}

TEST_F(VerifyTest, two_verifications_of_one_tool_start_one_server)
{
    clangd("log-then-answer");
    auto state = lt::runtime(root);
    // The parameters are taken by value so that the coroutine frame owns them for as long as it
    // runs.
    auto both = [](fs::path root, lt::Settings settings) -> asio::awaitable<bool> {
        const auto& row = *lt::find_tool("cpp");
        // The && operator runs both calls concurrently and waits for both. One start in total
        // means the second waited for the first and used its result.
        auto [first, second] = co_await (lt::verify_tool(row, root, settings, std::nullopt)
            && lt::verify_tool(row, root, settings, std::nullopt));
        co_return first.has_value() && second.has_value();
    };
    EXPECT_TRUE(run_task(both(root, lt::Settings {})));
    EXPECT_EQ(starts(), 1);
}

TEST_F(VerifyTest, statuses_follow_the_rules)
{
    // No node, no go, no clangd.
    EXPECT_EQ(snapshot_of("docker")["state"], "unavailable");
    EXPECT_EQ(snapshot_of("go")["state"], "unavailable");
    EXPECT_EQ(snapshot_of("cpp")["detail"], std::string(lt::find_tool("cpp")->install_hint));
    script("node", "exit 0");
    script("go", "exit 0");
    // With node and go on disk the two tools change from unavailable to missing, while rust, which
    // neither of them helps, stays unavailable.
    EXPECT_EQ(snapshot_of("docker")["state"], "missing");
    EXPECT_EQ(snapshot_of("go")["state"], "missing");
    EXPECT_EQ(snapshot_of("rust")["state"], "unavailable");

    clangd("answer");
    auto found = snapshot_of("cpp");
    EXPECT_EQ(found["state"], "available");
    // Finding the binary does not start it, so without a record the health is unverified.
    EXPECT_EQ(found["health"], "unverified");
    EXPECT_EQ(found["detail"], "Language server found. Refresh to verify its current health.");
    ASSERT_TRUE(verify("cpp"));
    found = snapshot_of("cpp");
    // The keys stand in alphabetical order because snapshot_of parses the text again; this is not
    // evidence of the order in which they were written.
    EXPECT_EQ(found.dump(), R"x({"detail":"Last verified language server; shared by your projects. Refresh to recheck health.",)x"
                            R"x("enabled":true,"health":"verified","id":"cpp","languages":["C","C++","Objective-C"],)x"
                            R"x("name":"C / C++ / Objective-C (clangd)","state":"installed"})x");
    advance(120);
    found = snapshot_of("cpp");
    EXPECT_EQ(found["state"], "available");
    // The record has just expired. The health becomes stale and not unverified, so an earlier
    // check still shows.
    EXPECT_EQ(found["health"], "stale");

    auto state = lt::runtime(root);
    auto before = (*state)->generation.load();
    std::vector<std::uint64_t> announced;
    auto updated = run_task(lt::update_settings(
        root, *state, lt::SettingsChange { "cpp", false }, [&](std::uint64_t generation) { announced.push_back(generation); }));
    ASSERT_TRUE(updated);
    // One change is announced exactly once, with the generation it produced.
    EXPECT_EQ(announced, (std::vector<std::uint64_t> { before + 1 }));
    found = snapshot_of("cpp");
    // The clangd script is still in place; the setting alone makes the tool unavailable.
    EXPECT_EQ(found["state"], "unavailable");
    EXPECT_EQ(found["enabled"], false);
    EXPECT_EQ(found["detail"], "This language tool is disabled in Settings.");
    EXPECT_EQ(tavrin_test::read_file(root / "settings.json"),
        "{\n  \"autoInstall\": true,\n  \"enabled\": {\n    \"cpp\": false\n  },\n  \"installations\": {},\n  \"errors\": {}\n}");
}

TEST_F(VerifyTest, snapshots_are_cached_for_one_generation)
{
    auto state = lt::runtime(root);
    auto first = run_task(lt::snapshot(root, *state));
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["tools"].size(), 25u);
    EXPECT_EQ((*first)["generation"], 1);
    clangd("answer");
    // clangd was added after the first snapshot, so equal text shows that the cached one was
    // returned.
    EXPECT_EQ(run_task(lt::snapshot(root, *state))->dump(), first->dump()) << "cached within two seconds";
    advance(2);
    EXPECT_NE(run_task(lt::snapshot(root, *state))->dump(), first->dump());
    auto ids = run_task(lt::tool_statuses(root, *state, 3, std::vector<std::string> { "vue", "cpp" }));
    // The ids were asked for as vue, cpp, but cpp comes first: the answer does not follow the
    // order of the request.
    EXPECT_EQ((*ids)["tools"][0]["id"], "cpp");
    // An empty list of ids asks for no tools; it does not stand for the whole catalog.
    EXPECT_TRUE(run_task(lt::tool_statuses(root, *state, 3, std::vector<std::string> {}))->at("tools").empty());
}

TEST_F(VerifyTest, a_collection_rechecks_and_a_waiting_twin_reuses_it)
{
    clangd("answer");
    auto state = lt::runtime(root);
    // The first member is an optional project with its access mode, the second an optional list of
    // ids. Leaving out the ids covers every tool, and clangd is the only server present to be
    // started.
    lt::StatusRequest request { std::nullopt, std::nullopt, root, *state };
    ASSERT_TRUE(run_task(lt::collect_status(request)));
    EXPECT_EQ(starts(), 1);
    advance(1);
    // The healthy record is one second old and would satisfy verify_tool, but a new collection
    // asks for a fresh check.
    ASSERT_TRUE(run_task(lt::collect_status(request))) << "a later refresh re-checks";
    EXPECT_EQ(starts(), 2);
    advance(1);
    auto twice = [](lt::StatusRequest twin) -> asio::awaitable<bool> {
        // Two collections run together add one start, from 2 to 3: one re-checks, and the other
        // waits and accepts the result just made.
        auto [first, second] = co_await (lt::collect_status(twin) && lt::collect_status(twin));
        co_return first.has_value() && second.has_value();
    };
    EXPECT_TRUE(run_task(twice(request)));
    EXPECT_EQ(starts(), 3) << "the waiting refresh found everything settled";
    lt::StatusRequest unknown { std::nullopt, std::vector<std::string> { "TypeScript" }, root, *state };
    // Ids must match exactly, including case, and an unknown one fails the request.
    EXPECT_EQ(run_task(lt::collect_status(unknown)).error(), "Unknown language tool.");
    lt::StatusRequest ask { std::pair<fs::path, std::string>(temp.path() / "project", "ask"),
        std::vector<std::string> { "cpp" }, root, *state };
    // The request succeeds although clangd is not allowed in this mode; the tool is passed over
    // without an error.
    ASSERT_TRUE(run_task(lt::collect_status(ask)));
    EXPECT_EQ(starts(), 3) << "clangd needs full access";
}

TEST_F(VerifyTest, five_tools_probe_four_at_a_time)
{
    // A hanging server holds its slot until this limit ends the probe, so it also sets how long
    // the first four block the fifth.
    lt::parameters().probe_limit = std::chrono::milliseconds(1500);
    for (const char* binary : { "clangd", "rust-analyzer", "csharp-ls", "sourcekit-lsp", "jdtls" })
        script(binary, "echo started >> " + (temp.path() / "starts").string() + "\nexec " + fake_server_path() + " hang");
    auto state = lt::runtime(root);
    lt::StatusRequest request { std::nullopt, std::vector<std::string> { "cpp", "rust", "csharp", "swift", "java" }, root, *state };
    // Runs on the shared executor so that this thread can count starts meanwhile. The loop below
    // waits at most 280 rounds of 5 ms, nominally 1.4 seconds, which stays under the 1.5 second
    // limit at which a slot would become free.
    auto running = asio::co_spawn(tavrin_vazi_lib::AsyncRuntime::shared().executor(), lt::collect_status(request), asio::use_future);
    // The fifth can start only when one of the first four ends at its time limit.
    for (int i = 0; i < 280 && starts() < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(starts(), 4);
    // The collection itself succeeds although the probes time out; the failures show up in the
    // statuses of the tools.
    ASSERT_TRUE(running.get());
    EXPECT_EQ(starts(), 5);
    auto status = run_task(lt::tool_statuses(root, *state, 1, std::vector<std::string> { "java" }));
    EXPECT_EQ((*status)["tools"][0]["detail"], "The language server initialization timed out.");
}

TEST_F(VerifyTest, a_tool_disabled_while_it_waits_for_a_slot_is_not_started)
{
    lt::parameters().probe_limit = std::chrono::milliseconds(1500);
    // These servers log to their own file, so starts() counts clangd alone.
    for (const char* binary : { "rust-analyzer", "csharp-ls", "sourcekit-lsp", "jdtls" })
        script(binary, "echo started >> " + (temp.path() / "busy").string() + "\nexec " + fake_server_path() + " hang");
    clangd("answer");
    auto state = lt::runtime(root);
    lt::StatusRequest busy { std::nullopt, std::vector<std::string> { "rust", "csharp", "swift", "java" }, root, *state };
    auto holding = asio::co_spawn(tavrin_vazi_lib::AsyncRuntime::shared().executor(), lt::collect_status(busy), asio::use_future);
    // Counts newlines, one for each start; a file that does not exist yet counts as 0.
    auto busy_starts = [&] {
        std::ifstream file(temp.path() / "busy");
        return static_cast<int>(std::count(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>(), '\n'));
    };
    for (int i = 0; i < 280 && busy_starts() < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Stops here if the slots are not all taken, since clangd could then start at once and the
    // rest would prove nothing.
    ASSERT_EQ(busy_starts(), 4) << "four probes hold the slots";
    // The settings passed in still have cpp enabled, so the refusal expected below can only come
    // from looking at the shared state again after the wait.
    auto waiting = asio::co_spawn(tavrin_vazi_lib::AsyncRuntime::shared().executor(),
        lt::verify_tool(*lt::find_tool("cpp"), root, lt::Settings {}, std::nullopt), asio::use_future);
    // Gives the call time to join the queue before the tool is disabled, well within the 1.5
    // seconds for which the slots are held.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(run_task(lt::update_settings(root, *state, lt::SettingsChange { "cpp", false }, nullptr)));
    auto verified = waiting.get();
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), "This language tool was disabled while its availability was being checked.");
    EXPECT_EQ(starts(), 0);
    // Waits for the four hanging probes to end before the fixture is taken down.
    ASSERT_TRUE(holding.get());
}

TEST_F(VerifyTest, found_servers_whose_identity_or_command_cannot_be_made_are_errors)
{
    // Rule 6: a TypeScript SDK folder too large to take stock of.
    script("node", "exit 0");
    const auto& typescript = *lt::find_tool("typescript");
    for (const auto& [package, entry] : typescript.entries)
        tavrin_test::write_file(npm_folder() / "node_modules" / package / entry, "");
    auto lib = npm_folder() / "node_modules/typescript/lib";
    tavrin_test::write_file(lib / "tsserver.js", "");
    // Together with tsserver.js this makes 1026 entries, above the 1024 that the launch check
    // accepts.
    for (int i = 0; i < 1025; ++i)
        tavrin_test::write_file(lib / ("f" + std::to_string(i) + ".js"), "");
    auto found = snapshot_of("typescript");
    // The server was found, so the trouble is reported as an error and not as a missing tool.
    EXPECT_EQ(found["state"], "error");
    EXPECT_EQ(found["health"], "error");
    EXPECT_EQ(found["detail"], "The language server executable or runtime is unavailable.");

    // Rule 8: a server in a folder whose name cannot join a search path.
    auto odd = temp.path() / "odd:bin";
    // The colon separates folders in PATH. A server's own folder goes at the front of its PATH,
    // and this name would be read there as two folders.
    fs::create_directories(odd);
    // Adding the folder to the searched ones lets the lookup find clangd, so that the failure
    // comes only when its command is built.
    lt::parameters().fixed_folders.push_back(odd);
    tavrin_test::write_file(odd / "clangd", "#!/bin/sh\n");
    ::chmod((odd / "clangd").c_str(), 0755);
    found = snapshot_of("cpp");
    EXPECT_EQ(found["state"], "error");
    EXPECT_EQ(found["detail"], "Could not prepare the language server's executable search path.");
}
