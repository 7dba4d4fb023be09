/*
 * Forwards the page's calls to the shared Codex app server. codex_rpc takes out the page's runtime
 * expectation, looks the method up in the allow-list, takes the provider guards and picks a road:
 * sign-in and sign-out go to codex_account_road, the rest to main_road. main_road checks the
 * parameters, is admitted by the lifecycle, obtains a running server, makes the checks that need
 * that server, and sends. The guards live in codex_rpc's own frame, so they cover the whole road.
 */
#include "runtimes/codex/codex_rpc.hpp"

#include <array>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "agents/child_agent_state.hpp"
#include "provider_auth/billing.hpp"
#include "provider_auth/provider_auth_state.hpp"
#include "provider_auth/provider_locks.hpp"
#include "runtimes/codex/app_server.hpp"
#include "runtimes/codex/codex_native_checks.hpp"
#include "runtimes/codex/codex_param_checks.hpp"
#include "runtimes/codex/codex_previews.hpp"
#include "runtimes/codex/codex_protocol.hpp"
#include "runtimes/codex/codex_start.hpp"
#include "runtimes/common/normal_chat.hpp"
#include "runtimes/common/runtime_state.hpp"

namespace tavrin_vazi_lib {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;
using Reply = std::expected<Json, std::string>;
using provider_auth::AuthProvider;
using provider_auth::BillingChoice;

// The flag decides whether main_road keeps a copy of the parameters for sending the request again
// after the server died, so true belongs only on methods that change nothing. The size must match
// the list: a count too high would add entries with an empty name, which an empty method would
// then match.
constexpr std::array<CodexRpcMethod, 37> allowed_methods { {
    { "account/read", true },
    { "account/login/start", false },
    { "account/logout", false },
    { "account/rateLimits/read", true },
    { "model/list", true },
    { "thread/list", true },
    { "thread/start", false },
    { "thread/resume", false },
    { "thread/read", true },
    { "thread/turns/list", true },
    { "thread/fork", false },
    { "thread/rollback", false },
    { "thread/name/set", false },
    { "thread/archive", false },
    { "thread/unarchive", false },
    { "thread/delete", false },
    { "thread/search", true },
    { "thread/compact/start", false },
    { "turn/start", false },
    { "turn/steer", false },
    { "turn/interrupt", false },
    { "review/start", false },
    { "command/exec", false },
    { "command/exec/write", false },
    { "command/exec/resize", false },
    { "command/exec/terminate", false },
    { "skills/list", true },
    { "skills/extraRoots/set", false },
    { "mcpServerStatus/list", true },
    { "mcpServer/oauth/login", false },
    { "config/mcpServer/reload", false },
    { "config/value/write", false },
    { "config/value/delete", false },
    { "gitDiffToRemote", true },
    { "fs/readFile", true },
    { "fs/readDirectory", true },
    { "fuzzyFileSearch", true },
} };

/// Providers whose threads need no OpenAI account.
bool needs_no_openai_account(std::string_view provider)
{
    // Any name not listed here, even an unknown one, goes through the OpenAI account check.
    return provider == "openrouter" || provider == "lmstudio" || provider == "lmstudio_brenvolt"
        || provider == "brenvolt-lmstudio";
}

/// Methods that run the model with OpenAI credentials: they hold the use lock and have their
/// provider checked against the account.
bool uses_openai(std::string_view method)
{
    return is_codex_thread_start(method) || method == "turn/start" || method == "turn/steer" || method == "review/start"
        || method == "thread/compact/start";
}

// A steer holds the use lock like the others, but skips the provider lookup and the account read.
bool checks_provider(std::string_view method)
{
    return uses_openai(method) && method != "turn/steer";
}

// Marks a sentence as a refusal made before dispatch, so it fits only while the page's own request
// has not been sent. Failures of the helper reads, such as "thread/read", still qualify.
std::unexpected<std::string> wrapped(std::string_view sentence)
{
    return std::unexpected(native_predispatch_refusal(sentence));
}

// A value that is no object, a missing member and a member that is not text all give nothing, so
// callers cannot tell them apart.
std::optional<std::string> rpc_text_member(const Json& value, const char* name)
{
    if (!value.is_object())
        return std::nullopt;
    auto found = value.find(name);
    if (found == value.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// The server is borrowed across the wait, so the caller must hold its shared_ptr until the answer
// arrives.
asio::awaitable<Reply> send_to(AppServer& server, std::string method, Json params)
{
    auto sending = server.send_request(std::move(method), std::move(params));
    auto answer = co_await std::move(sending);
    co_return answer;
}

// Answers a copy, because a reference into the map would outlive the shared lock.
std::optional<std::string> recorded_provider(AppServer& server, const std::string& thread_id)
{
    std::shared_lock lock(server.thread_providers_mutex);
    auto found = server.thread_providers.find(thread_id);
    if (found == server.thread_providers.end())
        return std::nullopt;
    return found->second;
}

// The provider a thread start, a turn or a review runs with: the one the request names, else
// the thread's, as the server recorded it or answers it.
asio::awaitable<Reply> effective_provider(AppServer& server, std::string_view method, const Json& params)
{
    // A start that names no provider falls through to the thread it gives. With "threadId" "t1"
    // and t1 recorded as "openrouter" the answer is "openrouter"; with no "threadId" it is
    // "openai".
    if (is_codex_thread_start(method))
        if (auto provider = codex_requested_provider(params))
            co_return Json(*provider);
    auto thread_id = rpc_text_member(params, "threadId");
    if (!thread_id)
        co_return Json("openai");
    if (auto provider = recorded_provider(server, *thread_id))
        co_return Json(*provider);
    // Only the thread's "modelProvider" is needed, so its turns are left out.
    auto reading = send_to(server, "thread/read", Json { { "threadId", *thread_id }, { "includeTurns", false } });
    auto read = co_await std::move(reading);
    if (!read)
        co_return wrapped(read.error());
    const Json* thread = read->is_object() && read->contains("thread") ? &(*read)["thread"] : nullptr;
    auto provider = thread ? rpc_text_member(*thread, "modelProvider") : std::nullopt;
    // A thread whose provider cannot be read is refused, not taken as "openai"; that default is
    // only for requests without a "threadId".
    if (!provider)
        co_return wrapped("Could not verify this thread's provider. Reopen the thread before sending.");
    co_return Json(*provider);
}

// May send up to two requests ahead of the page's own: "thread/read" when the thread's provider is
// not recorded, and "account/read" when the provider needs an OpenAI account. For "openrouter" it
// ends before the account is read.
asio::awaitable<std::expected<void, std::string>> check_provider_account(
    provider_auth::ProviderAuthState& auth, AppServer& server, std::string_view method, const Json& params)
{
    auto finding = effective_provider(server, method, params);
    auto provider = co_await std::move(finding);
    if (!provider)
        co_return std::unexpected(std::move(provider).error());
    // get_ref throws on a value that is not text, so effective_provider must keep answering a JSON
    // string whenever it succeeds.
    if (needs_no_openai_account(provider->get_ref<const std::string&>()))
        co_return std::expected<void, std::string> {};
    auto reading = send_to(server, "account/read", Json { { "refreshToken", false } });
    auto account = co_await std::move(reading);
    if (!account)
        co_return wrapped(account.error());
    if (auto agrees = provider_auth::assert_openai_account(auth, *account); !agrees)
        co_return wrapped(agrees.error());
    co_return std::expected<void, std::string> {};
}

// The bridges a native thread inherits from Codex's configuration layers, merged with its own.
asio::awaitable<std::expected<void, std::string>> check_inherited_bridges(
    agents::ChildAgentState& bridges, AppServer& server, const std::string& method, const Json& params)
{
    auto cwd = native_startup_cwd(params);
    if (!cwd)
        co_return std::unexpected(std::move(cwd).error());
    auto reading = send_to(server, "config/read", Json { { "cwd", *cwd }, { "includeLayers", false } });
    auto read = co_await std::move(reading);
    if (!read)
        co_return std::unexpected("Could not verify inherited Tavrin Zedi bridges. The native thread was not "
                                  "started; retry after the Codex runtime is available.");
    // An answer without "config" is passed on as null, not treated as a failure.
    const Json inherited = read->is_object() && read->contains("config") ? (*read)["config"] : Json(nullptr);
    auto effective = native_codex_effective_bridge_params(params, inherited);
    if (!effective)
        co_return wrapped(effective.error());
    // The merged parameters serve only this check; the request itself goes out with the caller's
    // params, which are const here.
    auto verifying = verify_native_codex_bridges(bridges, method, *effective);
    auto verified = co_await std::move(verifying);
    if (!verified)
        co_return wrapped(verified.error());
    co_return std::expected<void, std::string> {};
}

// Lays the stored billing choice over an "account/read" answer. A choice that is not set and one
// that could not be read both show as null.
void add_billing(provider_auth::ProviderAuthState& auth, Json& result)
{
    if (!result.is_object())
        return;
    auto stored = provider_auth::read_billing(auth);
    if (stored && stored->openai)
        result["billing"] = std::string(provider_auth::billing_choice_text(*stored->openai));
    else
        result["billing"] = nullptr;
    // The page then sees no account, instead of one that assert_openai_account refused.
    if (!provider_auth::assert_openai_account(auth, result))
        result["account"] = nullptr;
}

// After a request failed on a server that then died: a new server, and the saved read-only
// request once more on it.
asio::awaitable<Reply> repeat_after_death(
    RuntimeState& runtime, const std::string& method, std::optional<Json> saved, std::string failure)
{
    // The server is brought back even when nothing will be repeated, so the next call can find a
    // running one.
    auto restarting = ensure_codex_runtime(runtime);
    auto restarted = co_await std::move(restarting);
    if (!restarted)
        co_return std::unexpected(
            fmt::format("{}. Tavrin Zedi also could not restart the runtime: {}", failure, restarted.error()));
    if (!saved)
        co_return std::unexpected(
            fmt::format("{}. The runtime was restarted; retry the action if it did not complete.", failure));
    // Checked again because the new server may report another version than the one the parameters
    // were first checked against.
    if (auto checked = validate_native_codex_runtime(method, *saved, (*restarted)->version_text); !checked)
        co_return std::unexpected(std::move(checked).error());
    // The outcome is final either way: a second death is answered as a failure, with no further
    // repeat.
    auto repeating = send_to(**restarted, method, std::move(*saved));
    auto answer = co_await std::move(repeating);
    co_return answer;
}

// Checks that need no server come before admission, so a refused request starts none. method and
// params are taken by value because the coroutines awaited here borrow them from this frame; entry
// is borrowed from the caller, who must keep it until this road ends.
asio::awaitable<Reply> main_road(CodexRpcServices services, const CodexRpcMethod& entry, std::string method,
    Json params, std::optional<std::string> expected_instance)
{
    if (auto annotated = normal_chat::annotate_codex(method, params); !annotated)
        co_return wrapped(annotated.error());
    if (auto enforced = enforce_codex_delegation_config(method, params); !enforced)
        co_return wrapped(enforced.error());
    // Runs after the two calls above, which may change params, so it judges the parameters as they
    // leave them.
    auto validating = validate_rpc_params(method, params);
    if (auto validated = co_await std::move(validating); !validated)
        co_return wrapped(validated.error());
    auto verifying = verify_native_codex_bridges(services.bridges, method, params);
    if (auto verified = co_await std::move(verifying); !verified)
        co_return wrapped(verified.error());

    // Admission comes before the server is obtained, and its guard lives until this coroutine
    // ends, so it covers start-up, the checks, the request and a repeat after a death.
    auto admitted = services.runtime.codex_lifecycle->begin_rpc_call(method);
    if (!admitted)
        co_return wrapped(admitted.error());
    RuntimeRpcGuard rpc_guard = std::move(*admitted);

    auto obtaining = ensure_codex_runtime(services.runtime);
    auto obtained = co_await std::move(obtaining);
    if (!obtained)
        co_return std::unexpected(std::move(obtained).error());
    std::shared_ptr<AppServer> server = std::move(*obtained);
    // The page may name the instance it last saw. If another one is running by now, nothing is
    // sent; without an expectation any instance will do.
    if (expected_instance && *expected_instance != server->instance_id)
        co_return std::unexpected("TAVRIN_NOT_DISPATCHED: The Codex runtime changed before this action was "
                                  "dispatched. Read the conversation's runtime state again.");
    if (auto checked = validate_native_codex_runtime(method, params, server->version_text); !checked)
        co_return wrapped(checked.error());

    // check_provider_account wraps its own refusals, so they are passed on unchanged; wrapping
    // here would do it twice.
    if (checks_provider(method)) {
        auto checking = check_provider_account(services.auth, *server, method, params);
        if (auto checked = co_await std::move(checking); !checked)
            co_return std::unexpected(std::move(checked).error());
    }
    if (requests_native_codex(method, params)) {
        auto checking = check_inherited_bridges(services.bridges, *server, method, params);
        if (auto checked = co_await std::move(checking); !checked)
            co_return std::unexpected(std::move(checked).error());
    }
    // Needs a server in hand, because the relay's address is that server's. It runs after the
    // checks, which therefore do not see what it adds.
    if (is_codex_thread_start(method))
        inject_openrouter_proxy_config(params, server->relay_base_url);

    std::optional<Json> saved;
    // The copy must be taken before params is moved into the request below. Other methods get
    // none: a "turn/start" sent twice could run the turn twice.
    if (entry.read_only)
        saved = params;
    auto sending = send_to(*server, method, std::move(params));
    auto answer = co_await std::move(sending);
    if (!answer) {
        // Only a failure that left the server dead is a death; anything else is final.
        if (server->running.load(std::memory_order_acquire))
            co_return answer;
        // A request the server held when it died may be what ended it: sent again, it would end
        // the new server too, and every turn running there. Only one that never reached the
        // server whole is repeated.
        if (answer.error() == codex_closed_before_answer)
            saved.reset();
        // Lets go of the dead server before a new one is obtained. A "model/list" that failed with
        // some other error is now repeated; one that failed with codex_closed_before_answer, or a
        // "turn/start", only gets the restart and a sentence asking the user to retry.
        server.reset();
        auto repeating = repeat_after_death(services.runtime, method, std::move(saved), std::move(answer).error());
        answer = co_await std::move(repeating);
        if (!answer)
            co_return answer;
    }
    // An answer from the repeat is rewritten here too. method is still whole because send_to was
    // given a copy of it, while params was moved away.
    if (method == "account/read")
        add_billing(services.auth, *answer);
    bound_thread_previews(method, *answer);
    co_return answer;
}

}

// The copied entry stays valid, since its name views a string literal.
std::optional<CodexRpcMethod> find_codex_rpc_method(std::string_view method)
{
    for (const auto& entry : allowed_methods)
        if (entry.name == method)
            return entry;
    return std::nullopt;
}

asio::awaitable<Reply> codex_rpc(CodexRpcServices services, std::string method, Json params)
{
    std::optional<std::string> expected_instance;
    // The member is meant for this bridge, so it is erased before the parameters are checked or
    // forwarded. Null counts as no expectation, while a number such as 5 is refused. The value is
    // moved out first because erasing destroys it.
    if (params.is_object()) {
        if (auto found = params.find("expectedRuntimeInstance"); found != params.end()) {
            Json expected = std::move(*found);
            params.erase(found);
            if (expected.is_string())
                expected_instance = expected.get<std::string>();
            else if (!expected.is_null())
                co_return std::unexpected("TAVRIN_NOT_DISPATCHED: Invalid expected runtime identity.");
        }
    }
    auto entry = find_codex_rpc_method(method);
    if (!entry)
        co_return wrapped(fmt::format("Tavrin Zedi's desktop bridge does not allow the RPC method `{}`", method));
    if (auto readable = check_codex_param_nesting(params); !readable)
        co_return wrapped(readable.error());

    // Held until the call ends, whatever the outcome.
    std::optional<provider_auth::ChangeGuard> change_guard;
    std::optional<provider_auth::UseGuard> use_guard;
    bool account_change = method == "account/logout" || method == "account/login/start";
    if (account_change) {
        auto changing = provider_auth::begin_change(services.auth, AuthProvider::openai);
        auto change = co_await std::move(changing);
        if (!change)
            co_return wrapped(change.error());
        change_guard.emplace(std::move(*change));
    }
    // begin_use is not awaited: it answers at once with a guard or a refusal, whereas begin_change
    // above may suspend.
    if (uses_openai(method)) {
        auto use = provider_auth::begin_use(services.auth, AuthProvider::openai);
        if (!use)
            co_return wrapped(use.error());
        use_guard.emplace(std::move(*use));
    }
    // This refusal and the sign-in ones below come before a road is chosen, so none of them starts
    // a server.
    if (method == "account/rateLimits/read") {
        auto billing = provider_auth::openai_billing(services.auth);
        if (!billing)
            co_return wrapped(billing.error());
        if (*billing == BillingChoice::apiKey)
            co_return wrapped("API key billing has no ChatGPT subscription quota. View API spend in the provider "
                              "dashboard.");
    }
    if (method == "account/login/start") {
        auto billing = provider_auth::openai_billing(services.auth);
        if (!billing)
            co_return wrapped(billing.error());
        if (*billing == BillingChoice::apiKey)
            co_return wrapped("Choose Subscription for OpenAI in Models & accounts before signing in with ChatGPT. "
                              "Tavrin Zedi never changes billing automatically.");
        // The second name is the real program's device-code sign-in.
        auto type = rpc_text_member(params, "type");
        // An empty optional differs from both texts, so a missing "type" is refused just like an
        // unknown one.
        if (type != "chatgpt" && type != "chatgptDeviceCode")
            co_return wrapped("Add an OpenAI API key in Settings \u203a Models & accounts.");
    }
    // The road is awaited here and not handed back to the caller, so that change_guard stays held
    // in this frame until the road ends.
    if (account_change) {
        auto road = codex_account_road(services.runtime, std::move(method), std::move(params));
        auto answer = co_await std::move(road);
        co_return answer;
    }
    auto road = main_road(services, *entry, std::move(method), std::move(params), std::move(expected_instance));
    auto answer = co_await std::move(road);
    co_return answer;
}

}
