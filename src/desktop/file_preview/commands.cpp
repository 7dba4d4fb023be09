#include "desktop/file_preview/commands.hpp"

#include <fmt/format.h>

#include "desktop/file_preview/file_preview.hpp"
#include "base/async_runtime.hpp"
#include "ipc/command_registry.hpp"

namespace tavrin_vazi_lib::file_preview {

namespace {

using boost::asio::awaitable;
using nlohmann::json;

}

void register_commands(CommandRegistry& registry)
{
    registry.add_task("preview_project_file", [](CommandInvocation call) -> awaitable<CommandResult> {
        auto root = call.required<std::string>("root");
        if (!root)
            co_return std::unexpected(root.error());
        auto path = call.required<std::string>("path");
        if (!path)
            co_return std::unexpected(path.error());
        try {
            auto preview = co_await run_blocking([&] { return preview_sync(*root, *path); });
            if (!preview)
                co_return std::unexpected(preview.error());
            json answer = json::object();
            answer["text"] = std::move(preview->text);
            answer["truncated"] = preview->truncated;
            answer["binary"] = preview->binary;
            co_return answer;
        } catch (const std::exception& error) {
            co_return std::unexpected(fmt::format("Could not finish the file preview: {}", error.what()));
        }
    });

    registry.add_task("export_text_file", [](CommandInvocation call) -> awaitable<CommandResult> {
        auto path = call.required<std::string>("path");
        if (!path)
            co_return std::unexpected(path.error());
        auto contents = call.required<std::string>("contents");
        if (!contents)
            co_return std::unexpected(contents.error());
        try {
            auto written = co_await run_blocking([&] { return export_text_sync(*path, *contents); });
            if (!written)
                co_return std::unexpected(written.error());
            co_return json(nullptr);
        } catch (const std::exception& error) {
            co_return std::unexpected(fmt::format("Could not export the text file: {}", error.what()));
        }
    });
}

}
