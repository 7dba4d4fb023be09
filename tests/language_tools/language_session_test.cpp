// Whole language queries: the exchange's rules against the scripted server, and the real
// servers of the catalogue asked the four operations in small projects.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "language_tools/catalog.hpp"
#include "language_tools/health.hpp"
#include "language_tools/identity.hpp"
#include "language_tools/language_result.hpp"
#include "language_tools/language_session.hpp"
#include "language_tools/launches.hpp"
#include "language_tools/status.hpp"
#include "language_tools_fixture.hpp"

namespace asio = boost::asio;
namespace lt = tavrin_vazi_lib::language_tools;
namespace lq = tavrin_vazi_lib::language_queries;
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using nlohmann::json;
using tavrin_test::LanguageToolsTest;
using tavrin_test::processes_in;
using tavrin_test::read_file;
using tavrin_test::run_task;
using tavrin_test::write_file;

namespace {

// Builds the query from JSON through read_query, so the arguments must be valid: the result is
// dereferenced unchecked. Line and column are one-based, and a missing one is left out of the JSON
// instead of being sent as null.
lq::LanguageToolQuery make_query(const std::string& operation, const std::string& path, std::optional<std::uint32_t> line = {},
    std::optional<std::uint32_t> column = {})
{
    json arguments { { "operation", operation }, { "path", path } };
    if (line)
        arguments["line"] = *line;
    if (column)
        arguments["column"] = *column;
    return *lq::read_query(arguments);
}

// Points the data and temporary directories into the test's own folder, and puts the environment
// and the query limits back afterwards. Both belong to the whole process, so a change left behind
// would reach later tests.
class QueryTest : public LanguageToolsTest {
protected:
    void SetUp() override
    {
        LanguageToolsTest::SetUp();
        // A copy is kept because query_limits() hands out the live object, which tests change in
        // place.
        m_saved_limits = lq::query_limits();
        // The values are copied into strings because the pointer from getenv may not survive a
        // later setenv. An unset variable is stored as nullopt, which keeps it apart from one set
        // to an empty string.
        for (const char* name : { "XDG_DATA_HOME", "TMPDIR" })
            m_saved_environment.emplace_back(name, std::getenv(name) ? std::optional<std::string>(std::getenv(name)) : std::nullopt);
        fs::create_directories(temp.path() / "data");
        fs::create_directories(records());
        ::setenv("XDG_DATA_HOME", (temp.path() / "data").c_str(), 1);
        ::setenv("TMPDIR", records().c_str(), 1);
        // Asked for after the variables are changed, so a root derived from them lies in the
        // temporary directory. The old values are saved by then, so TearDown() can restore them
        // even if this assertion fails.
        auto found = lt::root();
        ASSERT_TRUE(found) << found.error();
        root = *found;
        fs::create_directories(project());
    }
    void TearDown() override
    {
        // A variable that was unset before is removed again, not left as an empty string.
        for (const auto& [name, value] : m_saved_environment) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        lq::query_limits() = m_saved_limits;
        LanguageToolsTest::TearDown();
    }
    fs::path project() const { return temp.path() / "project"; }
    fs::path records() const { return temp.path() / "records"; }
    // Runs one query to its end and blocks meanwhile. Full permission is the default because some
    // servers, such as rust-analyzer, are refused without it.
    std::expected<json, std::string> ask(const lq::LanguageToolQuery& query, const std::string& permission = "full")
    {
        return run_task(lq::run_query(nullptr, project(), permission, query));
    }
    /// The messages the scripted server read, in order.
    std::vector<json> server_log()
    {
        std::vector<json> messages;
        std::istringstream lines(read_file(records() / "fake-lsp-query.log"));
        // The log holds one JSON message per line. The order of lines is the order of arrival,
        // which lets tests index into it.
        for (std::string line; std::getline(lines, line);)
            messages.push_back(json::parse(line));
        return messages;
    }
    // The runtime for this root. Changing its settings here affects later queries, provided
    // settings_lock is held.
    std::shared_ptr<lt::LanguageToolRuntime> state() { return *lt::runtime(root); }

private:
    lq::QueryLimits m_saved_limits;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved_environment;
};

}

