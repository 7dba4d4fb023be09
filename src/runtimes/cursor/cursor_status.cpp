/*
 * Turns the agent's status command into a runtime status, and opens a terminal for its sign-in. A
 * status request queues on one async lock, then either takes the result of a check that finished
 * while it waited or runs the command itself, parses the output and caches the outcome. The
 * sign-in generation ties these together: signing in raises it, and a check compares the value
 * from before its run with the one after. Checks and sign-ins therefore share the auth record,
 * whose mutex guards both the comparison and the change.
 */
#include "runtimes/cursor/cursor_status.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/process/child_process.hpp"
#include "base/utf8.hpp"
#include "platform/terminal_launcher.hpp"
#include "runtimes/cursor/cursor_lookup.hpp"
#include "runtimes/cursor/cursor_state.hpp"

namespace tavrin_vazi_lib::cursor {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

constexpr const char* unsupported_status = "Cursor Agent did not return a supported sign-in status. Update Cursor Agent, then refresh.";
constexpr const char* unreadable_status = "Could not read Cursor account status.";
constexpr const char* sign_in_during_check = "A Cursor sign-in started during this check. Try refreshing.";
constexpr const char* unverified_warning
    = "Cursor credentials are saved, but the connection could not be verified. Try refreshing, or sign in again.";

/// The account fields that, when any holds a value, confirm whose sign-in it is.
constexpr const char* identity_fields[] = { "email", "userId", "firstName", "lastName", "teamId", "createdAt" };

using StatusResult = std::expected<CursorRuntimeStatus, std::string>;

/// A boolean member that may be missing; when present it must be `expected`.
bool optional_flag_is(const Json& document, const char* name, bool expected)
{
    // A present member of another type, null included, counts as a mismatch.
    auto found = document.find(name);
    return found == document.end() || (found->is_boolean() && found->get<bool>() == expected);
}

std::optional<std::string> account_email(const Json& user_info)
{
    auto email = user_info.find("email");
    if (email == user_info.end() || !email->is_string())
        return std::nullopt;
    auto trimmed = utf8::trim_white_space(email->get_ref<const std::string&>());
    if (trimmed.find('@') == std::string_view::npos)
        return std::nullopt;
    // Advances by the decoded length, so a white-space character of several bytes is tested whole.
    for (std::size_t at = 0; at < trimmed.size();) {
        auto [character, length] = utf8::decode_at(trimmed, at);
        if (utf8::is_white_space(character))
            return std::nullopt;
        at += length;
    }
    return std::string(trimmed);
}

// One usable field is enough. Null and blank strings are passed over, and any other value counts
// without a look at its content: a blank email with `teamId` 7 is confirmed.
bool identity_confirmed(const Json& document)
{
    auto user_info = document.find("userInfo");
    if (user_info == document.end() || !user_info->is_object())
        return false;
    for (const char* name : identity_fields) {
        auto field = user_info->find(name);
        if (field == user_info->end() || field->is_null())
            continue;
        if (field->is_string() && utf8::trim_white_space(field->get_ref<const std::string&>()).empty())
            continue;
        return true;
    }
    return false;
}

// An agent that cannot be found is an answer, not an error: the lookup's reason becomes the
// warning and the other fields keep their defaults.
CursorRuntimeStatus not_installed(std::string reason)
{
    CursorRuntimeStatus status;
    status.warning = std::move(reason);
    return status;
}

/// Runs the agent's status command once and reads its answer.
asio::awaitable<StatusResult> check_status(CursorExecutableCache& executable_cache, std::chrono::milliseconds deadline)
{
    auto resolving = resolve_cursor_executable(executable_cache);
    auto executable = co_await std::move(resolving);
    if (!executable)
        co_return not_installed(std::move(executable).error());

    process::Command command(*executable);
    command.arg("status").arg("--format").arg("json");
    command.env("NO_COLOR", "1");
    command.standard_input = process::Stdio::Null;
    command.standard_output = process::Stdio::Pipe;
    command.standard_error = process::Stdio::Null;
    // One byte over the limit is enough to tell an output that is too large.
    auto running = process::run_capped(std::move(command), deadline, cursor_status_output_limit + 1, 0);
    auto ran = co_await std::move(running);
    if (!ran) {
        if (ran.error().kind == process::BoundedRunFailure::DeadlinePassed)
            co_return std::unexpected(std::string("Cursor account status took too long to check. Try refreshing."));
        // It could not be started or waited for.
        co_return std::unexpected(fmt::format("Could not check Cursor account status: {}", ran.error().reason));
    }
    if (ran->read_failed)
        co_return std::unexpected(std::string(unreadable_status));
    // With the cap one byte higher, 65,536 bytes pass and 65,537 show that there was more. Testing
    // this before parsing keeps a cut-off document from being reported as an unsupported answer.
    if (ran->standard_output.size() > cursor_status_output_limit)
        co_return std::unexpected(std::string("Cursor account status was unexpectedly large."));
    if (!ran->status.success())
        co_return std::unexpected(fmt::format(
            "Cursor account status could not be checked ({}). Try refreshing, or update Cursor Agent if the problem "
            "continues.",
            ran->status.describe()));

    auto parsed = parse_cursor_sign_in_status(ran->standard_output);
    if (!parsed)
        co_return std::unexpected(std::move(parsed).error());
    CursorRuntimeStatus status;
    status.available = true;
    status.path = utf8::path_text(*executable);
    status.logged_in = parsed->logged_in;
    status.auth_verified = parsed->identity_confirmed;
    status.email = std::move(parsed->email);
    // Signed in but without a usable account field: the status still says logged in, with the
    // warning beside it.
    if (!parsed->identity_confirmed)
        status.warning = unverified_warning;
    co_return status;
}

}

