#include "runtimes/claude/claude_initialize.hpp"

#include <gtest/gtest.h>

#include "fake_claude_fixture.hpp"
#include "runtimes/claude/claude_output_reader.hpp"
#include "support/async_support.hpp"

namespace tavrin_vazi_lib {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using json = nlohmann::json;
using tavrin_test::run_task;
using Case = ClaudeStartRefusal::Case;
using Kind = ClaudeInitializeVerdict::Kind;

const std::string request_id = "5b0c8f0e-8d7b-4f0a-9c3e-2a1d6e4f7b90";

json answer_with(json account)
{
    json payload = { { "claude_code_version", "2.1.328" } };
    if (!account.is_null())
        payload["account"] = std::move(account);
    return { { "type", "control_response" },
        { "response", { { "subtype", "success" }, { "request_id", "$request_id" }, { "response", payload } } } };
}

struct VerdictCase {
    const char* name;
    bool api_key_billing;
    json account; // null: no account member
    std::optional<Case> refusal; // none: accepted
};

TEST(ClaudeAccountVerdict, judges_the_reported_account_against_the_billing)
{
    const std::vector<VerdictCase> cases = {
        { "subscription type", false, { { "subscriptionType", "pro" } }, std::nullopt },
        { "subscription token", false, { { "tokenSource", "claude.ai" } }, std::nullopt },
        { "subscription signed out", false, { { "tokenSource", "none" } }, Case::CredentialMissing },
        { "key under subscription", false, { { "apiKeySource", "ANTHROPIC_API_KEY" } }, Case::CredentialMismatch },
        { "foreign token under subscription", false, { { "tokenSource", "CLAUDE_CODE_OAUTH_TOKEN" } }, Case::CredentialMismatch },
        { "empty account", false, json::object(), Case::CredentialUnreported },
        { "no account", false, nullptr, Case::CredentialUnreported },
        { "blank subscription type", false, { { "subscriptionType", "  " } }, Case::CredentialUnreported },
        { "numeric subscription type", false, { { "subscriptionType", 5 } }, Case::CredentialUnreported },
        { "key wins over subscription", true, { { "apiKeySource", "ANTHROPIC_API_KEY" }, { "subscriptionType", "max" } }, std::nullopt },
        { "real key answer", true, { { "tokenSource", "none" }, { "apiKeySource", "ANTHROPIC_API_KEY" }, { "apiProvider", "firstParty" } }, std::nullopt },
        { "no key, subscription token", true, { { "apiKeySource", "none" }, { "tokenSource", "claude.ai" } }, Case::CredentialMismatch },
        { "no key at all", true, { { "apiKeySource", "none" } }, Case::CredentialMissing },
        { "other key source", true, { { "apiKeySource", "/login managed key" } }, Case::CredentialMismatch },
        { "key source absent, subscription", true, { { "subscriptionType", "max" } }, Case::CredentialMismatch },
        { "key source absent, token none", true, { { "tokenSource", "none" } }, Case::CredentialMissing },
        { "key source absent, nothing", true, json::object(), Case::CredentialUnreported },
        { "foreign provider", true, { { "apiProvider", "bedrock" }, { "apiKeySource", "ANTHROPIC_API_KEY" } }, Case::ForeignProvider },
        { "foreign provider, subscription", false, { { "apiProvider", "vertex" }, { "subscriptionType", "max" } }, Case::ForeignProvider },
        { "provider not a text", false, { { "apiProvider", 1 }, { "subscriptionType", "max" } }, Case::CredentialUnreported },
    };
    for (const auto& test : cases) {
        json payload = json::object();
        if (!test.account.is_null())
            payload["account"] = test.account;
        auto verdict = claude_account_verdict(test.api_key_billing, &payload);
        if (!test.refusal) {
            EXPECT_EQ(verdict.kind, Kind::Accepted) << test.name;
            continue;
        }
        EXPECT_EQ(verdict.kind, Kind::Refused) << test.name;
        EXPECT_EQ(verdict.refusal.kind, *test.refusal) << test.name;
    }
    EXPECT_EQ(claude_account_verdict(true, nullptr).refusal.kind, Case::CredentialUnreported);
}

TEST(ClaudeInitializeAnswer, only_the_answer_to_this_request_counts)
{
    json answer = answer_with({ { "subscriptionType", "max" } });
    answer["response"]["request_id"] = request_id;
    EXPECT_EQ(claude_initialize_answer(answer, request_id, false).kind, Kind::Accepted);

    json other = answer;
    other["response"]["request_id"] = "another";
    EXPECT_EQ(claude_initialize_answer(other, request_id, false).kind, Kind::NotTheAnswer);
    json untyped = answer;
    untyped.erase("type");
    EXPECT_EQ(claude_initialize_answer(untyped, request_id, false).kind, Kind::NotTheAnswer);
    EXPECT_EQ(claude_initialize_answer(json::array(), request_id, false).kind, Kind::NotTheAnswer);

    json rejected = answer;
    rejected["response"]["subtype"] = "error";
    auto verdict = claude_initialize_answer(rejected, request_id, false);
    EXPECT_EQ(verdict.kind, Kind::Refused);
    EXPECT_EQ(verdict.refusal.kind, Case::InitializeRejected);

    EXPECT_EQ(claude_initialize_request(request_id).dump(),
        R"({"request":{"subtype":"initialize"},"request_id":")" + request_id + R"(","type":"control_request"})");
}

struct ExchangeRun {
    ClaudeExchangeOutcome outcome;
    std::vector<std::string> rest;
    std::vector<json> input;
    bool prompt_delivered = false;
};

const json user_message = { { "type", "user" }, { "uuid", "c356" }, { "message", { { "role", "user" }, { "content", "hello" } } } };

ExchangeRun exchange(std::vector<json> scenario, bool api_key_billing = false, std::chrono::milliseconds deadline = 10s,
    std::optional<std::string> sign_in_changed = std::nullopt, json message = user_message)
{
    tavrin_test::TempDir folder;
    return run_task([&]() -> asio::awaitable<ExchangeRun> {
        auto fake = co_await tavrin_test::start_fake_claude(folder.path(), scenario);
        ClaudeExchangeInput input;
        input.request_id = request_id;
        input.api_key_billing = api_key_billing;
        input.user_message = message;
        input.deadline = deadline;
        input.admits = [sign_in_changed]() -> asio::awaitable<std::optional<std::string>> { co_return sign_in_changed; };
        ExchangeRun run;
        run.outcome = co_await run_claude_initialize_exchange(fake.turn, *fake.reader, std::move(input));
        run.prompt_delivered = fake.turn->prompt_delivered.load();
        if (!run.outcome.failure)
            run.rest = co_await tavrin_test::remaining_lines(*fake.reader);
        auto stopped = co_await fake.turn->cut_off();
        EXPECT_TRUE(stopped) << (stopped ? "" : stopped.error());
        for (auto& line : fake.logged("stdin"))
            run.input.push_back(json::parse(line.get<std::string>(), nullptr, false));
        co_return run;
    }());
}

std::vector<std::string> pre_read_lines(const ClaudeExchangeOutcome& outcome)
{
    std::vector<std::string> lines;
    for (const auto& item : outcome.pre_read)
        if (item.kind == RuntimeLine::Kind::Line)
            lines.push_back(item.text);
    return lines;
}

TEST(ClaudeInitializeExchange, keeps_every_line_in_order_and_writes_the_prompt_after_the_answer)
{
    json title = { { "type", "system" }, { "subtype", "session_title_changed" }, { "title", "Tavrin Zedi" } };
    json stray = { { "type", "control_response" }, { "response", { { "subtype", "success" }, { "request_id", "someone-else" } } } };
    json answer = answer_with({ { "tokenSource", "none" }, { "apiKeySource", "ANTHROPIC_API_KEY" }, { "apiProvider", "firstParty" } });
    json init = { { "type", "system" }, { "subtype", "init" }, { "claude_code_version", "2.1.328" } };
    auto run = exchange({ { { "raw", "not json" } }, { { "print", title } }, { { "await", "initialize" } }, { { "print", stray } },
                            { { "print", answer } }, { { "await", "user" } }, { { "print", init } }, { { "exit", 0 } } },
        true);
    ASSERT_FALSE(run.outcome.failure) << run.outcome.sentence;
    EXPECT_TRUE(run.prompt_delivered);

    // What the exchange read plus what the reader still holds is the whole output, in order.
    auto lines = pre_read_lines(run.outcome);
    lines.insert(lines.end(), run.rest.begin(), run.rest.end());
    json expected_answer = answer;
    expected_answer["response"]["request_id"] = request_id;
    std::vector<std::string> expected { "not json", title.dump(), stray.dump(), expected_answer.dump(), init.dump() };
    EXPECT_EQ(lines, expected);

    ASSERT_EQ(run.input.size(), 2u);
    EXPECT_EQ(run.input[0], claude_initialize_request(request_id));
    EXPECT_EQ(run.input[1], user_message);
}

struct RefusalCase {
    const char* name;
    std::vector<json> scenario;
    Case refusal;
};

TEST(ClaudeInitializeExchange, refusals_write_nothing_after_the_request)
{
    json rejected = answer_with(nullptr);
    rejected["response"]["subtype"] = "error";
    const std::vector<RefusalCase> cases = {
        { "unknown option", { { { "stderr", "error: unknown option '--bogus-option'" } }, { { "exit", 1 } } }, Case::StoppedEarly },
        { "crash before the answer", { { { "await", "initialize" } }, { { "signal", 9 } } }, Case::StoppedEarly },
        { "rejected", { { { "await", "initialize" } }, { { "print", rejected } } }, Case::InitializeRejected },
        { "key instead of subscription",
            { { { "await", "initialize" } }, { { "print", answer_with({ { "apiKeySource", "ANTHROPIC_API_KEY" } }) } } },
            Case::CredentialMismatch },
        { "no account", { { { "await", "initialize" } }, { { "print", answer_with(nullptr) } } }, Case::CredentialUnreported },
        { "garbage then the end", { { { "await", "initialize" } }, { { "raw", "{\"type\":" } }, { { "exit", 0 } } }, Case::StoppedEarly },
        { "invalid UTF-8", { { { "await", "initialize" } }, { { "raw_hex", "c328a00a" } }, { { "sleep_ms", 5000 } } }, Case::StoppedEarly },
    };
    for (const auto& test : cases) {
        auto run = exchange(test.scenario);
        ASSERT_EQ(run.outcome.failure, ClaudeExchangeFailure::Refusal) << test.name;
        EXPECT_EQ(run.outcome.refusal->kind, test.refusal) << test.name;
        EXPECT_FALSE(run.prompt_delivered) << test.name;
        EXPECT_LE(run.input.size(), 1u) << test.name; // the initialize request at most
    }
}

TEST(ClaudeInitializeExchange, silence_times_out_and_a_late_answer_is_ignored)
{
    auto run = exchange({ { { "await", "initialize" } }, { { "sleep_ms", 1500 } }, { { "print", answer_with({ { "subscriptionType", "max" } }) } } },
        false, 300ms);
    ASSERT_EQ(run.outcome.failure, ClaudeExchangeFailure::Refusal);
    EXPECT_EQ(run.outcome.refusal->kind, Case::TimedOut);
    // On a loaded machine the fake may not have read the request before it was cut off; the
    // message itself is never sent.
    ASSERT_LE(run.input.size(), 1u);
    if (!run.input.empty()) {
        EXPECT_EQ(run.input[0], claude_initialize_request(request_id));
    }
}

TEST(ClaudeInitializeExchange, a_changed_sign_in_stops_before_the_prompt)
{
    auto run = exchange({ { { "await", "initialize" } }, { { "print", answer_with({ { "subscriptionType", "max" } }) } } }, false, 10s,
        "Claude Zedi's sign-in changed before this message was sent. Check the connection, then send it again.");
    ASSERT_EQ(run.outcome.failure, ClaudeExchangeFailure::NotDispatched);
    EXPECT_EQ(run.outcome.sentence,
        "Claude Zedi's sign-in changed before this message was sent. Check the connection, then send it again.");
    EXPECT_EQ(run.input.size(), 1u);
    EXPECT_FALSE(run.prompt_delivered);
}

TEST(ClaudeInitializeExchange, a_prompt_that_is_not_taken_in_time_may_have_been_delivered)
{
    // The fake stops reading after the answer; 4 MiB cannot fit the pipe.
    json large = user_message;
    large["message"]["content"] = std::string(4u << 20, 'p');
    auto run = exchange({ { { "await", "initialize" } }, { { "print", answer_with({ { "subscriptionType", "max" } }) } }, { { "sleep_ms", 5000 } } },
        false, 700ms, std::nullopt, large);
    ASSERT_EQ(run.outcome.failure, ClaudeExchangeFailure::PossiblyDelivered);
    EXPECT_EQ(run.outcome.sentence, "Claude Zedi did not accept its input in time.");
    EXPECT_FALSE(run.prompt_delivered);
}

TEST(ClaudeInitializeExchange, the_output_reader_relays_what_the_exchange_read_first_and_in_order)
{
    json title = { { "type", "system" }, { "subtype", "session_title_changed" } };
    json early = { { "type", "stream_event" }, { "event", { { "type", "message_start" } } } };
    json answer = answer_with({ { "subscriptionType", "max" } });
    json late = { { "type", "stream_event" }, { "event", { { "type", "content_block_delta" } } } };
    std::vector<json> scenario = { { { "print", title } }, { { "print", early } }, { { "await", "initialize" } }, { { "print", answer } },
        { { "await", "user" } }, { { "print", late } }, { { "exit", 0 } } };
    tavrin_test::TempDir folder;
    auto relayed = run_task([&]() -> asio::awaitable<std::vector<json>> {
        auto fake = co_await tavrin_test::start_fake_claude(folder.path(), scenario);
        ClaudeExchangeInput exchange;
        exchange.request_id = request_id;
        exchange.user_message = user_message;
        auto outcome = co_await run_claude_initialize_exchange(fake.turn, *fake.reader, std::move(exchange));
        EXPECT_FALSE(outcome.failure) << outcome.sentence;
        std::mutex sent_mutex;
        std::vector<json> messages;
        ClaudeOutputReaderInput input;
        input.reader = std::move(fake.reader);
        input.pre_read = std::move(outcome.pre_read);
        input.sink = [&](std::string_view event, json payload) {
            std::lock_guard lock(sent_mutex);
            if (event == "claude-event")
                messages.push_back(payload["message"]);
            else
                for (auto& record : payload)
                    messages.push_back(record["message"]);
        };
        input.thread_id = "thread";
        input.turn_id = fake.turn->turn_id;
        input.turn = fake.turn;
        input.stderr_tail = make_claude_stderr_tail();
        auto end = co_await read_claude_output_lines(input);
        EXPECT_EQ(end.cause, ClaudeReadingEnd::Cause::OutputEnded);
        auto stopped = co_await fake.turn->cut_off();
        EXPECT_TRUE(stopped);
        co_return messages;
    }());
    json relayed_answer = answer;
    relayed_answer["response"]["request_id"] = request_id;
    EXPECT_EQ(relayed, (std::vector<json> { title, early, relayed_answer, late }));
}

TEST(ClaudeInitializeExchange, a_failed_exchange_is_worded_by_its_class_and_the_cut_off)
{
    ClaudeExchangeOutcome stopped;
    stopped.failure = ClaudeExchangeFailure::Refusal;
    stopped.refusal = ClaudeStartRefusal { Case::StoppedEarly, false };
    auto confirmed = claude_exchange_failure_text(stopped, "error: unknown option '--bogus-option'", {});
    EXPECT_EQ(confirmed.error,
        "Claude Zedi stopped because it does not recognize an option Tavrin Zedi needs, which usually means it is out of date. "
        "Update it in Settings › Updates › Claude Zedi. Your message was not sent.");
    EXPECT_TRUE(confirmed.confirmed_not_dispatched);
    EXPECT_EQ(claude_start_failure_text(confirmed.error, ClaudeStartOutcome { true, false, confirmed.confirmed_not_dispatched }),
        "TAVRIN_NOT_DISPATCHED: " + confirmed.error);

    std::expected<void, std::string> unconfirmed = std::unexpected("Claude process did not exit within the cutoff deadline.");
    auto uncertain = claude_exchange_failure_text(stopped, "", unconfirmed);
    EXPECT_EQ(uncertain.error,
        "Claude Zedi stopped before confirming the billing selected in Settings › Models & accounts. Try again; if it keeps "
        "happening, check Claude in Models & accounts. Your message was not sent. Claude startup cleanup could not confirm cutoff: "
        "Claude process did not exit within the cutoff deadline.");
    EXPECT_FALSE(uncertain.confirmed_not_dispatched);

    ClaudeExchangeOutcome late;
    late.failure = ClaudeExchangeFailure::PossiblyDelivered;
    late.sentence = "Claude Zedi did not accept its input in time.";
    auto possibly = claude_exchange_failure_text(late, "", {});
    EXPECT_EQ(possibly.error, "Claude Zedi did not accept its input in time.");
    EXPECT_FALSE(possibly.confirmed_not_dispatched);
}

// The real program as a peer: its answer names the account and `claude_code_version`.
TEST(ClaudeInitializeExchange, the_real_claude_confirms_api_key_billing)
{
    auto claude = std::filesystem::path(__FILE__).parent_path() / "../../peers/node_modules/.bin/claude";
    if (!std::filesystem::exists(claude))
        FAIL() << "the test peers are not installed (scripts/setup.sh)";
    tavrin_test::TempDir folder;
    auto run = run_task([&]() -> asio::awaitable<std::pair<ClaudeExchangeOutcome, bool>> {
        process::Command command(claude, { "-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose" });
        command.working_directory = folder.path();
        command.env("HOME", folder.path().string());
        command.env("ANTHROPIC_API_KEY", "sk-ant-api03-test-key");
        // Nothing may leave the machine: every connection goes to a closed port.
        command.env("HTTPS_PROXY", "http://127.0.0.1:9");
        command.env("NO_PROXY", "127.0.0.1,localhost");
        for (const char* name : { "ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN", "CLAUDE_CODE_USE_BEDROCK",
                 "CLAUDE_CODE_USE_VERTEX" })
            command.env_remove(name);
        auto started = tavrin_test::start_claude_turn_process(std::move(command), folder.path() / "unused.jsonl");
        auto fake = co_await std::move(started);
        ClaudeExchangeInput input;
        input.request_id = request_id;
        input.api_key_billing = true;
        input.user_message = json { { "type", "user" }, { "session_id", "thread" },
            { "message", { { "role", "user" }, { "content", json::array({ { { "type", "text" }, { "text", "hello" } } }) } } },
            { "parent_tool_use_id", nullptr } };
        input.deadline = 60s;
        auto outcome = co_await run_claude_initialize_exchange(fake.turn, *fake.reader, std::move(input));
        bool delivered = fake.turn->prompt_delivered.load();
        auto stopped = co_await fake.turn->cut_off();
        EXPECT_TRUE(stopped);
        co_return std::pair { std::move(outcome), delivered };
    }());
    ASSERT_FALSE(run.first.failure) << (run.first.refusal ? run.first.refusal->message("") : run.first.sentence);
    EXPECT_TRUE(run.second);
    bool versioned = false;
    for (const auto& item : run.first.pre_read) {
        auto line = json::parse(item.text, nullptr, false);
        if (line.is_object() && line.value("type", json()) == "control_response")
            versioned = line["response"]["response"].value("claude_code_version", json()).is_string();
    }
    EXPECT_TRUE(versioned);
}

}
}