TEST_F(QueryTest, a_definition_through_the_scripted_server_records_health_and_shapes_the_answer)
{
    fake_server("clangd", "query-answer");
    write_file(project() / "src/main.c", "int main(void) { return 0; }\n");
    auto answer = ask(make_query("references", "src/main.c", 1, 5));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["result"], json::parse(R"([{"path":"src/main.c","range":{"end":{"column":4,"line":1},"start":{"column":1,"line":1}}}])"));
    EXPECT_EQ((*answer)["source"]["path"], "src/main.c");
    EXPECT_EQ((*answer)["source"]["version"], 1);
    EXPECT_EQ((*answer)["source"]["sha256"].get<std::string>().size(), 64u);
    // The hash covers the exact file text, final newline included, so a caller can tell which
    // content the answer refers to.
    EXPECT_EQ((*answer)["source"]["sha256"], lt::hex(lt::sha256("int main(void) { return 0; }\n")));

    auto log = server_log();
    // Checked as an assertion because the lines below index up to log[4].
    ASSERT_GE(log.size(), 5u);
    EXPECT_EQ(log[0]["method"], "initialize");
    // The root is sent as a canonical path, and as a directory, so it ends in a slash.
    EXPECT_EQ(log[0]["params"]["rootUri"], *lq::file_uri(fs::canonical(project()), true));
    EXPECT_EQ(log[0]["params"]["capabilities"]["workspace"]["configuration"], true);
    EXPECT_EQ(log[0]["params"]["capabilities"]["general"]["positionEncodings"], json::array({ "utf-16" }));
    EXPECT_EQ(log[1]["method"], "initialized");
    // The document is opened before the query is sent, so the server answers from the text it was
    // given.
    EXPECT_EQ(log[2]["method"], "textDocument/didOpen");
    EXPECT_EQ(log[2]["params"]["textDocument"]["languageId"], "c");
    EXPECT_EQ(log[3]["method"], "textDocument/references");
    EXPECT_EQ(log[3]["params"]["context"], json({ { "includeDeclaration", true } }));
    EXPECT_EQ(log[3]["params"]["position"], json({ { "character", 4 }, { "line", 0 } }));
    EXPECT_EQ(log[4]["method"], "shutdown");
    // A completed exchange leaves a health record, filed under the tool id "cpp" and not under the
    // server's name.
    EXPECT_TRUE(lt::has_health_records(lt::HealthKey { root, "cpp" }));
    // The server must be gone by the time the query returns.
    EXPECT_EQ(processes_in(records()), 0);
}

TEST_F(QueryTest, refusals_before_any_server_starts)
{
    // A working server is set up on purpose: the missing log at the end then shows that the
    // refusals came before a start, not from a server that could not run.
    fake_server("clangd", "query-answer");
    write_file(project() / "notes.unknownext", "x");
    write_file(project() / "main.c", "int x;\n");
    write_file(project() / "main.rs", "fn main() {}\n");
    EXPECT_EQ(ask(make_query("hover", "notes.unknownext", 1, 1)).error(),
        "No supported language tool matches this file. Check language_tools_status for supported languages.");
    EXPECT_EQ(ask(make_query("hover", "main.c", 5, 1)).error(), "The requested line is outside the source file.");
    // Permission is checked before availability: the same file gives this message under "ask" and
    // the "unavailable" one under full access.
    EXPECT_EQ(ask(make_query("hover", "main.rs", 1, 1), "ask").error(),
        "Rust (rust-analyzer) language queries require Full access because its server may evaluate executable project configuration. Switch this thread "
        "to Full access to use it.");
    EXPECT_EQ(ask(make_query("hover", "main.rs", 1, 1)).error(),
        "The Rust (rust-analyzer) language server is unavailable. Check language_tools_status and install it in Settings or with install_language_tool "
        "when permitted.");
    {
        // The inner block releases the lock before the next query, which has to consult the same
        // settings. This step comes last because it turns the tool off for the rest of the test.
        auto guard = run_task(state()->settings_lock.lock());
        state()->settings_under_lock().enabled["cpp"] = false;
    }
    EXPECT_EQ(ask(make_query("hover", "main.c", 1, 1)).error(),
        "The C / C++ / Objective-C (clangd) language tool is disabled. Enable it in Settings > Tools & MCP > Language tools.");
    EXPECT_FALSE(fs::exists(records() / "fake-lsp-query.log"));
}

