// The usage report of a helper request: what the provider's final events make of it, the line
// splitter that feeds it, and when the report is sent.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run_discovery/helper_usage.hpp"

using namespace tavrin_vazi_lib::run_discovery;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// Hands parsed events straight to a fresh observer, bypassing the line splitter. The model name is
// one no provider would send, so seeing it in a report means the observer fell back to what was
// requested.
ordered_json observed(const std::string& provider, const std::vector<json>& events, bool fast = false)
{
    HelperUsageObserver observer(provider, "requested-model", fast, "thread-title");
    for (const auto& event : events)
        observer.observe(event);
    return observer.payload(false);
}

}

TEST(HelperUsage, final_events_of_each_provider)
{
    // A null expect_usage means that the report must carry no usage object at all, which is
    // different from an object whose counts are null.
    struct Case {
        const char* name;
        std::string provider;
        std::vector<json> events;
        json expect_usage;
        const char* availability;
        const char* model;
        const char* model_source;
    };
    // Claude reports cached tokens apart from its input, so the expected input is 10 + 100 + 5 =
    // 115 and the total is 115 + 7 = 122.
    const json claude_usage { { "input_tokens", 10 }, { "cache_read_input_tokens", 100 }, { "cache_creation_input_tokens", 5 }, { "output_tokens", 7 } };
    // Codex input already contains its cached part, and output its reasoning part, so 50 and 8
    // give a total of 58. A later turn is added, 10 + 5 and 1 + 2, whereas a second Claude result
    // is ignored. Input of 5 with 20 cached contradicts itself and is dropped. A single count of
    // 2^53 is only left out, but two of 2^52 that add up to 2^53 discard the whole usage. One name
    // in modelUsage sets the model; two leave it unattributed, even beside a model field.
    std::vector<Case> cases {
        { "claude counts its cache in the input", "claude",
            { json { { "type", "result" }, { "usage", claude_usage }, { "modelUsage", { { "claude-sonnet-5-5", json::object() } } } } },
            json { { "inputTokens", 115 }, { "cachedInputTokens", 100 }, { "cacheWriteInputTokens", 5 }, { "cacheWrite1hInputTokens", nullptr },
                { "outputTokens", 7 }, { "reasoningOutputTokens", nullptr }, { "totalTokens", 122 } },
            "reported", "claude-sonnet-5-5", "reported" },
        { "claude naming two models is unattributed", "claude",
            { json { { "type", "result" }, { "model", "claude-sonnet-5-5" }, { "usage", claude_usage },
                { "modelUsage", { { "a", json::object() }, { "b", json::object() } } } } },
            json { { "inputTokens", 115 }, { "cachedInputTokens", 100 }, { "cacheWriteInputTokens", 5 }, { "cacheWrite1hInputTokens", nullptr },
                { "outputTokens", 7 }, { "reasoningOutputTokens", nullptr }, { "totalTokens", 122 } },
            "reported", "unattributed", "unknown" },
        { "a second result changes nothing", "claude",
            { json { { "type", "result" }, { "usage", claude_usage } }, json { { "type", "result" }, { "usage", claude_usage } } },
            json { { "inputTokens", 115 }, { "cachedInputTokens", 100 }, { "cacheWriteInputTokens", 5 }, { "cacheWrite1hInputTokens", nullptr },
                { "outputTokens", 7 }, { "reasoningOutputTokens", nullptr }, { "totalTokens", 122 } },
            "reported", "requested-model", "requested" },
        { "codex without a cache-write count is partial", "openai",
            { json { { "type", "turn.started" } },
                json { { "type", "turn.completed" },
                    { "usage", { { "input_tokens", 50 }, { "cached_input_tokens", 20 }, { "output_tokens", 8 }, { "reasoning_output_tokens", 3 } } } } },
            json { { "inputTokens", 50 }, { "cachedInputTokens", 20 }, { "cacheWriteInputTokens", nullptr }, { "cacheWrite1hInputTokens", nullptr },
                { "outputTokens", 8 }, { "reasoningOutputTokens", 3 }, { "totalTokens", 58 } },
            "partial", "requested-model", "requested" },
        { "codex adds a second turn", "openai",
            { json { { "type", "turn.completed" }, { "usage", { { "input_tokens", 10 }, { "cached_input_tokens", 0 }, { "cache_write_input_tokens", 0 }, { "output_tokens", 1 } } } },
                json { { "type", "turn.started" } },
                json { { "type", "turn.completed" }, { "usage", { { "input_tokens", 5 }, { "cached_input_tokens", 0 }, { "cache_write_input_tokens", 0 }, { "output_tokens", 2 } } } } },
            json { { "inputTokens", 15 }, { "cachedInputTokens", 0 }, { "cacheWriteInputTokens", 0 }, { "cacheWrite1hInputTokens", nullptr },
                { "outputTokens", 3 }, { "reasoningOutputTokens", nullptr }, { "totalTokens", 18 } },
            "reported", "requested-model", "requested" },
        { "input below its cache parts is refused", "openai",
            { json { { "type", "turn.completed" }, { "usage", { { "input_tokens", 5 }, { "cached_input_tokens", 20 }, { "output_tokens", 1 } } } } },
            nullptr, "unavailable", "requested-model", "requested" },
        { "a count of 2^53 is passed over", "lmstudio",
            { json { { "usage", { { "prompt_tokens", 9007199254740992ull }, { "completion_tokens", 4 } } } } },
            json { { "inputTokens", nullptr }, { "cachedInputTokens", nullptr }, { "cacheWriteInputTokens", nullptr }, { "cacheWrite1hInputTokens", nullptr },
                { "outputTokens", 4 }, { "reasoningOutputTokens", nullptr }, { "totalTokens", 4 } },
            "partial", "requested-model", "requested" },
        { "sums reaching 2^53 make the usage unavailable", "openai",
            { json { { "type", "turn.completed" }, { "usage", { { "input_tokens", 4503599627370496ull }, { "output_tokens", 1 } } } },
                json { { "type", "turn.started" } },
                json { { "type", "turn.completed" }, { "usage", { { "input_tokens", 4503599627370496ull }, { "output_tokens", 1 } } } } },
            nullptr, "unavailable", "requested-model", "requested" },
        { "no usage at all", "claude", { json { { "type", "result" } } }, nullptr, "unavailable", "requested-model", "requested" },
    };
    for (const auto& c : cases) {
        // Names the row in any failure message, since all rows share the same checks.
        SCOPED_TRACE(c.name);
        auto report = observed(c.provider, c.events);
        // The report keeps its keys in insertion order while the expected value is sorted. Going
        // through text turns both into the same type, so key order plays no part here.
        EXPECT_EQ(json::parse(report["usage"].dump()), c.expect_usage);
        EXPECT_EQ(report["tokenAvailability"], c.availability);
        EXPECT_EQ(report["model"], c.model);
        EXPECT_EQ(report["modelSource"], c.model_source);
    }
}