// Parsing is told not to throw; broken JSON, or extra text around the document, comes back as a
// discarded value and gives the unsupported message.
std::expected<CursorSignInStatus, std::string> parse_cursor_sign_in_status(std::string_view output)
{
    auto document = Json::parse(output, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return std::unexpected(std::string(unsupported_status));
    auto status = document.find("status");
    auto authenticated = document.find("isAuthenticated");
    if (status == document.end() || !status->is_string() || authenticated == document.end() || !authenticated->is_boolean())
        return std::unexpected(std::string(unsupported_status));

    // The three states the agent reports, each with its token flags when it gives them.
    const auto& state = status->get_ref<const std::string&>();
    // The word, the boolean and any token flags must agree. "authenticated" with `isAuthenticated`
    // true passes without flags, but the same with `hasRefreshToken` false is refused as
    // unsupported rather than read as signed out.
    bool is_authenticated = authenticated->get<bool>();
    bool logged_in = false;
    if (state == "authenticated" && is_authenticated && optional_flag_is(document, "hasAccessToken", true)
        && optional_flag_is(document, "hasRefreshToken", true))
        logged_in = true;
    else if (state == "partially-authenticated" && !is_authenticated && optional_flag_is(document, "hasAccessToken", true)
        && optional_flag_is(document, "hasRefreshToken", false))
        logged_in = false;
    else if (state == "unauthenticated" && !is_authenticated && optional_flag_is(document, "hasAccessToken", false)
        && optional_flag_is(document, "hasRefreshToken", false))
        logged_in = false;
    else
        return std::unexpected(std::string(unsupported_status));

    CursorSignInStatus sign_in;
    sign_in.logged_in = logged_in;
    if (!logged_in) {
        // Signed out leaves no identity to confirm, so this is set to true; otherwise
        // `check_status` would warn about saved credentials.
        sign_in.identity_confirmed = true;
        return sign_in;
    }
    if (auto user_info = document.find("userInfo"); user_info != document.end() && user_info->is_object())
        sign_in.email = account_email(*user_info);
    // Judged apart from the email: an `email` of "me" is no address and is left out, yet it still
    // confirms the identity.
    sign_in.identity_confirmed = identity_confirmed(document);
    return sign_in;
}

// The value may be out of date once the lock is released, so a caller that acts on it must compare
// again under `auth.mutex`.
std::uint64_t cursor_auth_generation(CursorAuthRecord& auth)
{
    std::lock_guard lock(auth.mutex);
    return auth.generation;
}

// Both changes happen under one lock. A check compares the generation and sets the flag under the
// same lock, so an older check cannot set the flag again after this.
void invalidate_cursor_auth(CursorAuthRecord& auth)
{
    std::lock_guard lock(auth.mutex);
    ++auth.generation;
    auth.verified.store(false, std::memory_order_release);
}

asio::awaitable<StatusResult> read_cursor_runtime_status(CursorState& cursor)
{
    auto& cache = cursor.status_cache;
    std::uint64_t noted_checks = 0;
    {
        std::lock_guard lock(cache.mutex);
        // Noted before queueing, because only a change in this count proves that a check finished
        // during the wait. If it was 4 here and is 5 once the lock is held, the cached result is
        // new enough to share.
        noted_checks = cache.completed_checks;
    }
    auto locking = cursor.status_check.lock();
    auto check_guard = co_await std::move(locking);

    // A check that finished while this one waited answers for it, unless a sign-in began since.
    std::optional<StatusResult> finished_meanwhile;
    {
        // The only place here that holds both mutexes, auth first and then cache. Code that needs
        // both must keep this order, or two threads could block each other.
        std::lock_guard auth_lock(cursor.auth.mutex);
        std::lock_guard cache_lock(cache.mutex);
        // A failed check is shared too, since the cache holds the whole result; callers that
        // waited together do not each repeat a slow failure.
        if (cache.completed_checks != noted_checks && cache.result && cache.generation == cursor.auth.generation)
            finished_meanwhile = *cache.result;
    }
    if (finished_meanwhile)
        co_return std::move(*finished_meanwhile);

    // Read before the command starts, so a sign-in during the run shows as a difference: 7 here
    // and 8 afterwards discards the answer.
    auto generation = cursor_auth_generation(cursor.auth);
    auto checking = check_status(cursor.executable_cache, cursor.timeouts.status);
    auto result = co_await std::move(checking);
    {
        // Comparing and storing under one lock leaves no gap for a sign-in between them. On a
        // mismatch the flag is left alone; otherwise a failed check or a signed-out answer clears
        // it.
        std::lock_guard auth_lock(cursor.auth.mutex);
        if (cursor.auth.generation != generation)
            result = std::unexpected(std::string(sign_in_during_check));
        else
            cursor.auth.verified.store(result && result->logged_in, std::memory_order_release);
    }
    {
        std::lock_guard cache_lock(cache.mutex);
        ++cache.completed_checks;
        // Stores the generation from before the run, so after a sign-in during the check the
        // waiting callers find no match and run their own.
        cache.generation = generation;
        cache.result = result;
    }
    // Released only after the cache is filled; a waiter admitted earlier would miss this result
    // and run the command again.
    check_guard.unlock();
    co_return result;
}

asio::awaitable<std::expected<void, std::string>> cursor_login(CursorState& cursor)
{
    // Whatever follows, a check running now no longer speaks for the account.
    invalidate_cursor_auth(cursor.auth);
    auto resolving = resolve_cursor_executable(cursor.executable_cache);
    auto executable = co_await std::move(resolving);
    if (!executable)
        co_return std::unexpected(std::move(executable).error());

    // The path and "login" reach the terminal as two arguments: no shell reads the path.
    std::vector<std::string> arguments;
    arguments.push_back("login");
    auto opened = platform::open_in_terminal(*executable, arguments);
    if (!opened) {
        // Only a missing terminal leads to the advice to run the command by hand; other launch
        // failures pass on their own reason.
        if (opened.error().kind == platform::TerminalLaunchFailure::Kind::NoTerminal)
            co_return std::unexpected(
                std::string("Could not open Terminal. Run `agent login` yourself, then refresh Cursor status."));
        co_return std::unexpected(fmt::format("Could not open Cursor sign-in in Terminal: {}", opened.error().reason));
    }
    co_return std::expected<void, std::string> {};
}

// Every key is written each time, with null for what is absent; version and subscription type are
// always null here. The ordered type keeps the keys in the order they are assigned.
nlohmann::ordered_json to_json(const CursorRuntimeStatus& status)
{
    // The return type is spelled out because the two returns, a null and a string, would not
    // deduce to one type.
    auto text = [](const std::optional<std::string>& value) -> nlohmann::ordered_json {
        if (!value)
            return nullptr;
        return *value;
    };
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["available"] = status.available;
    json["path"] = text(status.path);
    json["version"] = nullptr;
    json["loggedIn"] = status.logged_in;
    json["authVerified"] = status.auth_verified;
    json["email"] = text(status.email);
    json["subscriptionType"] = nullptr;
    json["warning"] = text(status.warning);
    return json;
}

}
