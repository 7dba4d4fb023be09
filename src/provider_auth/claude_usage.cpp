/*
 * Asks the Claude command line for subscription usage and turns its text into labelled
 * percentages. A request registers its scope, waits at a gate that admits one probe at a time, and
 * then either shares an answer completed during the wait or runs the probe itself. The cache is
 * touched only under the authentication mutex followed by the usage mutex, and neither is held
 * across a wait, so the scope is compared again after each one. The probe checks billing and
 * sign-in before it starts the process, and the text parser skips lines it does not recognise.
 */
#include "provider_auth/claude_usage.hpp"

#include <charconv>
#include <cmath>

#include "base/ascii.hpp"
#include "base/process/child_process.hpp"
#include "base/utf8.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/shared_state.hpp"
#include "provider_auth/billing.hpp"
#include "provider_auth/provider_locks.hpp"
#include "release_qa/release_qa.hpp"
#include "runtimes/claude/claude_account_check.hpp"
#include "runtimes/claude/claude_auth.hpp"
#include "runtimes/claude/claude_launch_environment.hpp"
#include "runtimes/claude/claude_state.hpp"
#include "runtimes/common/runtime_discovery.hpp"

namespace tavrin_vazi_lib {

namespace {

using namespace command_helpers;
using provider_auth::BillingChoice;

// Also the answer to arguments that are empty or too long and to a missing Claude state, not just
// to a scope replaced during a wait.
constexpr const char* scope_changed = "CLAUDE_USAGE_SCOPE_CHANGED";
constexpr std::size_t max_account_key_bytes = 1024;
constexpr std::size_t max_runtime_path_bytes = 32'768;
// Standard output beyond this many bytes is refused as unsupported and not parsed in part.
constexpr std::size_t usage_output_cap = 262'144;
constexpr std::size_t usage_error_cap = 16'384;
constexpr auto usage_deadline = std::chrono::seconds(10);

ClaudeUsageOutcome usage_failure(std::string code)
{
    return std::unexpected(std::move(code));
}

// The "all models" line is matched before the general group form; the other way round it would
// come out as "Weekly all models".
std::optional<std::string> usage_label(std::string_view label)
{
    if (label == "Current session")
        return std::string("5h");
    if (label == "Current week (all models)")
        return std::string("Weekly");
    constexpr std::string_view group_start = "Current week (";
    // "Current week (Opus)" has 19 characters and the start has 14, so 19 - 14 - 1 = 4 characters,
    // "Opus", remain and give "Weekly Opus". The length test keeps that subtraction from wrapping
    // below zero.
    if (label.size() > group_start.size() && label.starts_with(group_start) && label.ends_with(")"))
        return "Weekly " + std::string(label.substr(group_start.size(), label.size() - group_start.size() - 1));
    return std::nullopt;
}

// The whole text must be a number: "42" passes, "42 or so" and an empty text do not.
// `std::from_chars` takes no leading plus, so one is removed first; in "+-5" it is left in place
// so that the text is refused. "nan" and "inf" are accepted, which the callers handle.
std::optional<double> usage_number(std::string_view text)
{
    if (text.starts_with('+') && !text.substr(1).starts_with('-'))
        text.remove_prefix(1);
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// What a request saw before it waited at the gate. A different generation or scope version
// afterwards means its question is outdated; a different probe count means somebody else's probe
// finished in the meantime.
struct NotedScope {
    std::uint64_t generation = 0;
    std::uint64_t scope_version = 0;
    std::uint64_t completed_probes = 0;
};

// Steps 5 to 13: one probe under the gate.
boost::asio::awaitable<ClaudeUsageOutcome> run_usage_probe(SharedState& app)
{
    auto auth_state = app.try_get<provider_auth::ProviderAuthState>();
    if (!auth_state)
        co_return usage_failure("CLAUDE_USAGE_API_BILLING");
    // Held from before the billing choice is read until the child process has ended, so that the
    // check and the run belong to the same use of the provider.
    auto use = provider_auth::begin_use(*auth_state, provider_auth::AuthProvider::anthropic);
    if (!use)
        co_return usage_failure(use.error());
    auto billing = provider_auth::read_billing(*auth_state);
    if (!billing || billing->claude != BillingChoice::subscription)
        co_return usage_failure("CLAUDE_USAGE_API_BILLING");

    // Subscription readiness: a recent launch check, or Claude Zedi's own account status.
    auto again = provider_auth::read_billing(*auth_state);
    if (!again)
        co_return usage_failure(again.error());
    if (!again->claude)
        co_return usage_failure("Tavrin Zedi could not read the billing choices on this device. Choose Subscription or "
                                "API key again in Settings › Models & accounts.");
    if (*again->claude == BillingChoice::apiKey)
        co_return usage_failure("Claude is set to API key billing, which has no subscription usage limits.");
    if (!provider_auth::claude_launch_verified(app, BillingChoice::subscription)) {
        // Noted before the waits below, so a successful check is remembered for the generation it
        // began under and not for one that replaced it meanwhile.
        auto generation = claude_auth_generation(app);
        auto resolving = resolve_claude_executable();
        auto executable = co_await std::move(resolving);
        if (!executable)
            co_return usage_failure(executable.error());
        std::optional<std::filesystem::path> home;
        if (auto found = release_qa::home_dir())
            home = *found;
        auto checking = run_claude_auth_status(*executable, home);
        auto status = co_await std::move(checking);
        if (!status)
            co_return usage_failure(status.error());
        auto logged_in = status->find("loggedIn");
        // A missing key and any value other than JSON true, the string "true" included, count as
        // signed out.
        if (logged_in == status->end() || *logged_in != true)
            co_return usage_failure(
                "Sign in with your Claude subscription in Settings › Models & accounts before starting Claude work.");
        provider_auth::remember_claude_launch_verified(app, generation, BillingChoice::subscription);
    }

    // Resolved here in any case, because the block above is skipped when a launch check is already
    // remembered.
    auto resolving = resolve_claude_executable();
    auto executable = co_await std::move(resolving);
    if (!executable)
        co_return usage_failure(executable.error());
    std::optional<std::filesystem::path> home;
    if (auto found = release_qa::home_dir())
        home = *found;
    process::Command command(*executable);
    configure_claude_subscription(command, home);
    command.env("ENABLE_CLAUDEAI_MCP_SERVERS", "false");
    // `/usage` is handed over as the prompt of a single non-interactive run, and the JSON output
    // format wraps its text in an object whose "result" member is read below.
    for (const char* argument : { "--setting-sources", "", "--strict-mcp-config", "-p", "/usage", "--output-format", "json",
             "--no-session-persistence", "--max-turns", "1", "--model", "haiku" })
        command.arg(argument);
    // Without input the child cannot sit waiting for somebody to type; the two pipes are what the
    // capped run collects.
    command.standard_input = process::Stdio::Null;
    command.standard_output = process::Stdio::Pipe;
    command.standard_error = process::Stdio::Pipe;

    auto running = process::run_capped(std::move(command),
        std::chrono::duration_cast<std::chrono::milliseconds>(usage_deadline), usage_output_cap, usage_error_cap);
    auto ran = co_await std::move(running);
    // Given up as soon as the process has ended, since everything below works on the captured
    // output alone.
    use->unlock();
    if (!ran) {
        switch (ran.error().kind) {
        case process::BoundedRunFailure::DeadlinePassed:
            co_return usage_failure("CLAUDE_USAGE_TIMEOUT");
        case process::BoundedRunFailure::StartFailed:
        case process::BoundedRunFailure::WaitFailed:
            co_return usage_failure("CLAUDE_USAGE_START_FAILED");
        }
    }
    // The order of these checks decides the code. Incomplete streams are reported first, then a
    // failed exit is classified by its standard error even if standard output was also too long.
    if (ran->read_failed)
        co_return usage_failure("CLAUDE_USAGE_READ_FAILED");
    if (!ran->status.success())
        co_return usage_failure(claude_usage_failure_vazi(ran->standard_error));
    if (ran->output_over_cap)
        co_return usage_failure("CLAUDE_USAGE_UNSUPPORTED");
    auto document = parse_claude_auth_status(ran->standard_output);
    if (!document)
        co_return usage_failure("CLAUDE_USAGE_UNSUPPORTED");
    auto result = document->is_object() ? document->find("result") : document->end();
    // No object, no "result" or a "result" that is not text is reported as empty; text in which no
    // usage line is recognised is a parse failure instead.
    if (!document->is_object() || result == document->end() || !result->is_string())
        co_return usage_failure("CLAUDE_USAGE_EMPTY");
    auto windows = parse_claude_usage_result(result->get_ref<const std::string&>());
    if (windows.empty())
        co_return usage_failure("CLAUDE_USAGE_PARSE_FAILED");
    co_return windows;
}

}

boost::asio::awaitable<ClaudeUsageOutcome> read_claude_usage(
    SharedState& app, std::string account_key, std::optional<std::string> runtime_path)
{
    // Checked before the scope is registered, so a refused request neither replaces the current
    // scope nor makes waiting requests outdated.
    if (account_key.empty() || account_key.size() > max_account_key_bytes
        || (runtime_path && runtime_path->size() > max_runtime_path_bytes))
        co_return usage_failure(scope_changed);
    auto claude = app.try_get<ClaudeState>();
    if (!claude)
        co_return usage_failure(scope_changed);
    auto& usage = claude->usage;

    // Register the scope and note where it stands.
    NotedScope noted;
    {
        // The authentication mutex comes first here and in both later blocks; taking the two in
        // another order could deadlock. Holding both makes the generation and the scope version
        // one consistent snapshot.
        std::lock_guard auth_lock(claude->auth.mutex);
        std::lock_guard usage_lock(usage.mutex);
        ClaudeUsageScope scope { std::move(account_key), std::move(runtime_path), claude->auth.generation };
        // Each change of scope gets a new version, even a return to an earlier one: scopes A, B, A
        // from an empty cache get versions 1, 2 and 3, so a request still waiting from the first A
        // is told that the scope changed. The stored outcome goes with the old scope.
        if (!usage.cache.scope || *usage.cache.scope != scope) {
            usage.cache.scope = std::move(scope);
            ++usage.cache.scope_version;
            usage.cache.outcome.reset();
        }
        noted = { claude->auth.generation, usage.cache.scope_version, usage.cache.completed_probes };
    }

    auto locking = usage.gate.lock();
    // The gate stays held until this coroutine ends, so the outcome is stored before the next
    // waiting request looks for it.
    auto gate = co_await std::move(locking);
    {
        std::lock_guard auth_lock(claude->auth.mutex);
        std::lock_guard usage_lock(usage.mutex);
        if (claude->auth.generation != noted.generation || usage.cache.scope_version != noted.scope_version)
            co_return usage_failure(scope_changed);
        // Two requests for one scope both note 4 completed probes. The first probes, stores its
        // outcome and raises the count to 5; the second then passes the gate, sees 5 instead of 4
        // and returns that outcome, even if it is a failure. A request that arrives later notes 5
        // and probes anew.
        if (usage.cache.completed_probes != noted.completed_probes && usage.cache.outcome
            && usage.cache.outcome->scope_version == usage.cache.scope_version)
            co_return usage.cache.outcome->outcome;
    }

    auto probing = run_usage_probe(app);
    auto outcome = co_await std::move(probing);

    std::lock_guard auth_lock(claude->auth.mutex);
    std::lock_guard usage_lock(usage.mutex);
    // An answer for a replaced scope is dropped without being counted or stored, so no waiting
    // request can pick it up.
    if (claude->auth.generation != noted.generation || usage.cache.scope_version != noted.scope_version)
        co_return usage_failure(scope_changed);
    ++usage.cache.completed_probes;
    usage.cache.outcome = ClaudeUsageCache::Stored { outcome, noted.scope_version };
    co_return outcome;
}

// "Current session: 42% used, resets 3pm" gives the label "5h", 42 and the reset text "3pm". A
// line is taken off `rest` before it is examined, so every skipped line still brings the loop
// closer to its end.
std::optional<UsageWindow> parse_claude_usage_window(std::string_view& rest)
{
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        // The last line may lack a newline; `rest` then becomes empty and the loop stops after
        // this line.
        rest = end == std::string_view::npos ? std::string_view {} : rest.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        line = utf8::trim_white_space(line);
        auto separator = line.find(": ");
        if (separator == std::string_view::npos)
            continue;
        auto label = usage_label(line.substr(0, separator));
        if (!label)
            continue;
        auto value = line.substr(separator + 2);
        auto used_at = value.find("% used");
        if (used_at == std::string_view::npos)
            continue;
        auto number = usage_number(utf8::trim_white_space(value.substr(0, used_at)));
        if (!number)
            continue;
        // 130 becomes 100 and -5 becomes 0. Not-a-number is passed through explicitly, because it
        // has no place in an ordering and `claude_usage_json` later writes it as null.
        double used = std::isnan(*number) ? *number : std::clamp(*number, 0.0, 100.0);
        std::optional<std::string> reset;
        auto after = value.substr(used_at + 6);
        // The reset words are optional: without them, or with nothing but white space after them,
        // the window is still returned and only its reset label is unset.
        if (auto resets = after.find("resets "); resets != std::string_view::npos) {
            auto words = utf8::trim_white_space(after.substr(resets + 7));
            if (!words.empty())
                reset = std::string(words);
        }
        return UsageWindow { std::move(*label), used, std::move(reset) };
    }
    return std::nullopt;
}

std::vector<UsageWindow> parse_claude_usage_result(std::string_view text)
{
    std::vector<UsageWindow> windows;
    // `text` is this function's own view, which each call moves forward. An empty result means
    // that no lines are left, not that one line failed, so a bad line never hides the ones after
    // it.
    while (auto window = parse_claude_usage_window(text))
        windows.push_back(std::move(*window));
    return windows;
}

std::string claude_usage_failure_vazi(std::string_view standard_error)
{
    // Lowered first so that the signs match in any case: "OAuth token expired" contains "oauth"
    // and asks for a sign-in. The signs are plain substrings, so they also match inside longer
    // words.
    auto text = ascii::lower(utf8::lossy_text(standard_error));
    for (const char* sign : { "unauthorized", "not logged in", "sign in", "login", "oauth", "401" })
        if (text.find(sign) != std::string::npos)
            return "CLAUDE_USAGE_AUTH_REQUIRED";
    return "CLAUDE_USAGE_UNAVAILABLE";
}

nlohmann::ordered_json claude_usage_json(const std::vector<UsageWindow>& windows)
{
    auto list = nlohmann::ordered_json::array();
    for (const auto& window : windows) {
        nlohmann::ordered_json entry;
        entry["label"] = window.label;
        // JSON has no not-a-number, so such a percentage becomes null; the key itself is present
        // in every entry, as is "resetLabel".
        entry["usedPercent"] = std::isfinite(window.usedPercent) ? nlohmann::ordered_json(window.usedPercent) : nullptr;
        entry["resetLabel"] = window.resetLabel ? nlohmann::ordered_json(*window.resetLabel) : nullptr;
        list.push_back(std::move(entry));
    }
    nlohmann::ordered_json result;
    result["windows"] = std::move(list);
    return result;
}

namespace provider_auth {

void register_claude_usage_commands(CommandRegistry& registry)
{
    registry.add_task("claude_usage", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(account_key, call.required<std::string>("accountKey"));
        TAVRIN_DECODE(runtime_path, call.optional<std::string>("runtimePath"));
        // Both arguments are moved into the reading coroutine's by-value parameters, so it owns
        // them for as long as it is suspended.
        auto reading = read_claude_usage(call.state(), std::move(*account_key), std::move(*runtime_path));
        auto outcome = co_await std::move(reading);
        if (!outcome)
            co_return fail(std::move(outcome).error());
        co_return answer_value(claude_usage_json(*outcome));
    });
}

}

}
