/*
 * Registers three commands that list, save and forget preference scopes kept in a registry on
 * disk. Each handler wraps a synchronous body and passes it to run_body, which holds the
 * in-process lock, finds the storage root and turns an exception into a lasting broken flag. The
 * save and forget bodies also hold the registry's file lock from reading to committing. Revisions
 * serve as concurrency tokens: a caller sends back the one it last saw, and a mismatch is answered
 * as a conflict before anything is pruned or written.
 */
#include "instructions/commands.hpp"
#include "base/json_text.hpp"
#include "instructions/preference_learning_state.hpp"
#include "instructions/preference_registry.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"
#include "release_qa/release_qa.hpp"

namespace tavrin_vazi_lib::preference_learning {

using namespace command_helpers;
namespace fs = std::filesystem;

namespace {

using Body = std::function<CommandResult(const fs::path& root)>;

/// The steps every command shares: the state's lock (refused at once when broken), the
/// application-data folder and the storage root; then `body` on the blocking pool. A body
/// that ends by an internal fault breaks the lock for the rest of the run. The commands are
/// registered to start on the pool, so the body runs where the lock was taken; a caller on
/// the runtime hands it over.
boost::asio::awaitable<CommandResult> run_body(std::shared_ptr<PreferenceLearningState> state, Body body)
{
    auto guard = co_await state->lock.lock();
    // Checked only once the lock is held, so a command that waited behind a failing one sees the
    // flag.
    if (state->broken.load())
        co_return fail(storage_sentence);
    // Expected errors come back as results and leave the state usable; only an exception sets
    // broken.
    auto work = [state, body = std::move(body)]() -> CommandResult {
        try {
            auto app_data = release_qa::app_data_dir();
            if (!app_data)
                return fail(storage_sentence);
            auto root = prepare_root(*app_data);
            if (!root)
                return fail(root.error());
            return body(*root);
        } catch (...) {
            state->broken.store(true);
            return fail(storage_sentence);
        }
    };
    if (AsyncRuntime::shared().blocking_pool().get_executor().running_in_this_thread())
        co_return work();
    try {
        auto pending = run_blocking(std::move(work));
        auto result = co_await std::move(pending);
        co_return result;
    } catch (...) {
        // Catches faults in handing the work over or resuming from it, which the try inside the
        // work cannot see.
        state->broken.store(true);
        co_return fail(storage_sentence);
    }
}

CommandResult list_body(const fs::path& root)
{
    // Takes and releases the file lock by itself, unlike save and forget, which must keep it until
    // their commit.
    auto registry = read_registry(root);
    if (!registry)
        return fail(registry.error());
    nlohmann::ordered_json answer;
    auto scopes = nlohmann::ordered_json::array();
    for (const auto& entry : registry->scopes)
        scopes.push_back(scope_to_json(entry.state));
    answer["scopes"] = std::move(scopes);
    // To create a scope a caller returns this number as expectedCreationRevision, with
    // expectedRevision 0.
    answer["creationRevision"] = registry->last_revision;
    return JsonText { compact_json(answer) };
}

struct SaveRequest {
    std::string scope_key;
    std::uint64_t expected_revision = 0;
    // Consulted only when the scope does not exist yet; an update ignores it.
    std::optional<std::uint64_t> expected_creation_revision;
    PreferenceValue value;
};

CommandResult save_body(const fs::path& root, const SaveRequest& request)
{
    if (!valid_scope(request.scope_key))
        return fail("Invalid preference scope.");
    if (auto valid = validate_value(request.value); !valid)
        return fail(valid.error());
    // Held until return, so no other holder of this lock can change the registry between the read
    // and the commit.
    auto lock = lock_registry(root);
    if (!lock)
        return fail(lock.error());
    auto registry = read_registry_unlocked(root);
    if (!registry)
        return fail(registry.error());
    auto last = registry->last_revision;
    // Points into the vector, and stays valid because push_back runs only when nothing was found.
    Entry* found = nullptr;
    for (auto& entry : registry->scopes) {
        if (entry.state.scope_key == request.scope_key)
            found = &entry;
    }
    if (found) {
        if (request.expected_revision != found->state.revision)
            return fail(conflict_sentence);
        // Leaves room for the increment below, so a revision never passes largest_revision.
        if (request.expected_revision > largest_revision - 1)
            return fail(storage_sentence);
    } else {
        // With no entry to compare, a creation is checked against the registry-wide counter
        // instead.
        if (request.expected_revision != 0 || !request.expected_creation_revision
            || *request.expected_creation_revision != last)
            return fail(conflict_sentence);
        if (last > largest_revision - 1 || registry->scopes.size() >= max_scopes)
            return fail(storage_sentence);
    }
    // Must run before the new mirror is written: this registry does not list that file yet, so
    // pruning later would delete it.
    if (auto pruned = prune_generated(root, *registry); !pruned)
        return fail(pruned.error());
    // A scope at 4 moves to 5; a new scope while last is 9 starts at 10. A scope forgotten and
    // created again therefore never repeats an earlier revision.
    std::uint64_t revision = found ? found->state.revision + 1 : last + 1;
    std::optional<std::string> new_mirror;
    std::string mirror;
    // Unchanged markdown keeps its file, so the revision in the file name may lag behind the
    // entry's.
    if (found && found->state.value.markdown == request.value.markdown) {
        mirror = found->markdown_file;
    } else {
        mirror = mirror_name(request.scope_key, revision);
        new_mirror = mirror;
    }
    Entry updated { ScopeState { request.scope_key, revision, request.value }, mirror };
    if (found)
        *found = updated;
    else
        registry->scopes.push_back(updated);
    // An update can stay below the counter: a scope going from 3 to 4 while last is 9 leaves it at
    // 9.
    registry->last_revision = std::max(last, revision);
    auto bytes = serialize(*registry);
    // Tested before the mirror is written, because read_registry_unlocked refuses a registry above
    // this limit.
    if (bytes.size() > registry_limit)
        return fail(storage_sentence);
    // The mirror goes first, so a committed registry never names a file that was not written. If
    // the commit fails, the unlisted mirror is left for a later prune.
    if (new_mirror) {
        if (auto written = write_new_private(root / *new_mirror, request.value.markdown); !written)
            return fail(written.error());
    }
    if (auto committed = commit_registry(root, bytes, *registry); !committed)
        return fail(committed.error());
    return answer_value(scope_to_json(updated.state));
}

CommandResult forget_body(const fs::path& root, const std::string& scope_key, std::uint64_t expected_revision)
{
    // The "app" scope is refused by name, whatever valid_scope says of it.
    if (scope_key == "app" || !valid_scope(scope_key))
        return fail("Only saved project preferences can be forgotten.");
    auto lock = lock_registry(root);
    if (!lock)
        return fail(lock.error());
    auto registry = read_registry_unlocked(root);
    if (!registry)
        return fail(registry.error());
    auto found = std::find_if(registry->scopes.begin(), registry->scopes.end(),
        [&](const Entry& entry) { return entry.state.scope_key == scope_key; });
    if (found == registry->scopes.end() || found->state.revision != expected_revision)
        return fail(conflict_sentence);
    // Done while the entry is still listed, so its mirror survives if the commit fails. The commit
    // itself prunes again without the entry.
    if (auto pruned = prune_generated(root, *registry); !pruned)
        return fail(pruned.error());
    // last_revision is not lowered, so the forgotten scope's revisions are not handed out again.
    registry->scopes.erase(found);
    auto bytes = serialize(*registry);
    if (auto committed = commit_registry(root, bytes, *registry); !committed)
        return fail(committed.error());
    return nlohmann::json(nullptr);
}

constexpr const char* missing_state = "Private preference storage could not be read or written safely. Existing preferences were kept.";

}

void register_commands(CommandRegistry& registry)
{
    registry.add_task("preference_learning_list", [](CommandInvocation call) -> CommandTask {
        TAVRIN_REQUIRE_STATE(state, PreferenceLearningState, missing_state);
        Body body = [](const fs::path& root) { return list_body(root); };
        auto running = run_body(state, std::move(body));
        co_return co_await std::move(running);
    }, TaskPlace::BlockingPool);
    registry.add_task("preference_learning_save", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(scope_key, call.required<std::string>("scopeKey"));
        TAVRIN_DECODE(expected, call.required<std::uint64_t>("expectedRevision"));
        TAVRIN_DECODE(creation, call.optional<std::uint64_t>("expectedCreationRevision"));
        TAVRIN_DECODE(raw, call.required<nlohmann::json>("value"));
        // Converted before the state is fetched, so a malformed value gets an argument error and
        // never reaches storage.
        auto value = value_from_json(*raw);
        if (!value)
            co_return fail(invalid_args_message(call.name(), "value", value.error()));
        TAVRIN_REQUIRE_STATE(state, PreferenceLearningState, missing_state);
        SaveRequest request { std::move(*scope_key), *expected, *creation, std::move(*value) };
        Body body = [request = std::move(request)](const fs::path& root) { return save_body(root, request); };
        auto running = run_body(state, std::move(body));
        co_return co_await std::move(running);
    }, TaskPlace::BlockingPool);
    registry.add_task("preference_learning_forget", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(scope_key, call.required<std::string>("scopeKey"));
        TAVRIN_DECODE(expected, call.required<std::uint64_t>("expectedRevision"));
        TAVRIN_REQUIRE_STATE(state, PreferenceLearningState, missing_state);
        Body body = [scope_key = *scope_key, expected = *expected](const fs::path& root) {
            return forget_body(root, scope_key, expected);
        };
        auto running = run_body(state, std::move(body));
        co_return co_await std::move(running);
    }, TaskPlace::BlockingPool);
}

}
