/*
 * Registers one task command that passes a word and an optional language to spelling_suggestions,
 * together with the system spell checker, and answers with what comes back.
 */
#include "desktop/spelling/commands.hpp"

#include "desktop/spelling/spelling_suggestions.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"
#include "platform/spell_checker.hpp"

namespace tavrin_vazi_lib::spelling {

namespace {

using namespace command_helpers;

}

void register_commands(CommandRegistry& registry)
{
    registry.add_task("spelling_suggestions", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(word, call.required<std::string>("word"));
        TAVRIN_DECODE(language, call.optional<std::string>("language"));
        auto pending = spelling_suggestions(platform::system_spell_checker(), std::move(*word), std::move(*language));
        // Awaiting suspends this coroutine until the suggestions are ready, so no blocking step is
        // needed here.
        auto suggestions = co_await std::move(pending);
        co_return answer(std::move(suggestions));
    });
}

}
