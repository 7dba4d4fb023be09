/*
 * Checks how the agent's answer to its status command becomes a runtime status record, and when a
 * sign-in counts as verified. The parser and the key order are tested on plain values, while the
 * later tests run read_cursor_runtime_status against a fake agent steered by environment
 * variables, which must be set before a check starts. Checks and cursor_login work on the same
 * CursorState, whose auth part carries the verified flag and a generation number. Results are
 * turned into one line of text, so a single comparison covers success and failure alike.
 */
#include "runtimes/cursor/cursor_status.hpp"

#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cursor_fixture.hpp"

namespace tavrin_vazi_lib::cursor {
namespace {

namespace fs = std::filesystem;
using tavrin_test::CursorMachine;
using tavrin_test::run_task;
using Status = std::expected<CursorRuntimeStatus, std::string>;

// Compared word for word, both for refused texts given straight to the parser and for a check
// whose agent prints something other than JSON.
constexpr const char* unsupported = "Cursor Agent did not return a supported sign-in status. Update Cursor Agent, then refresh.";
constexpr const char* unverified
    = "Cursor credentials are saved, but the connection could not be verified. Try refreshing, or sign in again.";

// Gives "in confirmed a@b" for a full answer and "-" in place of a missing e-mail. The leading "!"
// keeps an error from ever matching a success.
std::string describe(const std::expected<CursorSignInStatus, std::string>& parsed)
{
    if (!parsed)
        return "!" + parsed.error();
    return std::string(parsed->logged_in ? "in" : "out") + (parsed->identity_confirmed ? " confirmed" : " unconfirmed") + " "
        + parsed->email.value_or("-");
}

TEST(ParseCursorSignIn, accepts_the_three_states_and_reads_the_account)
{
    // An account counts as confirmed as soon as one detail holds a value, and 0 and false are
    // values too. An unusable e-mail is dropped without undoing that, and the no-break space
    // counts as white space inside it. Both signed-out states are confirmed without any details,
    // and an e-mail sent along with "unauthenticated" is not passed on.
    const std::pair<const char*, const char*> cases[] = {
        { R"({"status":"authenticated","isAuthenticated":true,"userInfo":{"email":"  ada@example.com \n"}})",
            "in confirmed ada@example.com" },
        { R"({"status":"authenticated","isAuthenticated":true,"hasAccessToken":true,"hasRefreshToken":true,"userInfo":{"email":"a@b"}})",
            "in confirmed a@b" },
        { R"({"status":"authenticated","isAuthenticated":true})", "in unconfirmed -" },
        { R"({"status":"authenticated","isAuthenticated":true,"userInfo":"ada"})", "in unconfirmed -" },
        // Only a value says whose account it is: null and blank texts do not.
        { R"({"status":"authenticated","isAuthenticated":true,"userInfo":{"email":null,"userId":"  ","teamId":null}})",
            "in unconfirmed -" },
        { R"({"status":"authenticated","isAuthenticated":true,"userInfo":{"teamId":0}})", "in confirmed -" },
        { R"({"status":"authenticated","isAuthenticated":true,"userInfo":{"createdAt":false}})", "in confirmed -" },
        // An e-mail must hold an at sign and no white space inside.
        { R"({"status":"authenticated","isAuthenticated":true,"userInfo":{"email":"ada.example.com"}})", "in confirmed -" },
        { R"({"status":"authenticated","isAuthenticated":true,"userInfo":{"email":"ada @example.com"}})", "in confirmed -" },
        { "{\"status\":\"authenticated\",\"isAuthenticated\":true,\"userInfo\":{\"email\":\"ada\u00a0@x\"}}", "in confirmed -" },
        { R"({"status":"authenticated","isAuthenticated":true,"userInfo":{"email":7,"userId":"u"}})", "in confirmed -" },
        { R"({"status":"partially-authenticated","isAuthenticated":false,"hasAccessToken":true})", "out confirmed -" },
        { R"({"status":"unauthenticated","isAuthenticated":false,"userInfo":{"email":"ada@example.com"}})", "out confirmed -" },
        { " \n{\"status\":\"unauthenticated\",\"isAuthenticated\":false}\n\n", "out confirmed -" },
    };
    for (const auto& [output, expected] : cases)
        EXPECT_EQ(describe(parse_cursor_sign_in_status(output)), expected) << output;
}

TEST(ParseCursorSignIn, refuses_every_other_combination)
{
    // The status word and isAuthenticated must both be there and agree, and the token flags, where
    // given, must fit them. Types and case are strict: the text "true" is no boolean and
    // "Authenticated" is no known state. A second JSON value after the first and a byte that is
    // not UTF-8 are refused too, although white space around the answer is accepted.
    const char* cases[] = {
        "",
        "signed in",
        "[]",
        R"({"status":"partially-authenticated","isAuthenticated":true})",
        R"({"status":"partially-authenticated","isAuthenticated":false,"hasRefreshToken":true})",
        R"({"status":"authenticated","isAuthenticated":false})",
        R"({"status":"authenticated","isAuthenticated":true,"hasAccessToken":false})",
        R"({"status":"authenticated","isAuthenticated":true,"hasRefreshToken":"true"})",
        R"({"status":"unauthenticated","isAuthenticated":false,"hasAccessToken":true})",
        R"({"status":"Authenticated","isAuthenticated":true})",
        R"({"status":"authenticated","isAuthenticated":"true"})",
        R"({"isAuthenticated":false})",
        R"({"status":"unauthenticated"})",
        R"({"status":"unauthenticated","isAuthenticated":false} {})",
        "{\"status\":\"unauthenticated\",\"isAuthenticated\":false,\"x\":\"\xff\"}",
    };
    for (const char* output : cases)
        EXPECT_EQ(describe(parse_cursor_sign_in_status(output)), std::string("!") + unsupported) << output;
}

TEST(CursorRuntimeStatus, answers_its_keys_in_the_page_order)
{
    CursorRuntimeStatus status;
    status.available = true;
    status.path = "/bin/agent";
    status.logged_in = true;
    status.auth_verified = true;
    status.email = "ada@example.com";
    // Compares the dumped text because the order of the keys is part of what is promised. The
    // default nlohmann object sorts its keys by name, which would put "authVerified" first. Fields
    // left unset, such as version, appear as null and are not left out.
    EXPECT_EQ(to_json(status).dump(),
        R"({"available":true,"path":"/bin/agent","version":null,"loggedIn":true,"authVerified":true,)"
        R"("email":"ada@example.com","subscriptionType":null,"warning":null})");
}

/// A machine with the fake agent on PATH and a Cursor state with the application's status
/// deadline (a test of a hanging agent shortens it).
struct StatusMachine : CursorMachine {
    // Each machine has its own state, so the verified flag and the sign-in generation start anew
    // with it.
    CursorState cursor;
    // Installed while the machine is being built. The base class is complete by then, so path_bin
    // can already be used.
    fs::path agent = install_agent(path_bin / "agent");

