/*
 * Connects named commands to voice input: a handler decodes its arguments, fetches shared state
 * from the app, hands the work on and turns the outcome into a JSON answer or an error sentence.
 * The direct commands answer without suspending; the task commands are coroutines that take the
 * invocation by value, so it lives as long as they do. Handlers that need keys or endpoints first
 * build a TranscriptionContext, which comes back empty while the state or the keys are not
 * registered. Live dictation registers its own commands through the call at the end.
 */
#include "transcription/commands.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"
#include "provider_auth/key_state.hpp"
#include "provider_auth/model_service_keys.hpp"
#include "provider_auth/model_service_settings.hpp"
#include "transcription/keys.hpp"
#include "transcription/live_commands.hpp"
#include "transcription/models.hpp"
#include "transcription/upload.hpp"

namespace tavrin_vazi_lib::transcription {

namespace {

using namespace command_helpers;
using namespace boost::asio::experimental::awaitable_operators;
using provider_auth::ApiKeyLookup;

constexpr const char* state_missing = "Voice input is not ready yet. Try again in a moment.";

// An explicit JSON null is reported as a missing key here, before the decoder could treat it as a
// value of the wrong kind. Callers get a finished error message that names the command and the
// argument.
std::expected<TranscriptionProvider, std::string> read_provider(const CommandInvocation& call)
{
    auto value = call.required_value("provider");
    if (!value)
        return std::unexpected(std::move(value).error());
    if (value->is_null())
        return std::unexpected(invalid_args_message(call.name(), "provider",
            fmt::format("command {} missing required key provider", call.name())));
    auto provider = decode_provider(*value);
    if (!provider)
        return std::unexpected(invalid_args_message(call.name(), "provider", provider.error()));
    return *provider;
}

// Reduces a lookup to its state alone, so the text of a saved key does not enter the status
// answer.
KeyState key_state(const ApiKeyLookup& lookup)
{
    switch (lookup.kind) {
    case ApiKeyLookup::Kind::Saved:
        return KeyState::saved;
    case ApiKeyLookup::Kind::Missing:
        return KeyState::missing;
    // Leaving the switch instead of returning here lets the last return also cover a value outside
    // the three enumerators.
    case ApiKeyLookup::Kind::Unavailable:
        break;
    }
    return KeyState::unavailable;
}

}

// Needs both the state and the keys; with either absent the result is empty and the handlers
// answer with state_missing. The endpoints are taken from the settings on each call, not
// remembered here.
std::optional<TranscriptionContext> transcription_context(SharedState& app)
{
    auto state = app.try_get<TranscriptionState>();
    auto keys = app.try_get<TranscriptionKeys>();
    if (!state || !keys)
        return std::nullopt;
    return TranscriptionContext { *state, *keys, TranscriptionEndpoints::from(model_service_settings(app)) };
}

void register_commands(CommandRegistry& registry)
{
    registry.add_direct("transcription_request_id", [](const CommandInvocation& call) -> CommandResult {
        auto state = call.state().try_get<TranscriptionState>();
        if (!state)
            return fail(state_missing);
        auto id = state->issue_request_id();
        if (!id)
            return fail(std::move(id).error());
        return nlohmann::json(std::move(*id));
    });

    registry.add_direct("transcription_cancel", [](const CommandInvocation& call) -> CommandResult {
        TAVRIN_DECODE_DIRECT(id, call.required<std::string>("id"));
        // Without a registered state there is nothing to cancel, so that case is no error: the
        // answer is null either way.
        if (auto state = call.state().try_get<TranscriptionState>())
            state->cancel(*id);
        return nlohmann::json(nullptr);
    });

    registry.add_task("transcription_transcribe", [](CommandInvocation call) -> CommandTask {
        auto context = transcription_context(call.state());
        if (!context)
            co_return fail(state_missing);
        // The recording arrives as the raw body, not as a named argument. The pointer comes from
        // the call, which this coroutine holds by value until it ends.
        const RawBody* body = call.raw_body();
        if (body == nullptr)
            co_return fail("The recording did not reach Tavrin Zedi.");
        auto transcribing = transcribe(*context, *body);
        auto text = co_await std::move(transcribing);
        if (!text)
            co_return fail(std::move(text).error());
        co_return answer_value(nlohmann::json(std::move(*text)));
    });

    registry.add_task("transcription_save_key", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(provider, read_provider(call));
        TAVRIN_DECODE(api_key, call.required<std::string>("apiKey"));
        // Called before the first possible return or suspension after decoding, so the invocation
        // is told to drop the key even when the state turns out to be missing.
        call.forget_text("apiKey");
        auto context = transcription_context(call.state());
        if (!context)
            co_return fail(state_missing);
        auto key = validate_api_key(*api_key);
        // Wiped before the result is looked at, so a refused key is covered too. The validated key
        // is a string of its own and is not affected.
        wipe(*api_key);
        if (!key)
            co_return fail(std::move(key).error());
        auto saving = update_transcription_key(context->state, context->keys, *provider, std::move(*key));
        auto saved = co_await std::move(saving);
        co_return answer_null(std::move(saved));
    });

