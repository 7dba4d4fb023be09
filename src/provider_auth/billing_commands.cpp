/*
 * Answers the commands that set how each provider is billed and the one that reports key and
 * billing states. Both setters follow one order: look up the shared states, wait for the
 * provider's change to begin, answer null at once if the choice is already stored, and only then
 * deal with running work and write the file. The OpenAI path reserves Codex and stops its app
 * server, while the Claude path requires idleness and invalidates its earlier account checks after
 * the write. The status command reads without beginning a change, and turns an unreadable billing
 * file into null choices.
 */
#include "provider_auth/billing_commands.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/shared_state.hpp"
#include "provider_auth/api_keys.hpp"
#include "provider_auth/arguments.hpp"
#include "provider_auth/billing.hpp"
#include "provider_auth/key_state.hpp"
#include "provider_auth/provider_locks.hpp"
#include "provider_auth/state_sentences.hpp"
#include "release_qa/release_qa.hpp"
#include "runtimes/claude/claude_auth.hpp"
#include "runtimes/claude/claude_state.hpp"
#include "runtimes/common/runtime_state.hpp"

namespace tavrin_vazi_lib::provider_auth {

namespace {

using namespace command_helpers;
using namespace boost::asio::experimental::awaitable_operators;

// Whether the stored choice of `provider` is already `choice` (an unreadable or unset one
// is not).
bool already_chosen(ProviderAuthState& state, AuthProvider provider, BillingChoice choice)
{
    auto stored = read_billing(state);
    if (!stored)
        return false;
    // An unset choice is an empty optional, which equals no choice, so a null entry in the file
    // still leads to a write.
    return (provider == AuthProvider::openai ? stored->openai : stored->claude) == choice;
}

// `Unavailable` leaves the switch to reach the last return, where `no_store` tells a device
// without a store from one whose store could not be used. Only the kind and that flag are looked
// at, so no key text reaches the status.
KeyState key_state_of(const ApiKeyLookup& lookup)
{
    switch (lookup.kind) {
    case ApiKeyLookup::Kind::Saved:
        return KeyState::saved;
    case ApiKeyLookup::Kind::Missing:
        return KeyState::missing;
    case ApiKeyLookup::Kind::Unavailable:
        break;
    }
    return lookup.no_store ? KeyState::no_store : KeyState::unavailable;
}

// Unset is reported as JSON null and not as a default, so the caller can tell it from a stored
// subscription choice.
nlohmann::ordered_json choice_value(const std::optional<BillingChoice>& choice)
{
    if (!choice)
        return nullptr;
    return billing_choice_text(*choice);
}

// OpenAI billing: with no Codex work admitted meanwhile, the running app server is stopped
// so the next Codex use starts under the new choice.
CommandTask set_openai_billing(SharedState& app, BillingChoice billing)
{
    if (auto allowed = release_qa::require_providers(); !allowed)
        co_return fail(allowed.error());
    auto state = app.try_get<ProviderAuthState>();
    if (!state)
        co_return fail(provider_state_missing);
    auto runtime = app.try_get<RuntimeState>();
    if (!runtime)
        co_return fail(runtime_state_missing);
    // The change has to begin before the stored choice is compared; compared earlier, the answer
    // could be outdated by another change finishing during the wait.
    auto changing = begin_change(*state, AuthProvider::openai);
    auto change = co_await std::move(changing);
    if (!change)
        co_return fail(change.error());
    if (already_chosen(*state, AuthProvider::openai, billing))
        co_return nlohmann::json(nullptr);

    auto codex = runtime->codex;
    // Reserved before the running flag is read, so that no new Codex work slips in between the
    // check, the stop and the write. The token is given back by hand, so every return added after
    // this point must call `release_refresh` first.
    auto reservation = codex->reserve_refresh(true,
        "Finish or stop active Codex work (turns, commands, sub-agents or requests) before changing how OpenAI is "
        "billed.");
    if (!reservation)
        co_return fail(reservation.error());
    bool running = false;
    {
        // The slot stays locked just for this block, long enough to read the flag, and is free
        // again before the stop is awaited. An empty slot counts as not running.
        auto slot = co_await runtime->app_server.lock();
        running = *slot && (*slot)->running.load();
    }
    // Stopping comes before writing: if the stop fails, the old choice is still the stored one and
    // the command can simply be repeated.
    if (running) {
        auto stopping = codex->stop_codex_runtime();
        auto stopped = co_await std::move(stopping);
        if (!stopped) {
            codex->release_refresh(reservation->token);
            co_return fail(stopped.error());
        }
    }
    auto writing = write_billing(*state, AuthProvider::openai, billing);
    auto written = co_await std::move(writing);
    // Released before the write's result is looked at, so success and failure both end the
    // reservation.
    codex->release_refresh(reservation->token);
    co_return answer_null(std::move(written));
}

// Claude billing: refused while Claude works; a change makes every Claude start check the
// account again.
CommandTask set_claude_billing(SharedState& app, BillingChoice billing)
{
    if (auto allowed = release_qa::require_providers(); !allowed)
        co_return fail(allowed.error());
    auto state = app.try_get<ProviderAuthState>();
    if (!state)
        co_return fail(provider_state_missing);
    auto claude = app.try_get<ClaudeState>();
    if (!claude)
        co_return fail(claude_state_missing);
    auto runtime = app.try_get<RuntimeState>();
    if (!runtime)
        co_return fail(runtime_state_missing);
    auto changing = begin_change(*state, AuthProvider::anthropic);
    auto change = co_await std::move(changing);
    if (!change)
        co_return fail(change.error());
    if (already_chosen(*state, AuthProvider::anthropic, billing))
        co_return nlohmann::json(nullptr);
    // Asked only after the comparison above, so choosing the option that is already stored
    // succeeds even while Claude is working.
    auto checking = ensure_claude_idle(*claude, *runtime);
    auto idle = co_await std::move(checking);
    if (!idle)
        co_return fail(idle.error());
    auto writing = write_billing(*state, AuthProvider::anthropic, billing);
    auto written = co_await std::move(writing);
    if (!written)
        co_return fail(written.error());
    // Done only after a successful write; a failed one leaves the stored choice as it was, and the
    // earlier account checks still match it.
    invalidate_claude_auth(app);
    co_return nlohmann::json(nullptr);
}

// Both key states and both choices; never an error. The key texts are dropped at once.
CommandTask provider_auth_status(SharedState& app)
{
    auto state = app.try_get<ProviderAuthState>();
    if (!state)
        co_return fail(provider_state_missing);
    auto openai_read = read_api_key(*state, AuthProvider::openai);
    auto anthropic_read = read_api_key(*state, AuthProvider::anthropic);
    // Both lookups are awaited together, and the tuple keeps the order of the operands: index 0 is
    // OpenAI, index 1 is Anthropic.
    auto both = co_await (std::move(openai_read) && std::move(anthropic_read));
    auto openai_key = key_state_of(std::get<0>(both));
    auto anthropic_key = key_state_of(std::get<1>(both));
    auto stored = read_billing(*state);
    auto openai_billing_choice = stored ? stored->openai : std::nullopt;
    auto stored_again = read_billing(*state);
    auto claude_billing_choice = stored_again ? stored_again->claude : std::nullopt;

    nlohmann::ordered_json status = nlohmann::ordered_json::object();
    serialize_key_state_entry(status, "openai", openai_key);
    serialize_key_state_entry(status, "anthropic", anthropic_key);
    status["openaiBilling"] = choice_value(openai_billing_choice);
    status["claudeBilling"] = choice_value(claude_billing_choice);
    co_return answer_value(status);
}

}

void register_billing_commands(CommandRegistry& registry)
{
    // The handler captures nothing and takes `call` by value, so what it uses across the wait
    // lives in its own coroutine frame and not in the lambda object.
    registry.add_task("openai_billing_set", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(billing, call.required<BillingChoice>("billing"));
        auto pending = set_openai_billing(call.state(), *billing);
        auto result = co_await std::move(pending);
        co_return result;
    });
    registry.add_task("claude_billing_set", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(billing, call.required<BillingChoice>("billing"));
        auto pending = set_claude_billing(call.state(), *billing);
        auto result = co_await std::move(pending);
        co_return result;
    });
    registry.add_task("provider_auth_status", [](CommandInvocation call) -> CommandTask {
        auto pending = provider_auth_status(call.state());
        auto result = co_await std::move(pending);
        co_return result;
    });
}

}
