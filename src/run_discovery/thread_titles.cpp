/*
 * Runs the small helper tasks, thread titles and preference analysis, and cancels helper requests
 * by id. Both tasks check their input, then go through `run_helper_task`, which reserves the id,
 * makes a workspace, asks the provider by chat completion or native process and cleans up. The
 * provider's text reaches the caller through a parser that writes into a local of the calling
 * coroutine, and is then compared with the original input. `cancel_helper_request` meets a running
 * task only through the shared registry entry: it signals, kills the recorded process and waits
 * for the release.
 */
#include "run_discovery/thread_titles.hpp"

#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include "base/async_runtime.hpp"
#include "base/process/process_tree.hpp"
#include "base/utf8.hpp"
#include "run_discovery/chat_completions.hpp"
#include "run_discovery/discovery_workspace.hpp"
#include "run_discovery/helper_answers.hpp"
#include "run_discovery/helper_schemas.hpp"
#include "run_discovery/native_helper.hpp"
#include "run_discovery/shutdown.hpp"
#include "run_discovery/user_text_inputs.hpp"

namespace tavrin_vazi_lib::run_discovery {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

// Shared by the run and the cancel, so both accept the same ids.
constexpr std::string_view request_id_label = "The discovery request identity";
constexpr std::size_t request_id_limit = 128;

}

namespace {

/// What a title run and a preference run do differently.
struct HelperTask {
    NativeTaskKind kind;
    std::string_view schema;
    std::string_view schema_sentence;
    std::string_view failure_sentence;
    // Goes only into the chat completion body; the native helper is not given it.
    int max_tokens;
};

constexpr HelperTask title_task { NativeTaskKind::ThreadTitle, thread_title_schema, "Could not prepare title generation.",
    title_failure_sentence, 512 };
constexpr HelperTask preference_task { NativeTaskKind::Preferences, preferences_schema, "Could not prepare preference analysis.",
    preference_failure_sentence, 4096 };

/// Reserves the request, runs it in a fresh workspace through its provider and cleans up. A
/// refusal before the provider is asked answers its own sentence; a failed or cancelled run,
/// or a clean-up that failed, answers the task's failure sentence.
asio::awaitable<std::expected<void, std::string>> run_helper_task(SharedState& app, std::shared_ptr<RunDiscoveryState> state,
    RunDiscoveryOptions options, const HelperTask& task, std::string prompt, std::function<std::expected<void, std::string>(std::string_view)> parser,
    HelperDeadlines deadlines)
{
    // The id is reserved as a cancel will name it: trimmed, and checked before it is kept.
    options.request_id = std::string(utf8::trim_white_space(options.request_id));
    // `validate_options` checks the id again, but only after the place is taken; this check keeps
    // a bad id out of the registry.
    if (auto valid = validate_token(options.request_id, request_id_label, request_id_limit); !valid)
        co_return std::unexpected(valid.error());
    // Declared before the workspace and so destroyed after it: on each return the place is given
    // back last.
    auto reserved = state->reserve(options.request_id);
    if (!reserved)
        co_return std::unexpected(reserved.error());
    auto& reservation = *reserved;
    auto created = DiscoveryWorkspace::create(reservation.entry());
    if (!created)
        co_return std::unexpected(created.error());
    auto& workspace = *created;
    // Recorded in the entry so that `release` or the exit clean-up can find the folder if this run
    // does not delete it.
    set_request_workspace(*reservation.entry(), workspace.path());
    // Whatever `cwd` the caller passed is replaced: the helper works in its own empty workspace,
    // and that folder is what `validate_options` then checks.
    options.cwd = utf8::lossy_text(workspace.path().native());
    if (auto valid = validate_options(options); !valid)
        co_return std::unexpected(valid.error());
    if (!workspace.replace_schema(task.schema))
        co_return std::unexpected(std::string(task.schema_sentence));

    std::expected<void, std::string> asked;
    // These two are asked through a chat completion; the other providers `validate_options` lets
    // through run as a native helper.
    if (options.provider == "lmstudio" || options.provider == "openrouter") {
        json body { { "model", options.model }, { "messages", json::array({ json { { "role", "user" }, { "content", prompt } } }) },
            { "stream", false }, { "max_tokens", task.max_tokens } };
        auto asking = request_chat_completion(app, options, std::move(body), state, reservation.entry(), task.kind, parser, deadlines);
        asked = co_await std::move(asking);
    } else {
        auto asking = run_native_helper(app, reservation, options, workspace, parser, std::move(prompt), task.kind, deadlines);
        asked = co_await std::move(asking);
    }
    // Runs whether or not the provider answered. A good answer with a failed clean-up still counts
    // as a failure, and the cause is replaced by the task's sentence.
    auto cleaned = workspace.cleanup_after_request();
    if (!asked || !cleaned)
        co_return std::unexpected(std::string(task.failure_sentence));
    co_return std::expected<void, std::string> {};
}

}

