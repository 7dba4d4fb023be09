/*
 * Runs one provider agent as a child process for a discovery, title or preference request and
 * turns its output into an answer or an error sentence. run_native_helper prepares the command,
 * spawns it, starts the pipe readers, sends the prompt, waits for the exit and passes the
 * collected output to the caller's parser. The request's ActiveDiscovery entry is shared with
 * whoever cancels it: it holds the cancel flag, the recorded process and any helper still to be
 * stopped. A child whose stop was not confirmed moves from NativeHelperProcess into that entry,
 * together with the provider's lock, and is retried from there.
 */
#include "run_discovery/native_helper.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/async_runtime.hpp"
#include "base/process/process_tree.hpp"
#include "ipc/shared_state.hpp"
#include "provider_auth/billing.hpp"
#include "provider_auth/provider_auth_state.hpp"
#include "release_qa/release_qa.hpp"
#include "run_discovery/provider_failures.hpp"
#include "run_discovery/shutdown.hpp"
#include "runtimes/claude/claude_initialize_exchange.hpp"
#include "runtimes/claude/claude_launch_environment.hpp"
#include "runtimes/codex/runtime_lifecycle.hpp"
#include "runtimes/common/runtime_discovery.hpp"
#include "runtimes/common/runtime_state.hpp"
#include "runtimes/cursor/cursor_lookup.hpp"
#include "runtimes/cursor/cursor_runtime.hpp"
#include "runtimes/cursor/cursor_state.hpp"

namespace tavrin_vazi_lib::run_discovery {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// Polls the flag, so a cancel is noticed within about one cancel_poll_interval. It returns both
// when the flag is set and when its own wait is cancelled, and does not tell the caller which.
asio::awaitable<void> wait_for_cancel(std::shared_ptr<ActiveDiscovery> entry)
{
    // Beside a step that ends first this wait is cancelled, every time: it then just ends,
    // without an exception thrown and caught on each step.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    while (!entry->cancelled.load()) {
        timer.expires_after(cancel_poll_interval);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // With throwing switched off, this test is what ends the loop after the raced step has
        // finished. Without it the loop would poll on, and the race, which waits for both sides to
        // end, would not complete.
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none)
            co_return;
    }
}

// ---- readers ----------------------------------------------------------------------------

struct ReaderTask::Shared {
    // State shared by a reader coroutine and the code that collects from it. The fields have no
    // lock, so the executor must not run the two at the same time.
    explicit Shared(asio::any_io_executor executor)
        : wake(executor)
    {
    }
    bool done = false;
    // Meaningful only once done is set: before that it holds an empty output that would look like
    // a successful read.
    std::expected<ReaderOutput, std::string> result;
    /// Cancelled when the task ends, so a collector waiting on it wakes.
    asio::steady_timer wake;
    /// Closes the pipe the task reads: its read ends at once.
    std::function<void()> abort;
};