TEST_F(QueryTest, the_exchange_rules_against_the_scripted_server)
{
    write_file(project() / "main.c", "int x;\n");
    // The expected text is either "ok " with the total or the full error message, so successes and
    // refusals fit in one table.
    struct Case {
        const char* scenario;
        std::string expected;
    };
    // 500 characters of two bytes each make 1000 bytes, so an error message cut at 500 bytes would
    // not match.
    std::string five_hundred;
    for (int i = 0; i < 500; ++i)
        five_hundred += "\xC3\xA9";
    // The first two cases sit on either side of the message limit: one more message turns an
    // answer into a refusal. The remaining ones cover errors, encoding, requests from the server,
    // a skipped shutdown and an id sent as a string.
    const Case cases[] = {
        { "query-notes-127", "ok 1" },
        { "query-notes-128", "The language server emitted too many messages without answering." },
        { "query-error", "Language query failed: " + five_hundred },
        { "query-utf8", "This language server selected an unsupported position encoding; UTF-16 is required." },
        { "query-apply-edit", "ok 1" },
        { "query-configuration", "ok 1" },
        { "query-no-shutdown", "ok 1" },
        { "query-string-id", "ok 1" },
    };
    for (const auto& c : cases) {
        // The log is removed before each scenario, so no messages carry over from the one before.
        fs::remove(records() / "fake-lsp-query.log");
        fake_server("clangd", c.scenario);
        auto answer = ask(make_query("definition", "main.c", 1, 1));
        EXPECT_EQ(answer ? "ok " + (*answer)["total"].dump() : answer.error(), c.expected) << c.scenario;
        // Checked for refusals too, and for the server that does not shut down when asked.
        EXPECT_EQ(processes_in(records()), 0) << c.scenario;
    }
    // A message whose "method" is no string, with the query's id, is the response.
    fake_server("clangd", "query-method-number");
    auto numbered = ask(make_query("definition", "main.c", 1, 1));
    ASSERT_TRUE(numbered) << numbered.error();
    // A total of 0 shows that the message was taken as an empty answer and not passed over until
    // the time limit.
    EXPECT_EQ((*numbered)["total"], 0);
    // The utf-8 server was recorded healthy before its encoding was refused.
    EXPECT_TRUE(lt::has_health_records(lt::HealthKey { root, "cpp" }));

    fs::remove(records() / "fake-lsp-query.log");
    fake_server("clangd", "query-apply-edit");
    ASSERT_TRUE(ask(make_query("definition", "main.c", 1, 1)));
    auto log = server_log();
    // Messages without an id yield null here, which equals no string, so notifications are
    // skipped. What is found is the client's reply to the server's own request.
    auto edit = std::find_if(log.begin(), log.end(), [](const json& m) { return m.value("id", json()) == "edit-1"; });
    ASSERT_NE(edit, log.end());
    EXPECT_EQ((*edit)["result"], json::parse(R"({"applied":false,"failureReason":"Language queries are read-only."})"));
    // The reply alone does not prove the edit was left undone, so the file on disk is compared as
    // well.
    EXPECT_EQ(read_file(project() / "main.c"), "int x;\n");

    fs::remove(records() / "fake-lsp-query.log");
    fake_server("clangd", "query-configuration");
    ASSERT_TRUE(ask(make_query("definition", "main.c", 1, 1)));
    log = server_log();
    // The server's request used the number 7 as its id, and the reply has to repeat it unchanged.
    auto configuration = std::find_if(log.begin(), log.end(), [](const json& m) { return m.value("id", json()) == 7; });
    ASSERT_NE(configuration, log.end());
    // A C file's session answers sectioned items with null and the unsectioned one with {}.
    EXPECT_EQ((*configuration)["result"], json::parse(R"([{}, null, null, {}])"));
}

