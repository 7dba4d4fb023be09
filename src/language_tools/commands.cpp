/*
 * Connects six named commands to the language-tool storage, status, installer and project
 * preparation code. Five of them first find the storage root and its shared state off the calling
 * coroutine, then do their work and answer with a newly built snapshot, so the caller receives the
 * resulting state and not just an acknowledgement. The project preparation command is the
 * exception: it opens no storage here and answers null. Errors travel as std::expected values and
 * become a failed answer at the first step that reports one.
 */
#include "language_tools/commands.hpp"

#include "base/async_runtime.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"
#include "language_tools/installer.hpp"
#include "language_tools/prepare_project.hpp"
#include "language_tools/status.hpp"
#include "language_tools/storage.hpp"

namespace tavrin_vazi_lib::language_tools {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace command_helpers;

namespace {

// Kept as a local in the handler's coroutine frame, so the root and state can be passed by
// reference across suspension points.
struct Opened {
    fs::path root;
    std::shared_ptr<LanguageToolRuntime> state;
};

/// The storage root and its shared state, found on the blocking pool.
asio::awaitable<std::expected<Opened, std::string>> open_storage()
{
    // The lambda captures nothing, so it can run on another thread without depending on the
    // lifetime of this coroutine's variables.
    auto work = []() -> std::expected<Opened, std::string> {
        auto found = root();
        if (!found)
            return std::unexpected(found.error());
        auto state = runtime(*found);
        if (!state)
            return std::unexpected(state.error());
        return Opened { *found, *state };
    };
    auto pending = run_blocking(std::move(work));
    co_return co_await std::move(pending);
}

// Holds only a reference across its suspension, so the caller must keep the object alive until the
// await ends; the handlers do so with their local.
asio::awaitable<CommandResult> answer_snapshot(const Opened& opened)
{
    auto built = co_await snapshot(opened.root, opened.state);
    co_return answer(std::move(built));
}

}

void register_commands(CommandRegistry& registry)
{
    registry.add_task("language_tools_snapshot", [](CommandInvocation) -> CommandTask {
        auto opened = co_await open_storage();
        if (!opened)
            co_return fail(opened.error());
        co_return co_await answer_snapshot(*opened);
    });
    registry.add_task("language_tools_refresh", [](CommandInvocation) -> CommandTask {
        auto opened = co_await open_storage();
        if (!opened)
            co_return fail(opened.error());
        // NOTE: arguments that own memory are named locals, never temporaries of the co_await's
        // full-expression (g++ 12 destroys those twice).
        StatusRequest request { std::nullopt, std::nullopt, opened->root, opened->state };
        auto collecting = collect_status(std::move(request));
        auto collected = co_await std::move(collecting);
        if (!collected)
            co_return fail(collected.error());
        // Reached only when the collection succeeded, and placed before the snapshot is built; a
        // failed collection returns above without announcing anything.
        changed(opened->root, application_announcer());
        co_return co_await answer_snapshot(*opened);
    });
    registry.add_task("language_tools_set_enabled", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(id, call.required<std::string>("id"));
        TAVRIN_DECODE(enabled, call.required<bool>("enabled"));
        // Checked before storage is opened, so an unknown id ends here without any settings
        // update.
        if (!is_known_tool(*id))
            co_return fail("Unknown language tool.");
        auto opened = co_await open_storage();
        if (!opened)
            co_return fail(opened.error());
        auto announce = application_announcer();
        // With an id, the flag applies to that one tool. The auto-install command sends nullopt in
        // this place, which is how the two kinds of change are told apart.
        SettingsChange change { *id, *enabled };
        auto updating = update_settings(opened->root, opened->state, std::move(change), std::move(announce));
        auto updated = co_await std::move(updating);
        if (!updated)
            co_return fail(updated.error());
        co_return co_await answer_snapshot(*opened);
    });
    registry.add_task("language_tools_set_auto_install", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(enabled, call.required<bool>("enabled"));
        auto opened = co_await open_storage();
        if (!opened)
            co_return fail(opened.error());
        auto announce = application_announcer();
        SettingsChange change { std::nullopt, *enabled };
        auto updating = update_settings(opened->root, opened->state, std::move(change), std::move(announce));
        auto updated = co_await std::move(updating);
        if (!updated)
            co_return fail(updated.error());
        co_return co_await answer_snapshot(*opened);
    });
    registry.add_task("language_tools_install", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(id, call.required<std::string>("id"));
        auto opened = co_await open_storage();
        if (!opened)
            co_return fail(opened.error());
        auto announce = application_announcer();
        std::optional<fs::path> no_project;
        // The id goes in without a catalogue check, unlike in the enable command. If the installer
        // refuses an unknown id, the check below skips the settings lookup and the refusal is
        // answered as a failure.
        auto installing = install_tool(std::move(announce), opened->root, *id, opened->state, false, std::move(no_project));
        auto installed = co_await std::move(installing);
        if (!installed) {
            // A failure recorded as the tool's error shows in the snapshot.
            bool recorded = false;
            if (is_known_tool(*id)) {
                // A copy of the settings is searched, so the iterator stays valid whatever other
                // tasks do to the shared state meanwhile.
                auto settings = co_await opened->state->copy_settings();
                auto found = settings.errors.find(*id);
                // The text must match as well as the id, so that an older error does not hide a
                // new one. If the tool has "A" stored and this attempt returned "B", the command
                // fails with "B"; if "B" is stored, the snapshot already carries it.
                recorded = found != settings.errors.end() && found->second == installed.error();
            }
            if (!recorded)
                co_return fail(installed.error());
        }
        co_return co_await answer_snapshot(*opened);
    });
    registry.add_task("language_tools_prepare_project", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        TAVRIN_DECODE(permission, call.required<std::string>("permission"));
        // Only Full access installs; the page goes on with its turn whatever this answers.
        if (*permission != "full")
            co_return answer_value(nlohmann::json(nullptr));
        auto preparing = prepare_project(application_announcer(), std::filesystem::path(*cwd), *permission, PrepareJobs { true, false });
        auto prepared = co_await std::move(preparing);
        if (!prepared)
            co_return fail(prepared.error());
        // Success and the skipped case above both answer null, so the caller cannot tell them
        // apart; only a failed preparation looks different.
        co_return answer_value(nlohmann::json(nullptr));
    });
}

}