asio::awaitable<std::expected<std::string, std::string>> run_thread_title(SharedState& app,
    std::shared_ptr<RunDiscoveryState> state, RunDiscoveryOptions options, std::string request, HelperDeadlines deadlines)
{
    // The limit counts the bytes as passed, surrounding white space included, and the request goes
    // into the prompt untrimmed.
    if (request.size() > max_title_request_bytes || utf8::trim_white_space(request).empty())
        co_return std::unexpected(std::string("Invalid thread title request."));
    std::string title;
    // Holds a reference to `title`, which stays valid because the helper task is awaited to its
    // end in this coroutine.
    auto parser = [&title](std::string_view output) -> std::expected<void, std::string> {
        auto parsed = parse_thread_title(output);
        if (!parsed)
            return std::unexpected(parsed.error());
        title = std::move(*parsed);
        return {};
    };
    auto running = run_helper_task(app, std::move(state), std::move(options), title_task, title_prompt(request), parser, deadlines);
    auto ran = co_await std::move(running);
    if (!ran)
        co_return std::unexpected(ran.error());
    // Needs the original request, which the parser does not see, so it is checked after the run; a
    // mismatch answers the same sentence as a failed run.
    if (!title_script_matches_request(request, title))
        co_return std::unexpected(std::string(title_failure_sentence));
    co_return title;
}

asio::awaitable<std::expected<PreferenceResult, std::string>> run_preference_analysis(SharedState& app,
    std::shared_ptr<RunDiscoveryState> state, RunDiscoveryOptions options, std::string payload, HelperDeadlines deadlines)
{
    // Read before anything is reserved, so a malformed payload takes no place in the registry.
    auto input = preference_input(payload);
    if (!input)
        co_return std::unexpected(input.error());
    PreferenceResult result;
    auto parser = [&result](std::string_view output) -> std::expected<void, std::string> {
        auto parsed = parse_preferences(output);
        if (!parsed)
            return std::unexpected(parsed.error());
        result = std::move(*parsed);
        return {};
    };
    // The model gets the payload as passed; the parsed `input` serves only to check the evidence
    // afterwards.
    auto prompt = std::string(preference_template) + payload;
    auto running = run_helper_task(app, std::move(state), std::move(options), preference_task, std::move(prompt), parser, deadlines);
    auto ran = co_await std::move(running);
    if (!ran)
        co_return std::unexpected(ran.error());
    if (auto verified = validate_preference_evidence(result, *input); !verified)
        co_return std::unexpected(verified.error());
    co_return result;
}

// An analysis that found nothing gives {"preferences":[]}, and `replaces` is left out rather than
// written as null.
nlohmann::ordered_json preference_result_json(const PreferenceResult& result)
{
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& preference : result.preferences) {
        nlohmann::ordered_json item;
        item["instruction"] = preference.instruction;
        item["evidenceIds"] = preference.evidence_ids;
        if (preference.replaces)
            item["replaces"] = *preference.replaces;
        list.push_back(std::move(item));
    }
    nlohmann::ordered_json answer;
    answer["preferences"] = std::move(list);
    return answer;
}

asio::awaitable<std::expected<void, std::string>> cancel_helper_request(
    std::shared_ptr<RunDiscoveryState> state, std::string request_id, std::chrono::milliseconds wait)
{
    auto trimmed = std::string(utf8::trim_white_space(request_id));
    if (auto valid = validate_token(trimmed, request_id_label, request_id_limit); !valid)
        co_return std::unexpected(valid.error());
    // Without a running request the cancel succeeds at once, and the tombstone refuses the request
    // if it arrives later.
    auto entry = state->cancel_or_tombstone(trimmed);
    if (!entry)
        co_return std::expected<void, std::string> {};
    auto executor = co_await asio::this_coro::executor;
    retry_native_retirement(entry, executor);
    std::optional<HelperProcessRecord> process;
    {
        std::lock_guard lock(entry->process_lock);
        process = entry->process;
    }
    // The identity is checked just before the kill, because the recorded process may have ended
    // and its pid been given to another.
    if (process && is_same_helper_child(*process))
        (void)kill_process_tree(static_cast<std::int32_t>(process->pid));
    // The wait blocks a thread, so it is given to `run_blocking` and not done in the coroutine.
    // The copied `entry` keeps the request alive after the registry has dropped it.
    auto waiting = run_blocking([entry, wait]() {
        // Counted from when this work starts. With a `wait` of 120 ms and no notification the
        // looks come at about 0, 50, 100 and 120 ms.
        auto deadline = std::chrono::steady_clock::now() + wait;
        // Short waits: a release between the look and the wait is seen at the next look.
        while (!entry->released.load() && std::chrono::steady_clock::now() < deadline)
            entry->settled.wait_until(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
        // Read once more, so a release during the last wait still counts.
        return entry->released.load();
    });
    bool released = co_await std::move(waiting);
    // Looked at before `released`: a request that gave its place back but recorded a failure still
    // reports that failure.
    if (auto completion = request_completion_result(*entry))
        co_return std::unexpected(*completion);
    if (!released)
        co_return std::unexpected(std::string("Run command discovery cancellation could not confirm process cleanup."));
    co_return std::expected<void, std::string> {};
}

}
