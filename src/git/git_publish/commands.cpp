/*
 * Registers automatic publishing as two tasks that decode JSON arguments and hand the Git work to
 * blocking workers. The snapshot task only reads and takes no repository lock. The commit task
 * goes through three stages: a first worker resolves the repository root, the coroutine then waits
 * for the lock, and a second worker receives the lock guard together with the decoded request and
 * runs publish_sync. Failures at any stage are answered as text, so the caller sees the pause or
 * retry sentence.
 */
#include "git/git_publish/commands.hpp"

#include <string>

#include <fmt/format.h>

#include "base/async_runtime.hpp"
#include "base/utf8.hpp"
#include "git/git_workspace/repository_lock.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"

namespace tavrin_vazi_lib::git_publish {

using namespace command_helpers;

namespace {

// Walks a table of key and destination pairs, so the first key in table order that is absent or
// not a string decides the error. Keys outside the table are ignored, and the strings are not
// checked further here; verify_publication compares them with the repository later.
std::expected<GitPublishBinding, std::string> decode_binding(const nlohmann::json& value)
{
    if (!value.is_object())
        return std::unexpected("command git_publish_commit: binding must be an object");
    GitPublishBinding binding;
    for (auto [key, field] : { std::pair { "repository", &binding.repository }, std::pair { "remote", &binding.remote },
             std::pair { "remoteUrl", &binding.remote_url }, std::pair { "commonDir", &binding.common_dir } }) {
        auto found = value.find(key);
        if (found == value.end())
            return std::unexpected(fmt::format("command git_publish_commit binding missing required key {}", key));
        if (!found->is_string())
            return std::unexpected(fmt::format("command git_publish_commit binding key {} must be a string", key));
        *field = found->get<std::string>();
    }
    return binding;
}

}

void register_commands(CommandRegistry& registry, GitPublishLimits limits)
{
    registry.add_task("git_publish_snapshot", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        TAVRIN_RUN_BLOCKING("PAUSED: Git publication inspection failed: {}",
            [cwd = std::move(*cwd)] { return answer(snapshot_sync(cwd)); });
    });
    // The limits are captured by value because the handler runs after register_commands has
    // returned.
    registry.add_task("git_publish_commit", [limits](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        TAVRIN_DECODE(binding_value, call.required_value("binding"));
        TAVRIN_DECODE(binding, decode_binding(*binding_value));
        TAVRIN_DECODE(branch, call.required<std::string>("branch"));
        TAVRIN_DECODE(head_oid, call.required<std::string>("headOid"));
        TAVRIN_DECODE(remote_branch, call.required<std::string>("remoteBranch"));
        TAVRIN_DECODE(last_published, call.optional<std::string>("lastPublishedOid"));
        TAVRIN_DECODE(expected_remote, call.optional<std::string>("expectedRemoteOid"));

        // The root is found on a blocking worker before the lock, which is keyed from it.
        std::expected<std::filesystem::path, std::string> root = std::unexpected(std::string());
        try {
            auto open = [cwd = *cwd] { return open_publish_root(cwd, project_git::GitReadBudget::fresh()); };
            auto opening = run_blocking(std::move(open));
            root = co_await std::move(opening);
        } catch (const std::exception& error) {
            co_return fail(fmt::format("PAUSED: Local Git task failed: {}", error.what()));
        }
        if (!root)
            co_return fail(std::move(root).error());
        // The key is the text of the canonical top folder, so calls that start from different
        // subfolders of one worktree wait for the same lock.
        auto holding = git_workspace::hold_repository(utf8::lossy_text(root->string()));
        auto guard = co_await std::move(holding);
        if (!guard)
            co_return fail(paused(guard.error()));
        // Filled by position: branch, commit and remote branch are all strings, so swapping two of
        // them would still compile. The expected remote commit is not part of the request and
        // travels beside it.
        PublicationRequest request { std::move(*binding), std::move(*branch), std::move(*head_oid),
            std::move(*remote_branch), std::move(*last_published) };
        TAVRIN_RUN_BLOCKING("PAUSED: Local Git task failed: {}",
            [root = std::move(*root), request = std::move(request), expected_remote = std::move(*expected_remote),
                limits, guard = std::move(*guard)]() mutable -> CommandResult {
                // Declared first and therefore destroyed last, which keeps the lock until the
                // publication has ended and its answer is built.
                auto held = std::move(guard);
                auto published = publish_sync(root, request, expected_remote, limits);
                if (!published)
                    return fail(std::move(published).error());
                nlohmann::ordered_json json;
                json["publishedOid"] = *published;
                return answer_value(json);
            });
    });
}

}
