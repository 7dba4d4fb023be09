#include "provider_auth/api_key_commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/secret_text.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/shared_state.hpp"
#include "provider_auth/api_keys.hpp"
#include "provider_auth/arguments.hpp"
#include "provider_auth/billing.hpp"
#include "provider_auth/codex_refresh.hpp"
#include "provider_auth/codex_sign_out.hpp"
#include "provider_auth/provider_locks.hpp"
#include "provider_auth/state_sentences.hpp"
#include "release_qa/release_qa.hpp"
#include "runtimes/claude/claude_state.hpp"
#include "runtimes/common/runtime_state.hpp"

// The settings page saves and removes the OpenAI and Anthropic keys and connects the saved
// OpenAI key to Codex. The key text goes to the credential store and to Codex only; every
// answer is null or a sentence.

namespace tavrin_vazi_lib::provider_auth {

namespace {

using namespace command_helpers;

// Nothing else may run with the provider's credentials while its key changes: Claude must
// be idle, and Codex must have let go of an OpenAI API-key sign-in.
boost::asio::awaitable<std::expected<void, std::string>> prepare_key_change(
    SharedState& app, AuthProvider provider, bool saving)
{
    auto runtime = app.try_get<RuntimeState>();
    if (!runtime)
        co_return std::unexpected(runtime_state_missing);
    if (provider == AuthProvider::anthropic) {
        auto claude = app.try_get<ClaudeState>();
        if (!claude)
            co_return std::unexpected(claude_state_missing);
        auto checking = ensure_claude_idle(*claude, *runtime);
        auto idle = co_await std::move(checking);
        co_return idle;
    }
    // A removal relies on the refresh reservation alone to refuse while Codex works.
    if (saving) {
        if (auto idle = runtime->codex->auth_change_idle(); !idle)
            co_return idle;
    }
    auto signing_out = sign_out_codex_api_key(*runtime, saving);
    auto signed_out = co_await std::move(signing_out);
    co_return signed_out;
}

// Saves the key (`key`) or removes it (none). The change guard goes to the store write and
// stays held until the store has answered.
CommandTask change_api_key(SharedState& app, AuthProvider provider, std::optional<std::string> key)
{
    WipedOnExit wipe_key(key);
    if (auto allowed = release_qa::require_providers(); !allowed)
        co_return fail(allowed.error());
    auto state = app.try_get<ProviderAuthState>();
    if (!state)
        co_return fail(provider_state_missing);
    if (key) {
        auto valid = validate_api_key(provider == AuthProvider::anthropic, *key);
        wipe(*key);
        if (!valid)
            co_return fail(valid.error());
        key = std::move(*valid);
    }
    auto changing = begin_change(*state, provider);
    auto change = co_await std::move(changing);
    if (!change)
        co_return fail(change.error());
    auto preparing = prepare_key_change(app, provider, key.has_value());
    auto prepared = co_await std::move(preparing);
    if (!prepared)
        co_return fail(prepared.error());
    auto storing = store_api_key(app, provider, std::move(key), std::move(*change));
    auto stored = co_await std::move(storing);
    co_return answer_null(std::move(stored));
}

// Signs the Codex app server in with the saved OpenAI key, on a fresh app server.
CommandTask use_openai_api_key(SharedState& app)
{
    if (auto allowed = release_qa::require_providers(); !allowed)
        co_return fail(allowed.error());
    auto state = app.try_get<ProviderAuthState>();
    if (!state)
        co_return fail(provider_state_missing);
    auto runtime = app.try_get<RuntimeState>();
    if (!runtime)
        co_return fail(runtime_state_missing);
    auto changing = begin_change(*state, AuthProvider::openai);
    auto change = co_await std::move(changing);
    if (!change)
        co_return fail(change.error());

    auto stored = read_billing(*state);
    if (!stored)
        co_return fail(stored.error());
    if (!stored->openai)
        co_return fail(billing_read_error);
    if (*stored->openai == BillingChoice::subscription)
        co_return fail("Choose API key billing for OpenAI first. Saving or connecting a key never switches billing "
                       "automatically.");

    auto reading = read_api_key(*state, AuthProvider::openai);
    auto lookup = co_await std::move(reading);
    switch (lookup.kind) {
    case ApiKeyLookup::Kind::Missing:
        co_return fail("Save an OpenAI API key first.");
    case ApiKeyLookup::Kind::Unavailable:
        co_return fail(
            "The OS credential store didn't return the OpenAI API key. Check for a system prompt, then try again.");
    case ApiKeyLookup::Kind::Saved:
        break;
    }

    auto codex = runtime->codex;
    auto reserving = CodexRefresh::reserve(codex);
    if (!reserving)
        co_return fail(std::move(reserving).error());
    auto reservation = std::move(*reserving);
    auto stopping = codex->stop_codex_runtime();
    auto stopped = co_await std::move(stopping);
    if (!stopped)
        co_return fail(std::move(stopped).error());
    auto retiring = codex->retire_codex_runtime();
    auto server = co_await std::move(retiring);
    if (!server)
        co_return fail(std::move(server).error());
    auto signing_in = codex->send_request(**server, "account/login/start",
        nlohmann::json { { "type", "apiKey" }, { "apiKey", std::move(lookup.key) } });
    auto signed_in = co_await std::move(signing_in);
    if (!signed_in)
        co_return fail("Codex did not accept the OpenAI API key sign-in. Check the key, then try again.");
    auto type = signed_in->is_object() ? signed_in->value("type", nlohmann::json()) : nlohmann::json();
    if (type != "apiKey")
        co_return fail(
            "Codex did not confirm the OpenAI API key sign-in. Refresh Models & accounts to check its state.");
    co_return nlohmann::json(nullptr);
}

}

void register_api_key_commands(CommandRegistry& registry)
{
    registry.add_task("provider_api_key_save", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(provider, call.required<AuthProvider>("provider"));
        TAVRIN_DECODE(api_key, call.required<std::string>("apiKey"));
        call.forget_text("apiKey");
        auto pending = change_api_key(call.state(), *provider, std::move(*api_key));
        auto result = co_await std::move(pending);
        co_return result;
    });
    registry.add_task("provider_api_key_remove", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(provider, call.required<AuthProvider>("provider"));
        auto pending = change_api_key(call.state(), *provider, std::nullopt);
        auto result = co_await std::move(pending);
        co_return result;
    });
    registry.add_task("openai_api_key_use", [](CommandInvocation call) -> CommandTask {
        auto pending = use_openai_api_key(call.state());
        auto result = co_await std::move(pending);
        co_return result;
    });
}

}
