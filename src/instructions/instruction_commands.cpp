/*
 * Registers the commands that discover, reload, save and read instruction files, and answers each
 * with JSON. File work is handed to blocking helpers and awaited. A global reload or save goes
 * through under_selected_source, which holds one lock for the whole operation, lends the work a
 * copy of the remembered override source and stores the copy back on success. Discovery and
 * project reads use neither that lock nor that source.
 */
#include "base/async_mutex.hpp"
#include "instructions/commands.hpp"
#include "instructions/instruction_files.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"

namespace tavrin_vazi_lib::instruction_files {

using namespace command_helpers;

namespace {

/// The remembered Codex override source, behind the lock that also keeps reloads and saves of
/// global files one at a time in the whole process. Lives until the process ends.
struct SelectedGlobal {
    // Held across the wait for the blocking work, hence a lock that is awaited rather than one
    // that blocks a thread.
    process::AsyncMutex mutex;
    // Read and written only while `mutex` is held.
    std::optional<SelectedGlobalSource> source;
};

SelectedGlobal& selected_global_source()
{
    // Created on first use and not freed, so work still running at exit cannot meet a destroyed
    // lock.
    static auto* held = new SelectedGlobal();
    return *held;
}

nlohmann::ordered_json records_json(const std::vector<InstructionFileState>& records)
{
    auto list = nlohmann::ordered_json::array();
    for (const auto& record : records)
        list.push_back(record.to_json());
    return list;
}

using GlobalWork = std::function<std::expected<InstructionFileState, std::string>(std::optional<SelectedGlobalSource>&)>;

/// Runs a reload or save under the lock; its copy of the remembered source replaces the held
/// one only on success.
boost::asio::awaitable<CommandResult> under_selected_source(const char* failed_sentence, GlobalWork work)
{
    auto& selected = selected_global_source();
    // The guard lives until the coroutine ends, which covers both the file work and the update of
    // the held source.
    auto guard = co_await selected.mutex.lock();
    auto copy = selected.source;
    // The job owns everything it touches. It is mutable because the work may change the captured
    // copy, which travels back beside the result.
    auto job = [work = std::move(work), copy]() mutable
        -> std::pair<std::expected<InstructionFileState, std::string>, std::optional<SelectedGlobalSource>> {
        auto result = work(copy);
        return { std::move(result), std::move(copy) };
    };
    try {
        auto pending = run_blocking(std::move(job));
        auto [result, remembered] = co_await std::move(pending);
        if (!result)
            co_return fail(std::move(result).error());
        // Reached only on success; a failed or throwing job leaves the held source as it was.
        selected.source = std::move(remembered);
        co_return answer_value(result->to_json());
    } catch (const std::exception&) {
        co_return fail(failed_sentence);
    }
}

}

void register_commands(CommandRegistry& registry)
{
    registry.add_task("instruction_files_discover_globals", [](CommandInvocation) -> CommandTask {
        TAVRIN_RUN_BLOCKING("Could not finish discovering global instruction files.", []() -> CommandResult {
            return answer_value(records_json(discover_globals_sync()));
        });
    });
    registry.add_task("instruction_files_read_global", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(provider, call.required<std::string>("provider"));
        TAVRIN_DECODE(path, call.required<std::string>("path"));
        // The strings are captured by value, because the work runs after this statement, in the
        // blocking job.
        GlobalWork work = [provider = *provider, path = *path](std::optional<SelectedGlobalSource>& remembered) {
            return read_global_sync(provider, path, remembered);
        };
        auto running = under_selected_source("Could not finish reloading the global instruction file.", std::move(work));
        co_return co_await std::move(running);
    });
    registry.add_task("instruction_files_save_global", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(provider, call.required<std::string>("provider"));
        TAVRIN_DECODE(path, call.required<std::string>("path"));
        TAVRIN_DECODE(content, call.required<std::string>("content"));
        TAVRIN_DECODE(expected, call.required<std::string>("expectedRevision"));
        GlobalWork work = [provider = *provider, path = *path, content = std::move(*content), expected = *expected](
                              std::optional<SelectedGlobalSource>& remembered) {
            return save_global_sync(provider, path, content, expected, remembered);
        };
        // An exception does not tell whether the swap had already happened, so this sentence
        // speaks of uncertainty rather than failure.
        auto running = under_selected_source("GLOBAL_INSTRUCTION_SAVE_UNCERTAIN: Saving could not be confirmed; the file "
                                             "may have changed. Reload before making further edits.",
            std::move(work));
        co_return co_await std::move(running);
    });
    registry.add_task("instruction_files_read_project", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(project, call.required<std::string>("projectPath"));
        TAVRIN_DECODE(agents, call.required<bool>("agentsEnabled"));
        TAVRIN_DECODE(claude, call.required<bool>("claudeEnabled"));
        TAVRIN_RUN_BLOCKING("Could not finish reading project instruction files.",
            [project = *project, agents = *agents, claude = *claude]() -> CommandResult {
                // An error here fails the whole command. Problems with single files arrive as
                // records with their own status instead, and with both switches off the answer is
                // an empty list.
                auto records = read_project_sync(project, agents, claude);
                if (!records)
                    return fail(records.error());
                return answer_value(records_json(*records));
            });
    });
}

}