TEST(HelperUsage, cost_and_tier)
{
    // Costs of the two turns add up to 0.5 + 0.25 = 0.75, which is exact in binary and can be
    // compared directly. Their tiers disagree, so no tier is reported, but the requested one is
    // still named.
    auto turns = observed("openai",
        { json { { "type", "turn.completed" }, { "total_cost_usd", 0.5 }, { "service_tier", "priority" }, { "usage", { { "input_tokens", 1 } } } },
            json { { "type", "turn.started" } },
            json { { "type", "turn.completed" }, { "total_cost_usd", 0.25 }, { "service_tier", "flex" }, { "usage", { { "input_tokens", 1 } } } } },
        true);
    EXPECT_EQ(turns["reportedCost"], 0.75);
    EXPECT_TRUE(turns["serviceTier"].is_null());
    EXPECT_EQ(turns["serviceTierSource"], "unknown");
    EXPECT_EQ(turns["requestedServiceTier"], "priority");

    // Without any event the tier falls back to the requested one for openai. The same fast flag
    // gives no tier for claude.
    auto requested = observed("openai", {}, true);
    EXPECT_EQ(requested["serviceTier"], "priority");
    EXPECT_EQ(requested["serviceTierSource"], "requested");
    auto plain = observed("claude", {}, true);
    EXPECT_TRUE(plain["serviceTier"].is_null());
    EXPECT_EQ(plain["serviceTierSource"], "unknown");

    // A negative cost is dropped and not passed on as a credit.
    EXPECT_TRUE(observed("claude", { json { { "type", "result" }, { "total_cost_usd", -1 } } })["reportedCost"].is_null());
    // A cost that is there but no number hides the one in the usage.
    EXPECT_TRUE(observed("lmstudio", { json { { "total_cost_usd", "x" }, { "usage", { { "cost", 0.1 } } } } })["reportedCost"].is_null());
    // A provider may put the cost inside its usage object; that one is used when the event has
    // none at the top level.
    EXPECT_EQ(observed("openrouter", { json { { "usage", { { "cost", 0.125 }, { "prompt_tokens", 1 } } } } })["reportedCost"], 0.125);
}