TEST_F(QueryTest, configuration_items_for_rust_analyzer)
{
    json settings = json::parse(R"({"cargo":{"buildScripts":{"enable":false}},"check":{"enable":false},"checkOnSave":false,
        "procMacro":{"enable":false}})");
    // The server's own name as section returns the whole settings object, and so do a missing and
    // an empty section below.
    EXPECT_EQ(lq::configuration_item(json { { "section", "rust-analyzer" } }, settings), settings);
    // What follows the server name is walked key by key: "cargo", then "buildScripts", giving the
    // inner object. A key that does not exist gives null, as does a section belonging to another
    // server.
    EXPECT_EQ(lq::configuration_item(json { { "section", "rust-analyzer.cargo.buildScripts" } }, settings), json({ { "enable", false } }));
    EXPECT_EQ(lq::configuration_item(json { { "section", "rust-analyzer.cargo.missing" } }, settings), nullptr);
    EXPECT_EQ(lq::configuration_item(json { { "section", "pyright" } }, settings), nullptr);
    EXPECT_EQ(lq::configuration_item(json { { "scopeUri", "file:///x" } }, settings), settings);
    EXPECT_EQ(lq::configuration_item(json { { "section", "" } }, settings), settings);
}

TEST_F(QueryTest, time_limits_kill_the_server)
{
    write_file(project() / "main.c", "int x;\n");
    fake_server("clangd", "query-hang");
    // The session limit is still at its default, so the request limit runs out first and gives its
    // own message.
    lq::query_limits().request = std::chrono::milliseconds(400);
    EXPECT_EQ(ask(make_query("definition", "main.c", 1, 1)).error(), "The language query timed out.");
    EXPECT_EQ(processes_in(records()), 0);
    // Raised to 5000 so that the 400 ms session limit now comes first. Leaving it at 400 would
    // make it unclear which limit had fired.
    lq::query_limits().request = std::chrono::milliseconds(5000);
    lq::query_limits().session = std::chrono::milliseconds(400);
    EXPECT_EQ(ask(make_query("definition", "main.c", 1, 1)).error(), "The language-server session timed out.");
    EXPECT_EQ(processes_in(records()), 0);
}

TEST_F(QueryTest, changes_during_initialize_are_refused)
{
    write_file(project() / "src/main.c", "int x;\n");
    fake_server("clangd", "query-wait");
    // Runs a query and makes the given change while the server is held inside initialize. Two
    // marker files do the timing: the server's "initializing" file says it has got there, and "go"
    // lets it continue.
    auto during = [&](std::function<void()> change) {
        // Markers from an earlier run would let the change happen too soon or the server run
        // straight on, so both go first.
        fs::remove(records() / "fake-lsp-go");
        fs::remove(records() / "fake-lsp-initializing");
        auto both = [&]() -> asio::awaitable<std::expected<json, std::string>> {
            auto meanwhile = [&]() -> asio::awaitable<void> {
                auto executor = co_await asio::this_coro::executor;
                asio::steady_timer timer(executor);
                // Waiting on a timer gives the thread back between checks, so the query can make
                // progress in the same task.
                while (!fs::exists(records() / "fake-lsp-initializing")) {
                    timer.expires_after(std::chrono::milliseconds(10));
                    co_await timer.async_wait(asio::use_awaitable);
                }
                // The change is complete before "go" is written, which guarantees that it falls
                // inside initialization.
                change();
                write_file(records() / "fake-lsp-go", "1");
            };
            // The query is a named local so that it lives until the joined wait below has
            // finished.
            auto query = make_query("definition", "src/main.c", 1, 1);
            auto running = lq::run_query(nullptr, project(), "full", query);
            // The && waits for both sides. The second yields nothing, so the outcome is the
            // query's alone.
            auto outcome = co_await (std::move(running) && meanwhile());
            co_return outcome;
        };
        return run_task(both());
    };
    // The guard ends with the lambda, so the lock is free before the server is told to go on and
    // the settings can be read again.
    auto disabled = during([&] {
        auto guard = run_task(state()->settings_lock.lock());
        state()->settings_under_lock().enabled["cpp"] = false;
    });
    EXPECT_EQ(disabled.error(), "The language tool settings changed during initialization. Retry using the current installation.");
    // A server whose settings changed during its start is not recorded as healthy.
    EXPECT_FALSE(lt::has_health_records(lt::HealthKey { root, "cpp" }));
    {
        // Erasing the entry returns the tool to its default, so the next case does not fail for
        // being disabled.
        auto guard = run_task(state()->settings_lock.lock());
        state()->settings_under_lock().enabled.erase("cpp");
    }
    // The outside file has the same name, so src/main.c still opens after the swap. The refusal
    // must therefore come from noticing the symlink and not from a missing file.
    write_file(temp.path() / "outside/main.c", "int y;\n");
    auto swapped = during([&] {
        fs::rename(project() / "src", project() / "moved");
        fs::create_directory_symlink(temp.path() / "outside", project() / "src");
    });
    EXPECT_EQ(swapped.error(), "Language queries cannot follow project symlinks or redirected files.");
    EXPECT_EQ(processes_in(records()), 0);
}

