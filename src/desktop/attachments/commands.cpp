/*
 * Adds three image attachment commands to a command registry. Each handler decodes its arguments,
 * moves them into a closure and hands that closure to the blocking runner, so file work stays out
 * of the coroutine body. The storing functions give a path or an error, which as_result turns into
 * the command's answer; the preview command has no value to return.
 */
#include "desktop/attachments/commands.hpp"

#include "desktop/attachments/image_attachments.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"

namespace tavrin_vazi_lib::attachments {

namespace {

using namespace command_helpers;

// The error text goes on unchanged, as the attachment functions already phrase it for the user.
CommandResult as_result(std::expected<std::string, std::string> path)
{
    if (!path)
        return fail(std::move(path).error());
    return nlohmann::json(std::move(*path));
}

}

void register_commands(CommandRegistry& registry)
{
    registry.add_task("save_pasted_image", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(data, call.required<std::string>("dataBase64"));
        TAVRIN_DECODE(extension, call.required<std::string>("extension"));
        TAVRIN_DECODE(display_name, call.optional<std::string>("displayName"));
        // The closure owns its strings because the invocation may be gone when it runs. Moving
        // also avoids copying the Base64 text, about 70 million characters for a 50 MiB image.
        TAVRIN_RUN_BLOCKING("Could not save the pasted image: {}",
            [data = std::move(*data), extension = std::move(*extension), display_name = std::move(*display_name)] {
                return as_result(save_pasted_image(data, extension, display_name));
            });
    });

    registry.add_task("persist_image_attachment", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(path, call.required<std::string>("path"));
        TAVRIN_DECODE(display_name, call.optional<std::string>("displayName"));
        TAVRIN_RUN_BLOCKING("Could not preserve the attached image: background task failed",
            [path = std::move(*path), display_name = std::move(*display_name)] {
                return as_result(persist_image_attachment(path, display_name));
            });
    });

    registry.add_task("prepare_image_preview", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(path, call.required<std::string>("path"));
        TAVRIN_RUN_BLOCKING("Could not open the attached image: {}",
            [path = std::move(*path)] { return answer_null(prepare_image_preview(path)); });
    });
}

}