namespace {

// Ends a reader. The result is stored before done is set, so a woken collector finds it complete.
// Clearing abort drops the closure's share of the pipe, and the timer is cancelled last to wake
// the waiter.
void finish(ReaderTask::Shared& shared, std::expected<ReaderOutput, std::string> result)
{
    shared.result = std::move(result);
    shared.done = true;
    shared.abort = nullptr;
    shared.wake.cancel();
}

/// Hands output to the usage record, one piece at a time under its lock.
void feed_usage(const std::shared_ptr<HelperUsageGuard::Record>& usage, std::string_view piece)
{
    // Diagnostics readers have no record, and the read that reports the end of the pipe brings no
    // bytes.
    if (!usage || piece.empty())
        return;
    std::lock_guard lock(usage->lock);
    usage->observer.feed(piece);
}

// Called after the last piece when the output ended normally. A reader that stops on a read error
// does not come here.
void finish_usage(const std::shared_ptr<HelperUsageGuard::Record>& usage)
{
    if (!usage)
        return;
    std::lock_guard lock(usage->lock);
    usage->observer.finish_line();
}

/// Keeps the first 262,144 bytes of the pipe, reading the rest to its end.
asio::awaitable<void> read_kept(std::shared_ptr<ReaderTask::Shared> shared, std::shared_ptr<process::Child::Pipe> pipe,
    std::shared_ptr<HelperUsageGuard::Record> usage)
{
    ReaderOutput output;
    std::array<char, 8192> buffer {};
    for (;;) {
        boost::system::error_code error;
        std::size_t read = co_await pipe->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
        // Fed before the text is cut, so the usage record also sees the bytes beyond the keep
        // limit.
        feed_usage(usage, std::string_view(buffer.data(), read));
        // With 262,000 bytes kept there is room for 144, so a read of 8,192 adds 144 and sets the
        // flag. Output of exactly the limit does not set it. Reading goes on after the limit
        // because a child whose pipe fills up would block and never exit.
        std::size_t room = reader_keep_limit - output.text.size();
        output.text.append(buffer.data(), std::min(read, room));
        if (read > room)
            output.limit_exceeded = true;
        if (error == asio::error::eof)
            break;
        // Any error other than the end of the pipe discards the text kept so far. The close done
        // by abort also ends the read this way.
        if (error) {
            finish(*shared, std::unexpected(error.message()));
            co_return;
        }
    }
    finish_usage(usage);
    finish(*shared, std::move(output));
}

ReaderTask start_kept_reader(process::Child::Pipe pipe, asio::any_io_executor executor,
    std::shared_ptr<HelperUsageGuard::Record> usage = nullptr)
{
    auto shared = std::make_shared<ReaderTask::Shared>(executor);
    // The reading coroutine and the abort closure both need the pipe, so they share ownership.
    // Closing it from the closure completes a read that is still pending.
    auto owned = std::make_shared<process::Child::Pipe>(std::move(pipe));
    shared->abort = [owned] {
        boost::system::error_code ignored;
        owned->close(ignored);
    };
    asio::co_spawn(executor, read_kept(shared, owned, std::move(usage)), asio::detached);
    return ReaderTask(shared);
}

/// Claude Zedi's output: the first line that is a JSON object of type "result", kept whole.
/// Lines longer than 262,144 bytes are dropped; "limit exceeded" when no result line was kept
/// and some line was dropped.
asio::awaitable<void> read_claude_result(std::shared_ptr<ReaderTask::Shared> shared, std::shared_ptr<ClaudeOutputLines> lines,
    std::shared_ptr<HelperUsageGuard::Record> usage)
{
    ReaderOutput output;
    std::string pending;
    bool too_long = false;
    bool dropped = false;
    bool found = false;
    for (;;) {
        auto reading = lines->next();
        auto piece = co_await std::move(reading);
        // A failed read ends the task with that error, even if a result line was already found.
        if (!piece) {
            finish(*shared, std::unexpected(piece.error()));
            co_return;
        }
        // An empty piece marks the end of the output. Other pieces are a whole line, or a part of
        // one that is joined to the rest in pending.
        if (piece->empty())
            break;
        feed_usage(usage, *piece);
        // Once the result is held, later output is still read for the usage record and to keep the
        // pipe from filling, but no second result replaces the first.
        if (found)
            continue;
        bool complete = piece->back() == '\n';
        if (!too_long) {
            // The line feed does not count. With 262,140 bytes pending, a final piece of 5 bytes
            // including its line feed makes exactly 262,144 and is kept; one byte more drops the
            // line.
            if (pending.size() + piece->size() - (complete ? 1 : 0) > reader_keep_limit) {
                // From here the rest of the line is skipped until its line feed arrives, so
                // pending never grows past the limit.
                too_long = true;
                pending.clear();
            } else {
                pending.append(*piece, 0, piece->size() - (complete ? 1 : 0));
            }
        }
        if (!complete)
            continue;
        if (too_long) {
            dropped = true;
        } else {
            // Parsing without exceptions turns a line that is not JSON into a discarded value,
            // which is no object and is passed over. A missing "type" compares as null and does
            // not match either.
            auto parsed = json::parse(pending, nullptr, false);
            if (parsed.is_object() && parsed.value("type", json()) == "result") {
                output.text = pending;
                found = true;
            }
        }
        // Both are reset at each line end, so an overlong line does not affect the one after it.
        pending.clear();
        too_long = false;
    }
    // A last line without its line feed.
    if (!found && !pending.empty() && !too_long) {
        auto parsed = json::parse(pending, nullptr, false);
        if (parsed.is_object() && parsed.value("type", json()) == "result") {
            output.text = pending;
            found = true;
        }
    }
    // Covers an overlong last line that ended without a line feed.
    if (too_long)
        dropped = true;
    finish_usage(usage);
    // A dropped line counts only if no result was found. When nothing matched and nothing was
    // dropped, the text stays empty and the parser has to deal with that.
    output.limit_exceeded = !found && dropped;
    finish(*shared, std::move(output));
}

// The lines object is the one the initialize exchange used before, so this reader must start after
// that exchange has ended. Aborting closes the lines instead of a bare pipe.
ReaderTask start_claude_reader(std::shared_ptr<ClaudeOutputLines> lines, asio::any_io_executor executor,
    std::shared_ptr<HelperUsageGuard::Record> usage)
{
    auto shared = std::make_shared<ReaderTask::Shared>(executor);
    shared->abort = [lines] { lines->close(); };
    asio::co_spawn(executor, read_claude_result(shared, lines, std::move(usage)), asio::detached);
    return ReaderTask(shared);
}

/// Waits on the task's end until `deadline`; true when it ended.
asio::awaitable<bool> wait_done(ReaderTask::Shared& shared, Clock::time_point deadline)
{
    // The timer ends its wait both at the deadline and when finish cancels it, so the loop looks
    // at done again each time. A task that had already ended gives true even if the deadline has
    // passed.
    while (!shared.done && Clock::now() < deadline) {
        shared.wake.expires_at(deadline);
        co_await shared.wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return shared.done;
}

// Closes the source and waits until the reader has really called finish, so it no longer touches
// the pipe or usage record afterwards. For a reader that has already ended, abort is empty and the
// wait returns at once.
asio::awaitable<void> abort_and_wait(ReaderTask::Shared& shared)
{
    if (shared.abort)
        shared.abort();
    // wait_done needs a time point; a year ahead serves as no limit.
    auto forever = Clock::now() + std::chrono::hours(24 * 365);
    auto waiting = wait_done(shared, forever);
    co_await std::move(waiting);
}

}

// Passes no usage record, so what the agent writes to standard error is not counted as its usage.
ReaderTask ReaderTask::diagnostics(process::Child::Pipe pipe, asio::any_io_executor executor)
{
    return start_kept_reader(std::move(pipe), std::move(executor));
}

ReaderTask ReaderTask::raw_output(process::Child::Pipe pipe, asio::any_io_executor executor, std::shared_ptr<HelperUsageGuard::Record> usage)
{
    return start_kept_reader(std::move(pipe), std::move(executor), std::move(usage));
}

// Waits for the reader and hands over its result, which is moved out, so call it once per task. If
// the deadline passes, the reader is aborted and its text is lost. That can happen after the child
// has exited, when a process it started still holds the pipe open.
asio::awaitable<std::expected<ReaderOutput, std::string>> ReaderTask::collect(std::string_view label, Clock::time_point deadline)
{
    // Copied because the coroutine suspends before it builds its error sentences, and the view's
    // source might be gone by then.
    std::string name(label);
    auto waiting = wait_done(*m_shared, deadline);
    if (!co_await std::move(waiting)) {
        auto aborting = abort_and_wait(*m_shared);
        co_await std::move(aborting);
        co_return std::unexpected(fmt::format("Run command discovery {} did not close.", name));
    }
    if (!m_shared->result)
        co_return std::unexpected(fmt::format("Could not read run command discovery {}: {}", name, m_shared->result.error()));
    co_return std::move(*m_shared->result);
}

// For paths whose answer is already decided: it makes sure the reader has ended, as collect does,
// but ignores what was read and whether it failed.
asio::awaitable<void> ReaderTask::settle(Clock::time_point deadline)
{
    auto waiting = wait_done(*m_shared, deadline);
    if (!co_await std::move(waiting)) {
        auto aborting = abort_and_wait(*m_shared);
        co_await std::move(aborting);
    }
}

// ---- stop and reap ----------------------------------------------------------------------

asio::awaitable<std::expected<void, std::string>> stop_native_child(
    const std::optional<HelperProcessRecord>& identity, process::Child& child, std::chrono::milliseconds reap)
{
    // The tree only while the table still shows our own child with the start time we
    // recorded; an unknown start time could be a recycled id and is not trusted.
    bool tree_killed = false;
    if (identity && child.id() && is_same_helper_child(*identity))
        tree_killed = kill_process_tree(static_cast<std::int32_t>(identity->pid)).has_value();
    // Falls back to killing just the direct child when the tree was not killed. A known exit
    // status means there is nothing left to kill.
    if (!tree_killed && !child.exit_status()) {
        if (auto killed = child.start_kill(); !killed) {
            // The kill can fail because the child ended a moment earlier. That is no error, so
            // only a child that is still running, or whose state cannot be read, stops the
            // function here.
            auto exited = child.has_exited();
            if (!exited || !*exited)
                co_return std::unexpected(fmt::format("Run command discovery could not stop its provider process: {}", killed.error()));
        }
    }
    if (child.exit_status())
        co_return std::expected<void, std::string> {};
    auto executor = co_await asio::this_coro::executor;
    // A killed child must still be reaped. The race ends with whichever finishes first and cancels
    // the other: index 0 is the exit, index 1 the timer.
    asio::steady_timer timer(executor, Clock::now() + reap);
    auto exiting = child.wait();
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto racing = std::move(exiting) || std::move(waiting);
    auto first = co_await std::move(racing);
    // The kill was sent but no exit was seen, so callers must treat the child as still running.
    if (first.index() == 1)
        co_return std::unexpected(std::string("Run command discovery could not reap its provider process."));
    auto& status = std::get<0>(first);
    if (!status)
        co_return std::unexpected(fmt::format("Run command discovery could not reap its provider process: {}", status.error()));
    co_return std::expected<void, std::string> {};
}

namespace {

// One try at stopping a retained child. Both pointers are taken by value, which keeps the request
// and the child alive while this runs detached.
asio::awaitable<void> retirement_attempt(std::shared_ptr<ActiveDiscovery> entry, std::shared_ptr<RetainedHelper> retained)
{
    auto stopping = stop_native_child(retained->identity, retained->child, retained->reap);
    auto stopped = co_await std::move(stopping);
    {
        // Taken only after the awaited stop, so the lock is not held across a suspension.
        std::lock_guard lock(entry->process_lock);
        retained->attempt_running = false;
        // The retained helper stays in the entry with attempt_running cleared, so a later call of
        // retry_native_retirement can try again. Until one succeeds, the provider's lock stays
        // held.
        if (!stopped)
            co_return;
        // Both fields are compared first, so a process or retirement recorded for something else
        // is left alone.
        if (entry->process == retained->identity)
            entry->process.reset();
        if (entry->retirement == retained)
            entry->retirement.reset();
    }
    // The provider is free again: its lock goes, the request leaves the registry.
    retained->provider_use.reset();
    {
        std::lock_guard lock(entry->completion_lock);
        // Clears only the sentence the destructor set; any other completion text stays.
        if (entry->completion == cutoff_unconfirmed_sentence)
            entry->completion.reset();
    }
    // Released before the flag drops, so the request never reads as neither retiring nor released.
    if (retained->state)
        retained->state->release(retained->request_id, entry);
    entry->retirement_pending.store(false, std::memory_order_release);
}

}

// Starts a stop attempt if the entry has a retained helper and no attempt is under way; otherwise
// does nothing, so repeated calls do no harm.
void retry_native_retirement(const std::shared_ptr<ActiveDiscovery>& entry, asio::any_io_executor executor)
{
    std::shared_ptr<RetainedHelper> retained;
    {
        std::lock_guard lock(entry->process_lock);
        retained = entry->retirement;
        if (!retained || retained->attempt_running)
            return;
        // Set under the same lock as the test above, so two callers cannot both start an attempt
        // on one child.
        retained->attempt_running = true;
    }
    asio::co_spawn(executor, retirement_attempt(entry, retained), asio::detached);
}

// Takes over the child and the provider's lock, and copies from the reservation what the
// destructor needs to hand them to the registry. Create it right after the spawn, so that each
// later way out goes through the destructor.
NativeHelperProcess::NativeHelperProcess(std::optional<HelperProcessRecord> identity, process::Child child,
    std::optional<provider_auth::UseGuard> provider_use, const DiscoveryReservation& reservation,
    asio::any_io_executor executor, std::chrono::milliseconds reap)
    : m_identity(identity)
    , m_child(std::move(child))
    , m_provider_use(std::move(provider_use))
    , m_request_id(reservation.request_id())
    , m_state(reservation.state())
    , m_entry(reservation.entry())
    , m_executor(std::move(executor))
    , m_reap(reap)
{
}

// Does nothing once the stop is confirmed. Otherwise it cannot wait for the child here, since a
// destructor cannot suspend, so it passes the child on and starts a detached attempt.
NativeHelperProcess::~NativeHelperProcess()
{
    if (m_confirmed || !m_child)
        return;
    // The child may still run: the registry keeps it, and the provider's lock, until a
    // retirement confirms its stop.
    m_entry->retirement_pending.store(true, std::memory_order_release);
    {
        std::lock_guard lock(m_entry->completion_lock);
        m_entry->completion = std::string(cutoff_unconfirmed_sentence);
    }
    // The values follow the field order of RetainedHelper. The last one, attempt_running, must be
    // false or the retry below would return without doing anything.
    auto retained = std::make_shared<RetainedHelper>(RetainedHelper { m_identity, std::move(*m_child),
        std::move(m_provider_use), m_request_id, m_state, m_reap, false });
    m_child.reset();
    {
        std::lock_guard lock(m_entry->process_lock);
        m_entry->retirement = std::move(retained);
    }
    retry_native_retirement(m_entry, m_executor);
}

// On failure m_confirmed stays false, so the destructor later hands the child to the registry. On
// success the process record is cleared, so a later cancel has no old process id to act on.
asio::awaitable<std::expected<void, std::string>> NativeHelperProcess::stop()
{
    auto stopping = stop_native_child(m_identity, *m_child, m_reap);
    auto stopped = co_await std::move(stopping);
    if (!stopped)
        co_return stopped;
    m_confirmed = true;
    m_entry->clear_process_if(m_identity);
    co_return stopped;
}

// Call this only after a wait has returned the child's exit status. It turns off the destructor's
// handover, and a child still running would then be tracked by nobody.
void NativeHelperProcess::confirm_stopped()
{
    m_confirmed = true;
    m_entry->clear_process_if(m_identity);
}

// ---- the run ----------------------------------------------------------------------------

std::string claude_helper_input(std::string_view prompt)
{
    // nlohmann's object keeps its keys sorted, which is the order Claude Zedi's own SDK writes.
    json content = json::array({ json { { "text", std::string(prompt) }, { "type", "text" } } });
    json message { { "message", json { { "content", content }, { "role", "user" } } }, { "parent_tool_use_id", nullptr },
        { "session_id", "" }, { "type", "user" } };
    // Compact output plus a line feed makes exactly one line: line breaks inside the prompt are
    // escaped. Invalid UTF-8 in the prompt is replaced instead of making dump() throw.
    return message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

namespace {

using Outcome = std::expected<void, std::string>;

Outcome fail(std::string_view sentence)
{
    return std::unexpected(std::string(sentence));
}

// api_key_set is filled for Claude and passed to its initialize exchange; for the other providers
// it stays false.
struct PreparedCommand {
    process::Command command;
    bool api_key_set = false;
};

// Finds the executable, builds the command for the billed account and adds the arguments for this
// kind of run. Nothing is started here.
asio::awaitable<std::expected<PreparedCommand, std::string>> prepare_claude(SharedState& app,
    const std::shared_ptr<ActiveDiscovery>& entry, const RunDiscoveryOptions& options, std::optional<fs::path> home, NativeTaskKind kind)
{
    auto auth_state = app.try_get<provider_auth::ProviderAuthState>();
    if (!auth_state)
        co_return std::unexpected(std::string("Provider accounts are not available."));
    // until_cancelled wraps the step's own result, so two tests follow: no outer value means the
    // request was cancelled, and an inner error is the step's failure. The other prepare functions
    // use the same pattern.
    auto resolving = until_cancelled(entry, resolve_claude_executable());
    auto executable = co_await std::move(resolving);
    if (!executable)
        co_return std::unexpected(std::string(cancelled_sentence));
    if (!*executable)
        co_return std::unexpected(executable->error());
    auto building = until_cancelled(entry, billed_claude_command(*auth_state, **executable, home));
    auto billed = co_await std::move(building);
    if (!billed)
        co_return std::unexpected(std::string(cancelled_sentence));
    if (!*billed)
        co_return std::unexpected(billed->error());
    PreparedCommand prepared { std::move((*billed)->command), (*billed)->api_key_set };
    prepared.command.env("CLAUDE_CODE_ENTRYPOINT", "sdk-ts");
    NativeRunOptions run { options.model, options.effort, options.fast };
    // The list is returned by value and belongs to the loop, so its strings can be moved into the
    // command.
    for (auto& argument : native_task_arguments(claude_arguments(run), "claude", kind))
        prepared.command.arg(std::move(argument));
    co_return prepared;
}

/// The Codex account the app server reports, within the request's cancellation.
asio::awaitable<std::expected<json, std::string>> read_codex_account(RuntimeState& runtime, const std::shared_ptr<ActiveDiscovery>& entry)
{
    // The guard lives until the end of this coroutine and so covers both awaits. If admission is
    // refused, its reason becomes the answer.
    auto guard = runtime.codex_lifecycle->begin_rpc_call("account/read");
    if (!guard)
        co_return std::unexpected(guard.error());
    auto codex = runtime.codex;
    auto retiring = until_cancelled(entry, codex->retire_codex_runtime());
    auto server = co_await std::move(retiring);
    if (!server)
        co_return std::unexpected(std::string(cancelled_sentence));
    if (!*server)
        co_return std::unexpected(server->error());
    // The three stars take off the cancellation layer, the error layer and the pointer to the
    // server.
    auto reading = until_cancelled(entry, codex->send_request(***server, "account/read", json { { "refreshToken", false } }));
    auto account = co_await std::move(reading);
    if (!account)
        co_return std::unexpected(std::string(cancelled_sentence));
    // Passed on as it is, so an error from the request reaches the caller unchanged.
    co_return std::move(*account);
}

asio::awaitable<std::expected<PreparedCommand, std::string>> prepare_codex(SharedState& app, const std::shared_ptr<ActiveDiscovery>& entry,
    const RunDiscoveryOptions& options, const DiscoveryWorkspace& workspace, std::optional<fs::path> home, NativeTaskKind kind)
{
    auto auth_state = app.try_get<provider_auth::ProviderAuthState>();
    auto runtime = app.try_get<RuntimeState>();
    if (!auth_state || !runtime)
        co_return std::unexpected(std::string("Provider accounts are not available."));
    // The server and the admission are let go once the account is read.
    auto reading = read_codex_account(*runtime, entry);
    auto account = co_await std::move(reading);
    if (!account)
        co_return std::unexpected(account.error());
    // Checked before the executable is even looked up, so an account that does not fit ends the
    // run with no process started.
    if (auto fits = provider_auth::assert_openai_account(*auth_state, *account); !fits)
        co_return std::unexpected(fits.error());
    auto resolving = until_cancelled(entry, resolve_codex_executable(*runtime));
    auto executable = co_await std::move(resolving);
    if (!executable)
        co_return std::unexpected(std::string(cancelled_sentence));
    if (!*executable)
        co_return std::unexpected(executable->error());
    PreparedCommand prepared { process::Command((*executable)->path) };
    auto& command = prepared.command;
    auto app_data = release_qa::app_data_dir();
    if (!app_data)
        co_return std::unexpected(fmt::format("Could not resolve app data directory: {}", app_data.error()));
    command.env("CODEX_HOME", (*app_data / "codex-home").native());
    // The child would inherit these variables from this program, and a key or endpoint among them
    // could send the run to a different account than the one just checked.
    for (const char* name : { "OPENAI_API_KEY", "OPENAI_ACCESS_TOKEN", "OPENAI_BASE_URL", "OPENAI_ORG_ID", "OPENAI_PROJECT_ID",
             "AZURE_OPENAI_API_KEY", "AZURE_OPENAI_ENDPOINT", "CODEX_API_KEY" })
        command.env_remove(name);
    // PATH is left as inherited when no search path can be worked out.
    if (auto search = runtime_path((*executable)->path, home))
        command.env("PATH", *search);
    NativeRunOptions run { options.model, options.effort, options.fast };
    // Only the path of the schema is passed on, so the workspace must already hold
    // result-schema.json when the agent starts.
    for (auto& argument : native_task_arguments(codex_arguments(run, workspace.path() / "result-schema.json"), "openai", kind))
        command.arg(std::move(argument));
    co_return prepared;
}

// Gives the agent its own configuration in the workspace, holding just the account part of the
// user's file. The command refers to folders there, so the workspace must outlive the child.
asio::awaitable<std::expected<PreparedCommand, std::string>> prepare_cursor(SharedState& app, const std::shared_ptr<ActiveDiscovery>& entry,
    const RunDiscoveryOptions& options, DiscoveryWorkspace& workspace, NativeTaskKind kind)
{
    auto cursor_state = app.try_get<cursor::CursorState>();
    if (!cursor_state)
        co_return std::unexpected(std::string(cursor::cursor_not_found_sentence));
    auto resolving = until_cancelled(entry, cursor::resolve_cursor_executable(cursor_state->executable_cache));
    auto executable = co_await std::move(resolving);
    if (!executable)
        co_return std::unexpected(std::string(cancelled_sentence));
    if (!*executable)
        co_return std::unexpected(executable->error());
    auto reading = until_cancelled(entry, read_cursor_account());
    auto account = co_await std::move(reading);
    if (!account)
        co_return std::unexpected(std::string(cancelled_sentence));
    if (!*account)
        co_return std::unexpected(account->error());
    auto config = std::move(**account);
    // The kind of run takes effect here and not in the arguments. Discovery adds no permissions
    // and relies on the flags from cursor_arguments.
    if (kind != NativeTaskKind::Discovery)
        config["permissions"] = text_only_cursor_permissions();
    auto isolated = workspace.prepare_cursor_config(config);
    if (!isolated)
        co_return std::unexpected(isolated.error());
    cursor::CursorRuntime runtime { **executable };
    PreparedCommand prepared { runtime.discovery_background(fs::path(options.cwd), isolated->config, isolated->data) };
    NativeRunOptions run { options.model, options.effort, options.fast };
    auto arguments = cursor_arguments(run, runtime.discovery_workspace_argument(fs::path(options.cwd)));
    // Reached for a model name with brackets or an effort other than "default"; no process exists
    // yet, so there is nothing to stop.
    if (!arguments)
        co_return std::unexpected(arguments.error());
    for (auto& argument : *arguments)
        prepared.command.arg(std::move(argument));
    co_return prepared;
}

/// Writes all of `input` within `limit`: nothing, the write's error text, or no value at the deadline.
asio::awaitable<std::optional<std::expected<void, std::string>>> write_input(
    process::Child::Pipe& pipe, std::string input, std::chrono::milliseconds limit)
{
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    // The lambda captures nothing and takes the text as a parameter, which the coroutine keeps in
    // its frame. Captures would live in the temporary lambda, which is gone before the coroutine
    // runs. The pipe is a reference and must outlive the write.
    auto writing = [](process::Child::Pipe& target, std::string text) -> asio::awaitable<std::expected<void, std::string>> {
        boost::system::error_code error;
        co_await asio::async_write(target, asio::buffer(text), asio::redirect_error(asio::use_awaitable, error));
        if (error)
            co_return std::unexpected(error.message());
        co_return std::expected<void, std::string> {};
    }(pipe, std::move(input));
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto racing = std::move(writing) || std::move(waiting);
    auto first = co_await std::move(racing);
    // The timer won and the write was cancelled; part of the input may already have reached the
    // child.
    if (first.index() == 1)
        co_return std::nullopt;
    co_return std::get<0>(std::move(first));
}

/// Stops the helper, then answers `sentence`, or the stop's own sentence when it failed.
asio::awaitable<Outcome> stop_then(NativeHelperProcess& helper, std::string sentence)
{
    auto stopping = helper.stop();
    auto stopped = co_await std::move(stopping);
    // A failed stop outranks the reason for stopping, because the child may still be running.
    if (!stopped)
        co_return std::unexpected(stopped.error());
    co_return std::unexpected(std::move(sentence));
}

/// Lets both readers end, or aborts them, within one deadline; what they read is dropped.
asio::awaitable<void> settle_both(ReaderTask& output, ReaderTask& diagnostics, std::chrono::milliseconds limit)
{
    // One time point serves both readers: with a limit of 5 seconds, if the first takes 2, the
    // second has 3 left.
    auto deadline = Clock::now() + limit;
    auto first = output.settle(deadline);
    co_await std::move(first);
    auto second = diagnostics.settle(deadline);
    co_await std::move(second);
}

}

// Carries a request from admission to answer. The reference parameters must stay valid until the
// coroutine ends. Once the helper object exists, an early return either stops the child first or
// leaves it to the helper's destructor.
asio::awaitable<Outcome> run_native_helper(SharedState& app, const DiscoveryReservation& reservation,
    const RunDiscoveryOptions& options, DiscoveryWorkspace& workspace, NativeAnswerParser parser, std::string prompt,
    NativeTaskKind kind, HelperDeadlines deadlines)
{
    const auto& entry = reservation.entry();
    // Admission.
    if (entry->cancelled.load())
        co_return fail(cancelled_sentence);
    // A missing home folder is no error here; the prepare functions receive an empty value.
    std::optional<fs::path> home;
    if (auto found = release_qa::home_dir())
        home = *found;
    bool claude = options.provider == "claude";
    bool codex = options.provider == "openai";
    if (!claude && !codex && options.provider != "cursor")
        co_return fail("Run command discovery does not support this provider.");
    // Taken before any account is read, so the account is in use from the check until the helper
    // lets go. If preparing fails, it is released on return. Cursor runs take none.
    std::optional<provider_auth::UseGuard> use;
    if (claude || codex) {
        auto auth_state = app.try_get<provider_auth::ProviderAuthState>();
        if (!auth_state)
            co_return fail("Provider accounts are not available.");
        auto granted = provider_auth::begin_use(
            *auth_state, claude ? provider_auth::AuthProvider::anthropic : provider_auth::AuthProvider::openai);
        if (!granted)
            co_return std::unexpected(granted.error());
        use.emplace(std::move(*granted));
    }
    // A placeholder error, replaced by whichever branch runs.
    std::expected<PreparedCommand, std::string> prepared = std::unexpected(std::string());
    if (claude) {
        auto preparing = prepare_claude(app, entry, options, home, kind);
        prepared = co_await std::move(preparing);
    } else if (codex) {
        auto preparing = prepare_codex(app, entry, options, workspace, home, kind);
        prepared = co_await std::move(preparing);
    } else {
        auto preparing = prepare_cursor(app, entry, options, workspace, kind);
        prepared = co_await std::move(preparing);
    }
    if (!prepared)
        co_return std::unexpected(prepared.error());

    // Start.
    auto& command = prepared->command;
    command.working_directory = fs::path(options.cwd);
    command.standard_input = process::Stdio::Pipe;
    command.standard_output = process::Stdio::Pipe;
    command.standard_error = process::Stdio::Pipe;
    // The child gets its own process group, so signals sent to this program's group do not reach
    // it and it has to be stopped explicitly.
    command.group = process::ProcessGroup::Own;
    auto executor = co_await asio::this_coro::executor;
    auto spawned = process::Child::spawn(command, executor);
    if (!spawned)
        co_return std::unexpected(fmt::format("Could not start run command discovery: {}", spawned.error()));
    std::optional<HelperProcessRecord> identity;
    if (auto pid = spawned->id()) {
        // A process id alone can be reused, so the start time is recorded with it for the check in
        // stop_native_child. 0 is stored when the start time cannot be read.
        auto seen = process_identity(static_cast<std::uint32_t>(*pid));
        identity = HelperProcessRecord { static_cast<std::uint32_t>(*pid), seen ? seen->start_time : 0 };
    }
    // From here the helper owns the child and the provider's lock.
    NativeHelperProcess helper(identity, std::move(*spawned), std::move(use), reservation, executor, deadlines.reap);
    {
        std::lock_guard lock(entry->process_lock);
        entry->process = identity;
    }
    // Must come after the process is recorded. A cancel that came earlier found no process to
    // kill, and this test catches it; a later one finds the record.
    if (entry->cancelled.load()) {
        auto stopping = stop_then(helper, std::string(cancelled_sentence));
        co_return co_await std::move(stopping);
    }
    auto output_pipe = helper.child().take_stdout();
    if (!output_pipe) {
        auto stopping = stop_then(helper, "Run command discovery did not expose output.");
        co_return co_await std::move(stopping);
    }
    auto error_pipe = helper.child().take_stderr();
    if (!error_pipe) {
        auto stopping = stop_then(helper, "Run command discovery did not expose diagnostics.");
        co_return co_await std::move(stopping);
    }
    auto input = helper.child().take_stdin();
    if (!input) {
        auto stopping = stop_then(helper, "Run command discovery did not accept input.");
        co_return co_await std::move(stopping);
    }
    // Started before anything is exchanged with the agent, so a burst of error output cannot fill
    // the pipe and block it.
    auto diagnostics = ReaderTask::diagnostics(std::move(*error_pipe), executor);
    std::shared_ptr<ClaudeOutputLines> lines;
    if (claude)
        lines = std::make_shared<ClaudeOutputLines>(std::move(*output_pipe), 8192);

    // Claude Zedi confirms its account matches the billing before anything is sent.
    if (claude) {
        auto initializing = until_cancelled(entry, claude_initialize_exchange(*input, *lines, prepared->api_key_set));
        auto initialized = co_await std::move(initializing);
        // The exchange was cancelled or failed. The child is stopped before its diagnostics are
        // collected, since that reader ends only when the pipe closes. No usage guard exists yet,
        // so this path records no usage.
        if (!initialized || !*initialized) {
            auto stopping = helper.stop();
            auto stopped = co_await std::move(stopping);
            auto collecting = diagnostics.collect("diagnostics", Clock::now() + deadlines.readers);
            auto collected = co_await std::move(collecting);
            if (!stopped)
                co_return std::unexpected(stopped.error());
            // An empty outer value has to be handled here, before the code below reads the error
            // inside it.
            if (!initialized || entry->cancelled.load())
                co_return fail(cancelled_sentence);
            std::string errors = collected ? collected->text : std::string();
            co_return std::unexpected((*initialized).error().message(errors) + " Nothing was sent to Claude.");
        }
    }

    // Dispatch.
    if (entry->cancelled.load()) {
        auto stopping = helper.stop();
        auto stopped = co_await std::move(stopping);
        auto settling = diagnostics.settle(Clock::now() + deadlines.readers);
        co_await std::move(settling);
        co_return stopped ? fail(cancelled_sentence) : std::unexpected(stopped.error());
    }
    HelperUsageGuard usage(reservation.state() ? reservation.state()->usage_sink() : page_usage_sink(), options.provider, options.model,
        options.fast, kind, entry, options.checks);
    usage.dispatch();
    // Set up front, so a return that names no outcome of its own counts as failed. Later steps
    // replace it with "timed-out" or "completed".
    usage.outcome("failed");
    // The reader starts before the prompt is written: an agent that fills its output pipe while
    // still receiving input would otherwise block both sides. For Claude the pipe has already
    // moved into lines, so only the other branch takes it from output_pipe.
    auto output = claude ? start_claude_reader(lines, executor, usage.record())
                         : ReaderTask::raw_output(std::move(*output_pipe), executor, usage.record());
    // Claude Zedi reads one stream-json message; the others read the prompt as it is.
    auto writing = write_input(*input, claude ? claude_helper_input(prompt) : std::move(prompt), deadlines.input_write);
    auto written = co_await std::move(writing);
    // An empty outer value means the deadline passed; an inner error means the write failed, for
    // example because the child exited early.
    if (!written || !*written) {
        auto stopping = helper.stop();
        auto stopped = co_await std::move(stopping);
        auto settling = settle_both(output, diagnostics, deadlines.readers);
        co_await std::move(settling);
        if (!stopped)
            co_return std::unexpected(stopped.error());
        if (!written) {
            usage.outcome("timed-out");
            co_return fail("Run command discovery timed out while sending project metadata.");
        }
        // A cancel kills the child, which breaks the write, so the request is reported as
        // cancelled and not as a sending error.
        if (entry->cancelled.load())
            co_return fail(cancelled_sentence);
        co_return std::unexpected(fmt::format("Run command discovery could not send project metadata: {}", (*written).error()));
    }
    {
        // Closing the pipe marks the end of the input. An agent that reads its prompt to the end
        // would otherwise keep waiting until the exit limit.
        boost::system::error_code ignored;
        input->close(ignored);
    }

    // Wait for the exit. A cancel meanwhile kills the recorded tree, so the wait ends.
    auto exit_limit = kind == NativeTaskKind::Discovery ? deadlines.discovery_exit : deadlines.short_task_exit;
    asio::steady_timer timer(executor, exit_limit);
    auto exiting = helper.child().wait();
    auto timing = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto racing = std::move(exiting) || std::move(timing);
    auto first = co_await std::move(racing);
    // Either the time ran out or the wait itself failed. The exit is not confirmed in either case,
    // so the child is stopped before the readers are settled.
    if (first.index() == 1 || !std::get<0>(first)) {
        std::string wait_error = first.index() == 0 ? std::get<0>(first).error() : std::string();
        auto stopping = helper.stop();
        auto stopped = co_await std::move(stopping);
        auto settling = settle_both(output, diagnostics, deadlines.readers);
        co_await std::move(settling);
        if (!stopped)
            co_return std::unexpected(stopped.error());
        if (first.index() == 1) {
            usage.outcome("timed-out");
            co_return fail("Run command discovery timed out.");
        }
        co_return std::unexpected(fmt::format("Run command discovery could not wait for the provider: {}", wait_error));
    }
    auto status = *std::get<0>(first);
    // The wait has reaped the child, so its id may now be reused. Confirming clears the record and
    // keeps the destructor from starting a retirement.
    helper.confirm_stopped();

    // Answer.
    auto reader_deadline = Clock::now() + deadlines.readers;
    auto collecting_output = output.collect("output", reader_deadline);
    auto collecting_errors = diagnostics.collect("diagnostics", reader_deadline);
    // Both run side by side against the same deadline. They report errors as values and not
    // exceptions, so a failure of one does not cancel the other.
    auto both = std::move(collecting_output) && std::move(collecting_errors);
    auto [collected_output, collected_errors] = co_await std::move(both);
    if (!collected_output)
        co_return std::unexpected(collected_output.error());
    if (!collected_errors)
        co_return std::unexpected(collected_errors.error());
    // Tested before the output is judged, so partial text from a child killed by a cancel is not
    // parsed or reported as a provider error.
    if (entry->cancelled.load())
        co_return fail(cancelled_sentence);
    if (collected_output->limit_exceeded)
        co_return fail("Run command discovery exceeded its output limit.");
    // Follows the exit status alone: a run that exits well counts as completed even if the parser
    // then rejects its text.
    usage.outcome(status.success() ? "completed" : "failed");
    Outcome answer = status.success() ? parser(collected_output->text)
                                      : std::unexpected(provider_error(options.provider, collected_errors->text));
    // Covers both a failed exit and output the parser refused. Title and preference runs are not
    // recorded, and neither are the failures that returned earlier.
    if (!answer && kind == NativeTaskKind::Discovery) {
        auto folder = release_qa::app_data_dir();
        record_native_failure(folder ? std::optional(*folder) : std::nullopt, options, status.describe(), collected_output->text.size(),
            collected_errors->text, answer.error());
    }
    co_return answer;
}

asio::awaitable<std::expected<json, std::string>> read_cursor_account()
{
    // The file work goes through run_blocking, so the coroutine's executor is not held up by the
    // disk.
    auto reading = run_blocking([]() -> std::expected<json, std::string> {
        auto home = release_qa::home_dir();
        if (!home)
            return std::unexpected(fmt::format("Could not locate the Cursor account configuration: {}", home.error()));
        return read_cursor_account_file(*home / ".cursor" / "cli-config.json");
    });
    co_return co_await std::move(reading);
}

std::expected<json, std::string> read_cursor_account_file(const fs::path& path)
{
    constexpr std::string_view signed_out = "Cursor is not signed in. Sign in with Cursor Agent, then try again.";
    std::error_code error;
    auto size = fs::file_size(path, error);
    // Any failure to get the size, a missing file included, is reported as not being signed in.
    if (error)
        return std::unexpected(std::string(signed_out));
    // A file of 65,536 bytes is accepted and one of 65,537 is refused before any of it is read.
    if (size > 65'536)
        return std::unexpected(std::string("Cursor account configuration is unexpectedly large."));
    std::ifstream file(path, std::ios::binary);
    std::string text;
    if (file) {
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    // Catches a file that could not be opened. Its text is empty and would otherwise be reported
    // as malformed.
    if (!file && !file.eof())
        return std::unexpected(fmt::format("Could not read Cursor account configuration: {}", std::strerror(errno)));
    auto document = json::parse(text, nullptr, false);
    if (document.is_discarded())
        return std::unexpected(std::string("Cursor account configuration is malformed."));
    // Valid JSON of another shape, or without an "authInfo" object, means signed out; only text
    // that does not parse is called malformed.
    if (!document.is_object())
        return std::unexpected(std::string(signed_out));
    auto auth = document.find("authInfo");
    if (auth == document.end() || !auth->is_object())
        return std::unexpected(std::string(signed_out));
    // Nothing else of the user's file reaches the isolated configuration.
    return json { { "authInfo", *auth } };
}

}
