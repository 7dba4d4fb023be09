/*
 * Registers font import, reading and removal as tasks that decode their arguments first and then
 * do the file work through TAVRIN_RUN_BLOCKING. Import answers with a stored file name, which the
 * caller passes back to read or remove that font. Failures of import and reading carry the text of
 * the custom_fonts functions.
 */
#include "desktop/custom_fonts/commands.hpp"

#include "desktop/custom_fonts/custom_fonts.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"

namespace tavrin_vazi_lib::custom_fonts {

namespace {

using nlohmann::json;
using namespace command_helpers;

}

void register_commands(CommandRegistry& registry)
{
    registry.add_task("custom_font_import", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(path, call.required<std::string>("path"));
        // The path is moved into the lambda, so the work owns its argument.
        TAVRIN_RUN_BLOCKING("Could not read the font file: {}", [path = std::move(*path)]() -> CommandResult {
            auto imported = import_font(path);
            if (!imported)
                return fail(imported.error());
            json font = json::object();
            font["file"] = imported->file;
            font["name"] = imported->name;
            return font;
        });
    });

    registry.add_task("custom_font_read", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(file, call.required<std::string>("file"));
        TAVRIN_RUN_BLOCKING("Could not load the custom font: {}", [file = std::move(*file)]() -> CommandResult {
            auto bytes = read_stored_font(file);
            if (!bytes)
                return fail(bytes.error());
            // The font goes out as RawBytes, not as a JSON object like the import's answer.
            return RawBytes { std::move(*bytes) };
        });
    });

    registry.add_task("custom_font_remove", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(file, call.required<std::string>("file"));
        TAVRIN_RUN_BLOCKING("Could not remove the custom font: {}",
            [file = std::move(*file)] { return answer_null(remove_stored_font(file)); });
    });
}

}
