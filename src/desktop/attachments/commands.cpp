#include "desktop/attachments/commands.hpp"

#include <fmt/format.h>

#include "desktop/attachments/image_attachments.hpp"
#include "base/async_runtime.hpp"
#include "ipc/command_registry.hpp"

namespace tavrin_vazi_lib::attachments {

namespace {

using boost::asio::awaitable;
using nlohmann::json;

CommandResult as_result(std::expected<std::string, std::string> path)
{
    if (!path)
        return std::unexpected(std::move(path).error());
    return json(std::move(*path));
}

}

void register_commands(CommandRegistry& registry)
{
    registry.add_task("save_pasted_image", [](CommandInvocation call) -> awaitable<CommandResult> {
        auto data = call.required<std::string>("dataBase64");
        if (!data)
            co_return std::unexpected(data.error());
        auto extension = call.required<std::string>("extension");
        if (!extension)
            co_return std::unexpected(extension.error());
        auto display_name = call.optional<std::string>("displayName");
        if (!display_name)
            co_return std::unexpected(display_name.error());
        try {
            co_return as_result(co_await run_blocking(
                [&] { return save_pasted_image(*data, *extension, *display_name); }));
        } catch (const std::exception& error) {
            co_return std::unexpected(fmt::format("Could not save the pasted image: {}", error.what()));
        }
    });

    registry.add_task("persist_image_attachment", [](CommandInvocation call) -> awaitable<CommandResult> {
        auto path = call.required<std::string>("path");
        if (!path)
            co_return std::unexpected(path.error());
        auto display_name = call.optional<std::string>("displayName");
        if (!display_name)
            co_return std::unexpected(display_name.error());
        try {
            co_return as_result(co_await run_blocking(
                [&] { return persist_image_attachment(*path, *display_name); }));
        } catch (const std::exception&) {
            co_return std::unexpected("Could not preserve the attached image: background task failed");
        }
    });

    registry.add_task("prepare_image_preview", [](CommandInvocation call) -> awaitable<CommandResult> {
        auto path = call.required<std::string>("path");
        if (!path)
            co_return std::unexpected(path.error());
        try {
            auto prepared = co_await run_blocking([&] { return prepare_image_preview(*path); });
            if (!prepared)
                co_return std::unexpected(prepared.error());
            co_return json(nullptr);
        } catch (const std::exception& error) {
            co_return std::unexpected(fmt::format("Could not open the attached image: {}", error.what()));
        }
    });
}

}