TEST_F(QueryTest, two_slots_in_the_whole_process)
{
    write_file(project() / "main.c", "int x;\n");
    fake_server("clangd", "query-hang");
    // The third query starts at 100 ms and gives up near 400 ms, well before the first two time
    // out at 2000 ms and free their slots.
    lq::query_limits().slot_wait = std::chrono::milliseconds(300);
    lq::query_limits().request = std::chrono::milliseconds(2000);
    auto three = [&]() -> asio::awaitable<std::vector<std::string>> {
        auto query = make_query("definition", "main.c", 1, 1);
        // The delay of 100 ms lets the other two queries take both slots first.
        auto late = [&]() -> asio::awaitable<std::expected<json, std::string>> {
            auto executor = co_await asio::this_coro::executor;
            asio::steady_timer timer(executor, std::chrono::milliseconds(100));
            co_await timer.async_wait(asio::use_awaitable);
            auto running = lq::run_query(nullptr, project(), "full", query);
            co_return co_await std::move(running);
        };
        auto first = lq::run_query(nullptr, project(), "full", query);
        auto second = lq::run_query(nullptr, project(), "full", query);
        // An awaitable does nothing until it is awaited, so the queries start here, together.
        // Results come in operand order, which makes answers[2] the late one.
        auto [a, b, c] = co_await (std::move(first) && std::move(second) && late());
        std::vector<std::string> answers;
        for (const auto* each : { &a, &b, &c })
            answers.push_back(*each ? std::string("ok") : each->error());
        co_return answers;
    };
    auto answers = run_task(three());
    EXPECT_EQ(answers[0], "The language query timed out.");
    EXPECT_EQ(answers[1], "The language query timed out.");
    EXPECT_EQ(answers[2], "Both language-query slots are busy. Try again shortly.");

    // A waiter that is abandoned gives no slot away: two later queries still get both.
    lq::query_limits().request = std::chrono::milliseconds(200);
    auto abandoned = [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        // These two hold both slots until the coroutine ends, so the third request has to wait.
        auto held = co_await lq::QuerySlot::acquire(std::chrono::seconds(1));
        auto second = co_await lq::QuerySlot::acquire(std::chrono::seconds(1));
        asio::steady_timer timer(executor, std::chrono::milliseconds(50));
        // The timer wins after 50 ms and the || cancels the waiting request, long before its own
        // five seconds are up.
        co_await (lq::QuerySlot::acquire(std::chrono::seconds(5)) || timer.async_wait(asio::use_awaitable));
    };
    run_task(abandoned());
    // The first slot is still held while the second is requested, so both must be free at once.
    // Had the cancelled waiter kept one, the second request would run out of its 100 ms.
    auto again = [&]() -> asio::awaitable<bool> {
        auto first = co_await lq::QuerySlot::acquire(std::chrono::milliseconds(100));
        auto second = co_await lq::QuerySlot::acquire(std::chrono::milliseconds(100));
        co_return first.has_value() && second.has_value();
    };
    EXPECT_TRUE(run_task(again()));
}
