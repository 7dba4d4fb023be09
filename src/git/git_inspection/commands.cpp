/*
 * Registers four read commands for a project's Git state: changes, history, whole diff and
 * single-file diff. Each handler decodes its arguments in the coroutine, moves them into a closure
 * and runs the matching synchronous inspection as blocking work, whose result becomes the answer.
 */
#include "git/git_inspection/commands.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "git/git_inspection/diffs.hpp"
#include "git/git_inspection/history.hpp"
#include "git/git_inspection/inspection.hpp"
#include "git/project_git/path_bytes.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"

namespace tavrin_vazi_lib::git_inspection {

namespace {

using namespace command_helpers;

}

void register_commands(CommandRegistry& registry)
{
    registry.add_task("git_project_changes", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        TAVRIN_DECODE(limit, call.optional<std::uint64_t>("limit"));
        // The closure owns its arguments, so it does not depend on the decoded locals. A missing
        // limit becomes the default here, whereas an explicit 0 is passed on as 0.
        TAVRIN_RUN_BLOCKING("Git Changes inspection failed: {}",
            [cwd = std::move(*cwd), limit = limit->value_or(default_changes_limit)] {
                return answer(changes_sync(cwd, limit));
            });
    });
    registry.add_task("git_project_history", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        TAVRIN_DECODE(offset, call.optional<std::uint64_t>("offset"));
        TAVRIN_DECODE(limit, call.optional<std::uint64_t>("limit"));
        TAVRIN_DECODE(head_oid, call.optional<std::string>("headOid"));
        // A missing offset starts at 0, but a missing head id stays an empty optional, so
        // history_sync can tell it from a given one.
        TAVRIN_RUN_BLOCKING("Git history inspection failed: {}",
            [cwd = std::move(*cwd), offset = offset->value_or(0), limit = limit->value_or(default_history_limit),
                start = std::move(*head_oid)] { return answer(history_sync(cwd, offset, limit, start)); });
    });
    registry.add_task("git_project_diff", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        TAVRIN_RUN_BLOCKING("Project Git diff inspection failed: {}",
            [cwd = std::move(*cwd)] { return answer(project_diff_sync(cwd)); });
    });
    registry.add_task("git_project_file_diff", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        TAVRIN_DECODE(path, call.required<std::string>("path"));
        TAVRIN_DECODE(area, call.required<std::string>("area"));
        // A name that is not UTF-8 comes back as the Base64 of its bytes, as Changes gave it.
        TAVRIN_DECODE(path_bytes, call.optional<std::string>("pathBytes"));
        TAVRIN_RUN_BLOCKING("Git file inspection failed: {}",
            [cwd = std::move(*cwd), path = std::move(*path), area = std::move(*area),
                path_bytes = std::move(*path_bytes)]() -> CommandResult {
                // Starts as a copy because captures are const in this closure. When the encoded
                // bytes are given they replace the path entirely, and a decoding error is answered
                // without running the diff.
                auto exact = path;
                if (path_bytes) {
                    auto decoded = project_git::path_from_bytes_text(*path_bytes);
                    if (!decoded)
                        return fail(decoded.error());
                    exact = std::move(*decoded);
                }
                return answer(file_diff_sync(cwd, exact, area));
            });
    });
}

}
