#include "desktop/spelling/commands.hpp"

#include "ipc/command_registry.hpp"
#include "platform/spell_checker.hpp"
#include "desktop/spelling/spelling_suggestions.hpp"

namespace tavrin_vazi_lib::spelling {

void register_commands(CommandRegistry& registry)
{
    registry.add_task("spelling_suggestions", [](CommandInvocation call) -> boost::asio::awaitable<CommandResult> {
        auto word = call.required<std::string>("word");
        if (!word)
            co_return std::unexpected(word.error());
        auto language = call.optional<std::string>("language");
        if (!language)
            co_return std::unexpected(language.error());
        auto answer = co_await spelling_suggestions(platform::system_spell_checker(), std::move(*word), std::move(*language));
        if (!answer)
            co_return std::unexpected(answer.error());
        co_return to_json(*answer);
    });
}

}
