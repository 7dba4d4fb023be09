/*
 * Finds out whether Claude can be used under the chosen billing, and shares that answer between
 * callers. A check resolves the executable, then looks for a saved API key or asks the executable
 * for its account status, and publishes the outcome under the auth generation it started with. If
 * the generation has moved on, the publication is refused and the result carries a warning
 * instead. Checks run one at a time behind a permit, and callers that waited may take the result
 * just finished. A separate short-lived record notes that a launch was verified.
 */
#include "runtimes/claude/claude_account_check.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/bounded_json.hpp"
#include "base/process/child_process.hpp"
#include "base/utf8.hpp"
#include "ipc/shared_state.hpp"
#include "provider_auth/api_keys.hpp"
#include "provider_auth/billing.hpp"
#include "release_qa/release_qa.hpp"
#include "runtimes/claude/claude_auth.hpp"
#include "runtimes/claude/claude_launch_environment.hpp"
#include "runtimes/claude/claude_runtime_warnings.hpp"
#include "runtimes/claude/claude_state.hpp"
#include "runtimes/common/runtime_discovery.hpp"
#include "runtimes/common/runtime_versions.hpp"

namespace tavrin_vazi_lib {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using provider_auth::ApiKeyLookup;
using provider_auth::BillingChoice;

// The method Claude Zedi reports for a sign-in with a Claude subscription.
constexpr std::string_view subscription_auth_method = "claude.ai";

constexpr const char* status_too_slow
    = "Claude Zedi took too long to verify your account. Try checking the connection again.";
constexpr const char* status_not_started
    = "Claude Zedi could not start its account check. Try checking the connection again.";
constexpr const char* status_unrecognized
    = "Claude Zedi returned an unrecognized account status. Try checking the connection again.";
constexpr const char* status_unverified = "Claude Zedi could not verify your account. Try checking the connection again.";
constexpr const char* status_other_credential
    = "Claude is set to subscription billing, but Claude Zedi selected a different credential or provider. Sign in "
      "with your Claude subscription in Models & accounts, or explicitly choose API key billing.";

// Guards account_limits_in_force, which is reached only through the getter and setter below.
std::mutex account_limits_mutex;
ClaudeAccountLimits account_limits_in_force;

bool is_status_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimmed_status_line(std::string_view text)
{
    while (!text.empty() && is_status_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_status_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// Drops the parse error, because the caller answers a failure by trying another form of the same
// text.
std::optional<nlohmann::json> parse_status_json(std::string_view text)
{
    auto value = parse_bounded_json(text);
    if (!value)
        return std::nullopt;
    return std::move(*value);
}

// A missing member and one of another type both read as absent, so callers needn't tell them
// apart.
std::optional<std::string> status_text_member(const nlohmann::json& document, const char* name)
{
    auto found = document.find(name);
    if (found == document.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// A missing or non-boolean member matches neither true nor false.
bool status_flag_is(const nlohmann::json& document, const char* name, bool expected)
{
    auto found = document.find(name);
    return found != document.end() && found->is_boolean() && found->get<bool>() == expected;
}

// Appends `sentence` to `warning` with one space between.
void append_sentence(std::optional<std::string>& warning, std::string_view sentence)
{
    if (!warning) {
        warning = std::string(sentence);
        return;
    }
    *warning += ' ';
    *warning += sentence;
}

// An empty message means there is nothing to warn about; the caller tests for that before
// appending.
std::string anthropic_key_message(ApiKeyLookup::Kind kind)
{
    switch (kind) {
    case ApiKeyLookup::Kind::Saved:
        return {};
    case ApiKeyLookup::Kind::Missing:
        return "Add an Anthropic API key, or switch Claude back to your subscription.";
    case ApiKeyLookup::Kind::Unavailable:
        break;
    }
    return "The OS credential store didn't return the Anthropic API key. Check for a system prompt, then refresh.";
}

std::optional<std::filesystem::path> account_home_folder()
{
    auto home = release_qa::home_dir();
    if (!home)
        return std::nullopt;
    return *home;
}

boost::asio::awaitable<std::optional<std::string>> probe_claude_version_text(std::filesystem::path executable)
{
    auto probing = claude_runtime_version(std::move(executable), false);
    auto version = co_await std::move(probing);
    co_return version;
}

boost::asio::awaitable<ApiKeyLookup> anthropic_key_lookup(std::shared_ptr<provider_auth::ProviderAuthState> state)
{
    // Without the auth state nothing is known about the key, so this says unavailable, not
    // missing. Otherwise the user would be told to add a key that may already be saved.
    if (!state)
        co_return ApiKeyLookup::unavailable();
    auto reading = provider_auth::read_api_key(*state, provider_auth::AuthProvider::anthropic);
    auto lookup = co_await std::move(reading);
    // The key itself is not needed here: only whether one is saved.
    lookup.key.clear();
    co_return lookup;
}

// The parameters are taken by value so the coroutine frame owns them while the child process runs.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> claude_auth_status_of(
    std::filesystem::path executable, std::optional<std::filesystem::path> home)
{
    auto running = run_claude_auth_status(std::move(executable), std::move(home));
    auto document = co_await std::move(running);
    co_return document;
}

// The API-key side of the check: only whether the key is saved counts.
boost::asio::awaitable<void> check_api_key_billing(
    SharedState& app, std::uint64_t generation, std::optional<std::string> override_warning, ClaudeRuntimeStatus& status)
{
    auto state = app.try_get<provider_auth::ProviderAuthState>();
    // Relies on status.path being set, which the caller does once the executable is resolved.
    auto probing = probe_claude_version_text(std::filesystem::path(*status.path));
    auto reading = anthropic_key_lookup(state);
    // The && operator runs both operations together and waits for both; the results come back in
    // operand order, version first.
    auto both = std::move(probing) && std::move(reading);
    auto [version, lookup] = co_await std::move(both);
    status.version = std::move(version);
    status.warning = claude_runtime_warnings(status.version, override_warning);
    auto message = anthropic_key_message(lookup.kind);
    if (!message.empty())
        append_sentence(status.warning, message);
    bool saved = lookup.kind == ApiKeyLookup::Kind::Saved;
    // The publication is accepted or refused as a whole. On refusal logged_in and auth_verified
    // are left as they were, so a key looked up under outdated settings isn't reported as a login.
    if (publish_claude_auth_check(app, generation, saved)) {
        status.logged_in = saved;
        // Verified means the question was answered, not that a key exists: a missing key gives
        // logged_in false with auth_verified true, and only an unavailable store leaves it
        // unverified.
        status.auth_verified = lookup.kind != ApiKeyLookup::Kind::Unavailable;
    } else {
        append_sentence(status.warning, "Claude's billing or API key changed during this check. Check the connection again.");
    }
    status.billing = BillingChoice::apiKey;
}

// The subscription side: Claude Zedi's own account status decides.
boost::asio::awaitable<void> check_subscription_billing(
    SharedState& app, std::uint64_t generation, std::optional<std::string> override_warning, ClaudeRuntimeStatus& status)
{
    std::filesystem::path executable(*status.path);
    auto probing = probe_claude_version_text(executable);
    auto asking = claude_auth_status_of(executable, account_home_folder());
    auto both = std::move(probing) && std::move(asking);
    auto [version, document] = co_await std::move(both);
    status.version = std::move(version);
    status.warning = claude_runtime_warnings(status.version, override_warning);
    // When the status can't be read, the account members stay untouched and the publication below
    // reports false.
    if (!document) {
        append_sentence(status.warning, document.error());
    } else {
        // A readable answer counts as verified even when it says signed out, so logged_in has to
        // be read together with this flag.
        status.auth_verified = true;
        status.logged_in = status_flag_is(*document, "loggedIn", true);
        status.auth_method = status_text_member(*document, "authMethod");
        status.email = status_text_member(*document, "email");
        status.subscription_type = status_text_member(*document, "subscriptionType");
    }
    // On refusal, all that was read about the account is cleared, since it may describe the
    // account from before the new sign-in. The version and its warnings don't depend on the
    // account and stay.
    if (!publish_claude_auth_check(app, generation, status.auth_verified && status.logged_in)) {
        append_sentence(status.warning, "A Claude Zedi sign-in started during this check. Check the connection again.");
        status.logged_in = false;
        status.auth_verified = false;
        status.auth_method.reset();
        status.email.reset();
        status.subscription_type.reset();
    }
    status.billing = BillingChoice::subscription;
}

}

// Hands out a copy, so the lock isn't held while the limits are in use.
ClaudeAccountLimits claude_account_limits()
{
    std::lock_guard lock(account_limits_mutex);
    return account_limits_in_force;
}

// Affects runs started afterwards; a status run already under way keeps the deadline it was given.
void set_claude_account_limits(const ClaudeAccountLimits& limits)
{
    std::lock_guard lock(account_limits_mutex);
    account_limits_in_force = limits;
}

// Absent values are written as null rather than left out, so the page finds the same keys in the
// same order for any status.
nlohmann::ordered_json serialize_claude_runtime_status(const ClaudeRuntimeStatus& status)
{
    auto text = [](const std::optional<std::string>& value) -> nlohmann::ordered_json {
        if (!value)
            return nullptr;
        return *value;
    };
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["available"] = status.available;
    json["path"] = text(status.path);
    json["version"] = text(status.version);
    json["loggedIn"] = status.logged_in;
    json["authVerified"] = status.auth_verified;
    json["authMethod"] = text(status.auth_method);
    json["email"] = text(status.email);
    json["subscriptionType"] = text(status.subscription_type);
    json["billing"] = status.billing ? nlohmann::ordered_json(provider_auth::billing_choice_text(*status.billing))
                                     : nlohmann::ordered_json(nullptr);
    json["warning"] = text(status.warning);
    return json;
}

// Tries three readings, strictest first: the whole output, the part from the first "{" to the last
// "}", then that part with its lines joined. If a notice comes first and the document is broken as
// {"loggedIn":tr and, on the next line, an indented ue}, the first two fail and the third reads
// {"loggedIn":true}. Joining also drops blanks at the line ends inside strings, which is why it
// must stay last.
std::optional<nlohmann::json> parse_claude_auth_status(std::string_view bytes)
{
    if (auto whole = parse_status_json(bytes))
        return whole;
    auto open = bytes.find('{');
    auto close = bytes.rfind('}');
    // Covers output without braces and output whose last "}" comes before its first "{".
    if (open == std::string_view::npos || close == std::string_view::npos || open > close)
        return std::nullopt;
    auto inner = utf8::lossy_text(bytes.substr(open, close - open + 1));
    if (auto braced = parse_status_json(inner))
        return braced;
    // A terminal may have wrapped the document: join its lines without their ends.
    std::string joined;
    std::string_view rest = inner;
    for (;;) {
        // On the last line `end` is npos, and substr then takes all that remains before the loop
        // stops.
        auto end = rest.find('\n');
        joined += trimmed_status_line(rest.substr(0, end));
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return parse_status_json(joined);
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> run_claude_auth_status(
    std::filesystem::path executable, std::optional<std::filesystem::path> home)
{
    auto command = subscription_only_command(executable, home);
    command.arg("--setting-sources").arg("").arg("auth").arg("status");
    // With no input the child can't sit waiting for an answer, and with its error stream
    // discarded, messages written there don't mix with the JSON to be parsed.
    command.standard_input = process::Stdio::Null;
    command.standard_output = process::Stdio::Pipe;
    command.standard_error = process::Stdio::Null;
    auto running = process::run_bounded_checked(std::move(command), claude_account_limits().status_deadline);
    auto run = co_await std::move(running);
    if (!run) {
        // Only a passed deadline gets its own sentence; other failures of the run share the one
        // about not starting.
        if (run.error() == process::BoundedRunFailure::DeadlinePassed)
            co_return std::unexpected(std::string(status_too_slow));
        co_return std::unexpected(std::string(status_not_started));
    }
    auto document = parse_claude_auth_status(run->standard_output);
    // The order matters: operator[] would throw on a value that isn't an object and would insert a
    // null for a missing key, so both are ruled out first.
    if (!document || !document->is_object() || !document->contains("loggedIn") || !(*document)["loggedIn"].is_boolean())
        co_return std::unexpected(std::string(status_unrecognized));

    bool logged_in = (*document)["loggedIn"].get<bool>();
    // Exit code 1 is accepted as a real answer when the document itself says signed out with the
    // method "none". Another failing exit code, or code 1 with loggedIn true, is treated as
    // unverified even though the JSON was readable.
    bool signed_out_answer = run->status.kind == process::ExitStatus::Kind::Exited && run->status.value == 1
        && !logged_in && status_text_member(*document, "authMethod") == "none";
    if (!run->status.success() && !signed_out_answer)
        co_return std::unexpected(std::string(status_unverified));

    // The origin of the credential matters only for a login; a signed-out document goes back as it
    // is.
    if (logged_in) {
        auto key_source = document->find("apiKeySource");
        bool no_key_source = key_source == document->end() || !key_source->is_string() || *key_source == "none";
        // A missing member compares unequal to the expected text, so an incomplete document is
        // refused rather than taken for a subscription.
        bool subscription = status_text_member(*document, "authMethod") == subscription_auth_method
            && status_text_member(*document, "apiProvider") == "firstParty" && no_key_source;
        if (!subscription)
            co_return std::unexpected(std::string(status_other_credential));
    }
    co_return std::move(*document);
}

boost::asio::awaitable<ClaudeRuntimeStatus> check_claude_billing_and_auth(SharedState& app, std::uint64_t generation)
{
    // Step 1: the billing choice; an unset choice reads as a failure.
    std::expected<BillingChoice, std::string> billing = std::unexpected(std::string(provider_auth::billing_read_error));
    // Without the auth state, `billing` keeps the read error set above and follows the same path
    // as a failed read.
    if (auto state = app.try_get<provider_auth::ProviderAuthState>())
        billing = provider_auth::claude_billing(*state);

    std::optional<std::string> override_warning;
    if (claude_credential_override_present()) {
        // An unreadable choice gets the subscription wording, but that text is then never shown:
        // the branch for it below uses the billing error as its warning.
        bool api_key = billing && *billing == BillingChoice::apiKey;
        override_warning = api_key
            ? "Tavrin Zedi ignores Anthropic credential, proxy, and hosted-provider environment overrides for Claude, "
              "so this provider uses only the Anthropic API key saved in Models & accounts."
            : "Tavrin Zedi ignores Anthropic credential, proxy, and hosted-provider environment overrides for Claude "
              "subscription sessions, so this provider uses only your Claude Zedi login.";
    }

    ClaudeRuntimeStatus status;
    auto resolving = resolve_claude_executable();
    auto executable = co_await std::move(resolving);
    if (!executable) {
        // The early exits publish false as well, so a check that stops here still reports an
        // outcome for its generation.
        publish_claude_auth_check(app, generation, false);
        if (billing)
            status.billing = *billing;
        status.warning = executable.error();
        co_return status;
    }
    status.available = true;
    // Must come before the billing checks, which dereference it.
    status.path = utf8::path_text(*executable);

    if (!billing) {
        publish_claude_auth_check(app, generation, false);
        // The version is still worth having without a billing choice, so the page can show which
        // installation was found.
        auto probing = probe_claude_version_text(*executable);
        status.version = co_await std::move(probing);
        status.warning = billing.error();
        co_return status;
    }
    if (*billing == BillingChoice::apiKey) {
        // The coroutine writes into `status` by reference, so it has to be awaited before this
        // frame goes on.
        auto checking = check_api_key_billing(app, generation, std::move(override_warning), status);
        co_await std::move(checking);
    } else {
        auto checking = check_subscription_billing(app, generation, std::move(override_warning), status);
        co_await std::move(checking);
    }
    co_return status;
}

boost::asio::awaitable<ClaudeRuntimeStatus> claude_auth_check(SharedState& app)
{
    auto claude = app.try_get<ClaudeState>();
    if (!claude) {
        // Without ClaudeState there is no permit and no cache, so each such call runs a full
        // check.
        auto checking = check_claude_billing_and_auth(app, claude_auth_generation(app));
        auto result = co_await std::move(checking);
        co_return result;
    }
    auto& account = claude->account;
    // The count is noted before waiting, which tells a check finished during the wait from an
    // older one. If A and B both note 4 and A finishes first, B wakes to 5 and may take A's
    // result. A caller arriving after that notes 5, finds it unchanged and runs its own check.
    std::uint64_t noted = 0;
    {
        std::lock_guard lock(account.check_mutex);
        noted = account.completed_checks;
    }
    // Held until this coroutine returns, so the next caller can't pass before the count and the
    // result below are stored.
    auto locking = account.check_permit.lock();
    auto permit = co_await std::move(locking);
    {
        // A check finished while this caller waited: its result serves while its
        // generation is still the current one.
        std::scoped_lock lock(claude->auth.mutex, account.check_mutex);
        if (account.completed_checks != noted && account.cached_result
            && account.cached_generation == claude->auth.generation)
            co_return *account.cached_result;
    }
    // Read before the check starts. If the generation changes meanwhile, the stored one no longer
    // matches the current one and waiting callers run a new check.
    auto generation = claude_auth_generation(app);
    auto checking = check_claude_billing_and_auth(app, generation);
    auto result = co_await std::move(checking);
    {
        // Count, generation and result change under one lock, so a waiting caller never sees a new
        // count beside an old result.
        std::lock_guard lock(account.check_mutex);
        ++account.completed_checks;
        account.cached_generation = generation;
        account.cached_result = result;
    }
    co_return result;
}

namespace provider_auth {

// The record counts only for the same generation and the same billing, and for less than 60
// seconds: after 59 it still holds, at 60 it doesn't. The steady clock keeps that age correct when
// the system time is changed.
bool claude_launch_verified(const SharedState& app, BillingChoice billing)
{
    auto claude = app.try_get<ClaudeState>();
    if (!claude)
        return false;
    auto generation = claude_auth_generation(app);
    std::lock_guard lock(claude->account.launch_mutex);
    const auto& record = claude->account.launch_verification;
    return record && record->generation == generation && record->billing == billing
        && std::chrono::steady_clock::now() - record->recorded_at < std::chrono::seconds(60);
}

// `generation` should be the one read before the verification began. If it has changed since, the
// result is dropped, as it speaks for an earlier login. There is one record, so verifying one
// billing choice replaces what was noted for the other.
void remember_claude_launch_verified(const SharedState& app, std::uint64_t generation, BillingChoice billing)
{
    auto claude = app.try_get<ClaudeState>();
    if (!claude || claude_auth_generation(app) != generation)
        return;
    std::lock_guard lock(claude->account.launch_mutex);
    claude->account.launch_verification
        = ClaudeAccountState::LaunchVerification { generation, billing, std::chrono::steady_clock::now() };
}

}

}
