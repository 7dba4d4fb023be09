/*
 * Provides the commands that tell whether a model service key is saved and that save or remove
 * one, with one handler body for each kind, bound to a service's key state. A save writes the key
 * and then restarts the Codex runtime, so it can answer a failure, null, or an object carrying the
 * restart's failure.
 */
#include "provider_auth/model_service_key_commands.hpp"

#include "base/secret_text.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/shared_state.hpp"
#include "provider_auth/model_service_keys.hpp"
#include "provider_auth/state_sentences.hpp"
#include "runtimes/common/runtime_state.hpp"

namespace tavrin_vazi_lib::provider_auth {

namespace {

using namespace command_helpers;

// Whether a key is saved; never an error.
void add_status(CommandRegistry& registry, const char* name, KeyReadState& key)
{
    // The state is captured by reference and used on every later call, so it must outlive the
    // registry; the two passed below are process-wide objects.
    registry.add_task(name, [&key](CommandInvocation) -> CommandTask {
        auto reading = read_model_service_key(key);
        auto value = co_await std::move(reading);
        // False also covers a read that failed or ran past its limit, so it does not prove that
        // the store has no key.
        bool saved = value.has_value();
        wipe(value);
        co_return answer_value(nlohmann::json(saved));
    });
}

void add_save(CommandRegistry& registry, const char* name, KeyReadState& key)
{
    registry.add_task(name, [&key](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(api_key, call.required<std::string>("apiKey"));
        call.forget_text("apiKey");
        TAVRIN_REQUIRE_STATE(runtime, RuntimeState, runtime_state_missing)
        auto codex = runtime->codex;
        auto saving = save_model_service_key(key, *codex, std::move(*api_key));
        auto saved = co_await std::move(saving);
        if (!saved)
            co_return fail(std::move(saved).error());
        // Saved: a restart that failed is told apart, as the key is kept all the same.
        if (*saved)
            co_return answer_value(nlohmann::json { { "restartFailure", std::move(**saved) } });
        co_return answer_value(nlohmann::json());
    });
}

}

void register_model_service_key_commands(CommandRegistry& registry)
{
    add_status(registry, "has_openrouter_key", OPENROUTER_KEY_READ);
    add_status(registry, "has_lmstudio_key", LMSTUDIO_KEY_READ);
    add_save(registry, "save_openrouter_key", OPENROUTER_KEY_READ);
    add_save(registry, "save_lmstudio_key", LMSTUDIO_KEY_READ);
}

}
