/*
 * Builds the tool statuses for one project by taking the general record and overriding the entries
 * that cannot be used there. project_status checks the ids, resolves the folder and finds the
 * storage state, then hands over to project_status_for_root. That function awaits the record and a
 * settings copy before the per-tool checks go to the blocking pool, and the work owns copies of
 * what it uses, so it refers to nothing in the coroutine.
 */
#include "language_tools/project_status.hpp"

#include "base/async_runtime.hpp"
#include "language_tools/catalog.hpp"
#include "language_tools/launch_safety.hpp"
#include "language_tools/launches.hpp"
#include "language_tools/status.hpp"
#include "language_tools/storage.hpp"

namespace tavrin_vazi_lib::language_tools {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using Answer = std::expected<ordered_json, std::string>;

asio::awaitable<Answer> project_status(fs::path project, std::string permission, std::optional<std::vector<std::string>> ids)
{
    // Checked before any file access: one unknown id refuses the whole request.
    if (ids)
        for (const auto& id : *ids)
            if (!is_known_tool(id))
                co_return std::unexpected(std::string("Unknown language tool."));
    std::error_code error;
    // A NUL would cut the path short in the system call, so it gives an empty path and the same
    // refusal. canonical also resolves links and fails when the folder does not exist.
    auto canonical = project.native().find('\0') == std::string::npos ? fs::canonical(project, error) : fs::path();
    if (error || canonical.empty())
        co_return std::unexpected(std::string("The thread's project folder is unavailable."));
    auto found = root();
    if (!found)
        co_return std::unexpected(found.error());
    auto state = runtime(*found);
    if (!state)
        co_return std::unexpected(state.error());
    auto answering = project_status_for_root(*found, *state, canonical, std::move(permission), std::move(ids));
    co_return co_await std::move(answering);
}

asio::awaitable<Answer> project_status_for_root(
    fs::path root, std::shared_ptr<LanguageToolRuntime> state, fs::path project, std::string permission, std::optional<std::vector<std::string>> ids)
{
    Answer record;
    // Given ids limit the record to those tools at the current generation; without ids the full
    // snapshot is used.
    if (ids) {
        auto building = tool_statuses(root, state, state->generation.load(), std::move(ids));
        record = co_await std::move(building);
    } else {
        auto building = snapshot(root, state);
        record = co_await std::move(building);
    }
    if (!record)
        co_return record;
    auto settings = co_await state->copy_settings();
    // The launch checks read the file system: on the blocking pool.
    auto work = [built = std::move(*record), settings = std::move(settings), root, project, permission]() mutable -> Answer {
        SystemBinaryMemo memo;
        for (auto& status : built["tools"]) {
            auto id = status["id"].get<std::string>();
            std::optional<std::string> reason;
            // The first matching reason wins: permission, then the user's switch, then the project
            // rule. Launches are therefore looked up only for tools that pass the first two.
            if (!server_allowed_in_mode(id, permission)) {
                reason = "Project queries for this server require Full access because it may evaluate executable project configuration.";
            } else if (!status["enabled"].get<bool>()) {
                reason = "This language tool is disabled in Settings.";
            } else {
                const auto* row = find_tool(id);
                if (!row)
                    return std::unexpected(std::string("Unknown language tool."));
                // A tool without launches skips this loop and keeps the state the record gave it.
                for (const auto& launch : launches(*row, managed_prefix(root, settings, row->id))) {
                    if (auto valid = validate_launch_project(launch, project); !valid) {
                        reason = valid.error();
                        break;
                    }
                }
            }
            // Only these three fields are replaced, so the rest of the entry still describes the
            // tool as the record found it.
            if (reason) {
                status["state"] = "unavailable";
                status["health"] = "unverified";
                status["detail"] = *reason;
            }
        }
        return std::move(built);
    };
    auto pending = run_blocking(std::move(work));
    co_return co_await std::move(pending);
}

}
