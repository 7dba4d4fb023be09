/*
 * Registers file preview and text export as tasks that decode their arguments and then run the
 * synchronous file_preview functions through TAVRIN_RUN_BLOCKING. The path rules and size limits
 * are applied in those functions, not in the handlers. A preview answers with a record, while an
 * export has no value to return.
 */
#include "desktop/file_preview/commands.hpp"

#include "desktop/file_preview/file_preview.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"

namespace tavrin_vazi_lib::file_preview {

namespace {

using nlohmann::json;
using namespace command_helpers;

}

void register_commands(CommandRegistry& registry)
{
    registry.add_task("preview_project_file", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(root, call.required<std::string>("root"));
        TAVRIN_DECODE(path, call.required<std::string>("path"));
        TAVRIN_RUN_BLOCKING("Could not finish the file preview: {}",
            [root = std::move(*root), path = std::move(*path)]() -> CommandResult {
                auto preview = preview_sync(root, path);
                if (!preview)
                    return fail(preview.error());
                // The record's members go out in their documented order.
                nlohmann::ordered_json shown;
                // The ordered type matters because plain json sorts its keys and would put
                // "binary" first.
                shown["text"] = std::move(preview->text);
                shown["truncated"] = preview->truncated;
                // A file can be both truncated and binary; its text is then empty.
                shown["binary"] = preview->binary;
                return answer_value(shown);
            });
    });

    registry.add_task("export_text_file", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(path, call.required<std::string>("path"));
        TAVRIN_DECODE(contents, call.required<std::string>("contents"));
        TAVRIN_RUN_BLOCKING("Could not export the text file: {}",
            [path = std::move(*path), contents = std::move(*contents)] { return answer_null(export_text_sync(path, contents)); });
    });
}

}