TEST(HelperUsage, lines_are_split_and_capped)
{
    auto result = json { { "type", "result" }, { "usage", { { "input_tokens", 1 }, { "output_tokens", 1 } } } }.dump();
    // The padding brings the line to exactly usage_line_limit bytes in the first round and one
    // byte more in the second. The line feed is not part of that length.
    for (auto [padding, counted] : { std::pair { usage_line_limit - result.size(), true }, std::pair { usage_line_limit - result.size() + 1, false } }) {
        HelperUsageObserver observer("cursor", "m", false, "thread-title");
        // White space around the value is allowed; the line is exactly or one byte over the limit.
        auto line = std::string(padding, ' ') + result;
        // A complete line goes first, so the exact case also shows that the length is counted
        // afresh for each line.
        observer.feed("{\"type\":\"system\"}\n");
        // The long line arrives in two pieces, as it may from a pipe. The pieces have to be joined
        // before parsing, and the limit applies to the joined line.
        observer.feed(line.substr(0, 1000));
        observer.feed(line.substr(1000) + "\n");
        EXPECT_EQ(observer.payload(false)["tokenAvailability"] != "unavailable", counted) << padding;
    }
    HelperUsageObserver last("cursor", "m", false, "thread-title");
    last.feed(result);
    // A line without its line feed is still held back and counts for nothing until finish_line
    // says that no more will come. The usage is then partial, because it names only input and
    // output.
    EXPECT_EQ(last.payload(false)["tokenAvailability"], "unavailable");
    last.finish_line();
    EXPECT_EQ(last.payload(false)["tokenAvailability"], "partial");
}

TEST(HelperUsage, only_a_dispatched_guard_reports_and_a_cancel_wins)
{
    std::vector<std::string> sent;
    auto sink = [&sent](const std::string& text) { sent.push_back(text); };
    // Both guards share this entry. The guard reads its cancelled flag when it reports, so the
    // entry has to be the one the request was registered with.
    auto entry = std::make_shared<ActiveDiscovery>();
    {
        // The guard sends its report when it is destroyed, so the inner braces decide when that
        // happens and sent is examined only after them. Here an outcome is set without a dispatch,
        // and nothing may be sent.
        HelperUsageGuard quiet(sink, "claude", "m", false, NativeTaskKind::ThreadTitle, entry);
        quiet.outcome("failed");
    }
    EXPECT_TRUE(sent.empty());
    {
        HelperUsageGuard guard(sink, "openai", "gpt-5", true, NativeTaskKind::Preferences, entry);
        guard.dispatch();
        guard.outcome("completed");
        // The cancel comes after the outcome was set to completed, yet the report must say
        // cancelled, because the flag is looked at last, as the guard goes out of scope.
        entry->cancelled = true;
    }
    ASSERT_EQ(sent.size(), 1u);
    // The ordered type keeps the keys as they were sent. Plain json would sort them by name, and
    // the order check below would then say nothing about the report.
    auto report = ordered_json::parse(sent[0]);
    std::vector<std::string> keys;
    for (const auto& [key, value] : report.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "executionId", "provider", "model", "modelSource", "purpose", "serviceTier", "serviceTierSource",
                        "requestedServiceTier", "outcome", "tokenAvailability", "usage", "reportedCost" }));
    EXPECT_EQ(report["outcome"], "cancelled");
    EXPECT_EQ(report["purpose"], "preference-learning");
    // The id has the text form of a UUID, 36 characters with its hyphens, and the character at
    // index 14 is the version digit, 4 for a random one.
    EXPECT_EQ(report["executionId"].get<std::string>().size(), 36u);
    EXPECT_EQ(report["executionId"].get<std::string>()[14], '4');
    EXPECT_EQ(usage_purpose(NativeTaskKind::Discovery), "run-discovery");
    // The second argument matters for discovery, where true turns the purpose from run-discovery
    // into check-discovery.
    EXPECT_EQ(usage_purpose(NativeTaskKind::Discovery, true), "check-discovery");
}
