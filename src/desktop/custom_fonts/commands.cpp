#include "desktop/custom_fonts/commands.hpp"

#include <fmt/format.h>

#include "desktop/custom_fonts/custom_fonts.hpp"
#include "base/async_runtime.hpp"
#include "ipc/command_registry.hpp"

namespace tavrin_vazi_lib::custom_fonts {

namespace {

using boost::asio::awaitable;
using nlohmann::json;

}

void register_commands(CommandRegistry& registry)
{
    registry.add_task("custom_font_import", [](CommandInvocation call) -> awaitable<CommandResult> {
        auto path = call.required<std::string>("path");
        if (!path)
            co_return std::unexpected(path.error());
        try {
            auto imported = co_await run_blocking([&] { return import_font(*path); });
            if (!imported)
                co_return std::unexpected(imported.error());
            json answer = json::object();
            answer["file"] = imported->file;
            answer["name"] = imported->name;
            co_return answer;
        } catch (const std::exception& error) {
            co_return std::unexpected(fmt::format("Could not read the font file: {}", error.what()));
        }
    });

    registry.add_task("custom_font_read", [](CommandInvocation call) -> awaitable<CommandResult> {
        auto file = call.required<std::string>("file");
        if (!file)
            co_return std::unexpected(file.error());
        try {
            auto bytes = co_await run_blocking([&] { return read_stored_font(*file); });
            if (!bytes)
                co_return std::unexpected(bytes.error());
            co_return RawBytes { std::move(*bytes) };
        } catch (const std::exception& error) {
            co_return std::unexpected(fmt::format("Could not load the custom font: {}", error.what()));
        }
    });

    registry.add_task("custom_font_remove", [](CommandInvocation call) -> awaitable<CommandResult> {
        auto file = call.required<std::string>("file");
        if (!file)
            co_return std::unexpected(file.error());
        try {
            auto removed = co_await run_blocking([&] { return remove_stored_font(*file); });
            if (!removed)
                co_return std::unexpected(removed.error());
            co_return json(nullptr);
        } catch (const std::exception& error) {
            co_return std::unexpected(fmt::format("Could not remove the custom font: {}", error.what()));
        }
    });
}

}