    registry.add_task("transcription_remove_key", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(provider, read_provider(call));
        auto context = transcription_context(call.state());
        if (!context)
            co_return fail(state_missing);
        // An absent key means removal. An entry that was already gone from the store counts as a
        // successful removal.
        auto removing = update_transcription_key(context->state, context->keys, *provider, std::nullopt);
        auto removed = co_await std::move(removing);
        co_return answer_null(std::move(removed));
    });

    registry.add_task("transcription_key_status", [](CommandInvocation call) -> CommandTask {
        auto context = transcription_context(call.state());
        if (!context)
            co_return fail(state_missing);
        auto openai = read_transcription_key(context->keys, context->state.limits(), TranscriptionProvider::openai);
        auto openrouter = read_transcription_key(context->keys, context->state.limits(), TranscriptionProvider::openrouter);
        // The operator awaits both reads at the same time, so a store that does not respond costs
        // about one key_read limit (4 seconds by default) instead of two.
        auto both = co_await (std::move(openai) && std::move(openrouter));
        nlohmann::ordered_json answer = nlohmann::ordered_json::object();
        serialize_key_state_entry(answer, "openai", key_state(std::get<0>(both)));
        serialize_key_state_entry(answer, "openrouter", key_state(std::get<1>(both)));
        co_return answer_value(answer);
    });

    registry.add_task("transcription_copy_openrouter_account_key", [](CommandInvocation call) -> CommandTask {
        auto context = transcription_context(call.state());
        if (!context)
            co_return fail(state_missing);
        auto reading = read_openrouter_key();
        auto account_key = co_await std::move(reading);
        // False tells the page that there was no account key to copy, and true that it was saved.
        // A key that is refused or cannot be stored is an error instead.
        if (!account_key)
            co_return answer_value(nlohmann::json(false));
        auto key = validate_api_key(*account_key);
        wipe(*account_key);
        // The sentence from validate_api_key speaks of a pasted key. Nothing was pasted here, so
        // it is replaced by one that points to where the key can be changed.
        if (!key)
            co_return fail("The OpenRouter key saved in Models & accounts can't be used for voice input. Replace it "
                           "there, or add a separate voice input key.");
        auto saving = update_transcription_key(
            context->state, context->keys, TranscriptionProvider::openrouter, std::move(*key));
        auto saved = co_await std::move(saving);
        if (!saved)
            co_return fail(std::move(saved).error());
        co_return answer_value(nlohmann::json(true));
    });

    registry.add_task("transcription_models", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(provider, read_provider(call));
        TAVRIN_DECODE(force, call.optional<bool>("force"));
        auto context = transcription_context(call.state());
        if (!context)
            co_return fail(state_missing);
        // The arrow goes through the decode result to the optional inside it, so an omitted force
        // argument reads as false.
        auto listing = transcription_models(*context, *provider, force->value_or(false));
        auto catalog = co_await std::move(listing);
        if (!catalog)
            co_return fail(std::move(catalog).error());
        co_return answer_value(to_json(*catalog));
    });

    register_live_commands(registry);
}

}