    Status check() { return run_task(read_cursor_runtime_status(cursor)); }
};

// The same idea for a whole check: the record as JSON, or the error after a "!".
std::string describe(const Status& status)
{
    if (!status)
        return "!" + status.error();
    return to_json(*status).dump();
}

TEST(ReadCursorStatus, runs_the_agent_status_command_and_reads_what_it_says)
{
    // The expected text is a function because it contains the agent's path, which is known only
    // once the case's machine exists.
    struct Case {
        const char* name;
        std::string scenario;
        std::function<std::string(const StatusMachine&)> expected;
    };
    // Supplies the part that every found agent shares. The version is null throughout, as the
    // status command is the only one run.
    auto record = [](const StatusMachine& m, const char* rest) {
        return R"({"available":true,"path":")" + m.agent.string() + R"(","version":null,)" + rest;
    };
    const std::string big(cursor_status_output_limit, 'x');
    // The size limit is inclusive: 65536 bytes are still read, here as a signed-out answer, while
    // one byte more is refused. A sign-in without account details is reported as logged in but
    // unverified, with a warning, and is not an error.
    const Case cases[] = {
        { "signed in", "output:{\"status\":\"authenticated\",\"isAuthenticated\":true,\"userInfo\":{\"email\":\" ada@example.com \"}}",
            [&](auto& m) { return record(m, R"("loggedIn":true,"authVerified":true,"email":"ada@example.com","subscriptionType":null,"warning":null})"); } },
        { "signed in, no account details", "output:{\"status\":\"authenticated\",\"isAuthenticated\":true}",
            [&](auto& m) { return record(m, (std::string(R"("loggedIn":true,"authVerified":false,"email":null,"subscriptionType":null,"warning":")") + unverified + "\"}").c_str()); } },
        { "signed out", "output:{\"status\":\"unauthenticated\",\"isAuthenticated\":false}",
            [&](auto& m) { return record(m, R"("loggedIn":false,"authVerified":true,"email":null,"subscriptionType":null,"warning":null})"); } },
        { "exactly the limit", "bytes:65536",
            [&](auto& m) { return record(m, R"("loggedIn":false,"authVerified":true,"email":null,"subscriptionType":null,"warning":null})"); } },
        { "one byte over the limit", "bytes:65537", [](auto&) { return std::string("!Cursor account status was unexpectedly large."); } },
        { "not JSON", "output:Logged in as ada", [](auto&) { return std::string("!") + unsupported; } },
        { "failing exit", "exit:3", [](auto&) {
             // The agent's exit code, 3 in this case, is carried into the sentence shown to the
             // user.
             return std::string("!Cursor account status could not be checked (exit status: 3). Try refreshing, or update "
                                "Cursor Agent if the problem continues.");
         } },
        { "hang", "hang", [](auto&) { return std::string("!Cursor account status took too long to check. Try refreshing."); } },
    };
    for (const auto& c : cases) {
        // A new machine for each case, so the list of agent runs below starts empty and no flag is
        // carried over.
        StatusMachine machine;
        // Only the hanging agent is to reach the limit: the others answer at once, however
        // busy the machine is, and get the application's own time for it.
        if (c.scenario == "hang")
            machine.cursor.timeouts.status = std::chrono::milliseconds(1500);
        machine.environment.set("FAKE_CURSOR_STATUS", c.scenario);
        EXPECT_EQ(describe(machine.check()), c.expected(machine)) << c.name;
        // Exactly one run with these arguments, in the failing cases too: a check does not try
        // again by itself.
        EXPECT_EQ(machine.agent_runs(), std::vector<std::string> { "status --format json" }) << c.name;
    }
}

TEST(ReadCursorStatus, without_an_agent_answers_a_record_with_the_reason)
{
    // The plain machine, without the agent that StatusMachine installs. A missing agent is a
    // normal result, a record with available false and the reason as its warning, and not an
    // error.
    CursorMachine machine;
    CursorState cursor;
    auto status = run_task(read_cursor_runtime_status(cursor));
    EXPECT_EQ(describe(status),
        std::string(R"({"available":false,"path":null,"version":null,"loggedIn":false,"authVerified":false,"email":null,)"
                    R"("subscriptionType":null,"warning":")")
            + cursor_not_found_sentence + "\"}");
    EXPECT_FALSE(cursor.auth.verified.load());
}

TEST(ReadCursorStatus, an_agent_that_cannot_start_gives_the_system_reason)
{
    StatusMachine machine;
    // The file stays where the agent was, so the search still finds it and the failure comes only
    // when it is started.
    tavrin_test::write_file(machine.agent, "not a program");
    auto status = machine.check();
    ASSERT_FALSE(status);
    // Only the beginning is fixed, as the rest is worded by the system. The size check after it
    // makes sure that some reason does follow.
    EXPECT_TRUE(status.error().starts_with("Could not check Cursor account status: ")) << status.error();
    EXPECT_GT(status.error().size(), std::string("Could not check Cursor account status: ").size());
}

TEST(ReadCursorStatus, a_signed_in_check_sets_the_verified_flag_and_a_signed_out_one_clears_it)
{
    StatusMachine machine;
    // No terminal is installed on this machine, so the sign-in cannot be opened. The generation
    // still reads 1 further down, so even a failed attempt is counted, and a later check can
    // verify the account all the same.
    ASSERT_TRUE(run_task(cursor_login(machine.cursor)).error().starts_with("Could not open Terminal."));
    std::filesystem::create_directories(machine.agent_home);
    // The fake agent answers by whether this file exists as long as FAKE_CURSOR_STATUS is not set.
    tavrin_test::write_file(machine.agent_home / "signed-in", "");
    ASSERT_TRUE(machine.check()->logged_in);
    EXPECT_TRUE(machine.cursor.auth.verified.load());
    EXPECT_EQ(cursor_auth_generation(machine.cursor.auth), 1u);

    fs::remove(machine.agent_home / "signed-in");
    ASSERT_FALSE(machine.check()->logged_in);
    EXPECT_FALSE(machine.cursor.auth.verified.load());

    // A failed check is no sign-in either.
    tavrin_test::write_file(machine.agent_home / "signed-in", "");
    // Sets the flag again first. It was cleared just above, and without this step the failing
    // check would have nothing to clear.
    ASSERT_TRUE(machine.check());
    machine.environment.set("FAKE_CURSOR_STATUS", "exit:1");
    ASSERT_FALSE(machine.check());
    EXPECT_FALSE(machine.cursor.auth.verified.load());
}

TEST(ReadCursorStatus, the_real_agents_stand_in_reads_as_signed_in)
{
    CursorMachine machine;
    // The script is named through the environment variable and not found on PATH. The record must
    // then show exactly this path.
    auto script = fs::path(TAVRIN_PEERS_BIN).parent_path().parent_path() / "cursor_agent";
    machine.environment.set("TAVRIN_VAZI_CURSOR_PATH", script.string());
    CursorState cursor;
    auto status = run_task(read_cursor_runtime_status(cursor));
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(describe(status),
        R"({"available":true,"path":")" + script.string() + R"(","version":null,"loggedIn":true,"authVerified":true,)"
            R"("email":"peer@example.com","subscriptionType":null,"warning":null})");
    EXPECT_TRUE(cursor.auth.verified.load());
}

// Starts a check without waiting for it, which lets a test overlap several. The state must stay
// alive until the future is ready, because the check goes on using it in the meantime.
std::future<Status> start_check(CursorState& cursor)
{
    return boost::asio::co_spawn(AsyncRuntime::shared().executor(), read_cursor_runtime_status(cursor), boost::asio::use_future);
}

TEST(ReadCursorStatus, checks_that_meet_run_the_status_command_once)
{
    StatusMachine machine;
    // Keeps the first run busy for 400 ms, long enough for the second check to arrive and share
    // its result.
    machine.environment.set("FAKE_CURSOR_STATUS_DELAY_MS", "400");
    auto first = start_check(machine.cursor);
    auto second = start_check(machine.cursor);
    // Both results are collected before the runs are counted, so a late second run could not be
    // missed.
    auto one = first.get();
    auto two = second.get();
    ASSERT_TRUE(one);
    EXPECT_EQ(describe(one), describe(two));
    EXPECT_EQ(machine.agent_runs().size(), 1u);

    // A check that did not wait for another runs afresh.
    ASSERT_TRUE(machine.check());
    EXPECT_EQ(machine.agent_runs().size(), 2u);
}

TEST(ReadCursorStatus, a_sign_in_during_a_check_is_not_trusted)
{
    StatusMachine machine;
    // With a terminal present the sign-in below can succeed, unlike in the test of the verified
    // flag.
    machine.install_terminal("x-terminal-emulator");
    // The order in time matters: the first check starts at 0 ms, the second at about 150 and the
    // sign-in at about 300, all before the first agent answers at 600. A shorter delay could let
    // that check end before the sign-in.
    machine.environment.set("FAKE_CURSOR_STATUS_DELAY_MS", "600");
    tavrin_test::write_file(machine.agent_home / "signed-in", "");
    auto running = start_check(machine.cursor);
    // Waits behind the running check; it must not take that check's result either.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    auto waiting = start_check(machine.cursor);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_TRUE(run_task(cursor_login(machine.cursor)));
    // The agent did say "signed in", but its run began before the sign-in, so the answer may
    // describe the earlier account and is refused.
    EXPECT_EQ(describe(running.get()), "!A Cursor sign-in started during this check. Try refreshing.");
    // Read while the waiting check is still in its own run of 600 ms, which will set the flag when
    // it ends.
    EXPECT_FALSE(machine.cursor.auth.verified.load());
    // This check ran the agent itself after the sign-in instead of taking over the refused result,
    // so its answer counts and the flag is set.
    auto after = waiting.get();
    ASSERT_TRUE(after) << after.error();
    EXPECT_TRUE(after->logged_in);
    EXPECT_TRUE(machine.cursor.auth.verified.load());
}

}
}
