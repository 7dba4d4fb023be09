/*
 * Takes a request for a Claude turn from its options to a running process whose output is being
 * read, and returns the turn id or a refusal sentence. Control runs through one long coroutine:
 * take the locks and ids, check account, folder, versions and bridge, spawn the process, register
 * the turn, run the initialize exchange, then hand everything to a detached reader task. Refusals
 * before the spawn leave no process behind, while later ones first cut the process off and drop
 * its bookkeeping once the end is confirmed. Three shared places follow a start: the start entry,
 * the registry of turns by thread, and the exit list by turn id. What happened to the launch is
 * recorded in an outcome, from which the wording of a failure is built at the end.
 */
#include "runtimes/claude/claude_turn_start.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "agents/bridge_registrations.hpp"
#include "agents/child_agent_state.hpp"
#include "base/async_runtime.hpp"
#include "base/process/process_tree.hpp"
#include "base/random_token.hpp"
#include "base/utf8.hpp"
#include "ipc/event_hub.hpp"
#include "ipc/shared_state.hpp"
#include "language_tools/prepare_project.hpp"
#include "provider_auth/api_keys.hpp"
#include "provider_auth/billing.hpp"
#include "provider_auth/provider_auth_state.hpp"
#include "provider_auth/provider_locks.hpp"
#include "release_qa/release_qa.hpp"
#include "release_qa/uuid.hpp"
#include "runtimes/claude/claude_account_check.hpp"
#include "runtimes/claude/claude_arguments.hpp"
#include "runtimes/claude/claude_auth.hpp"
#include "runtimes/claude/claude_bridge_allow.hpp"
#include "runtimes/claude/claude_compaction.hpp"
#include "runtimes/claude/claude_initialize.hpp"
#include "runtimes/claude/claude_launch_environment.hpp"
#include "runtimes/claude/claude_output_reader.hpp"
#include "runtimes/claude/claude_start_refusal.hpp"
#include "runtimes/claude/claude_state.hpp"
#include "runtimes/claude/claude_turn_reader.hpp"
#include "runtimes/claude/claude_user_message.hpp"
#include "runtimes/common/claude_version_gates.hpp"
#include "runtimes/common/normal_chat.hpp"
#include "runtimes/common/runtime_discovery.hpp"
#include "runtimes/common/runtime_output.hpp"

namespace tavrin_vazi_lib {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Stands alone when the cutoff of the unused process is confirmed, and becomes the first half of a
// longer sentence when it is not.
constexpr std::string_view stopped_before_dispatch = "The provider start was stopped before model dispatch.";
constexpr std::string_view already_working = "Claude is already working in this thread";
// One sentence for three causes: the path is not a regular file, the agents state is absent, or no
// registration matches the file.
constexpr std::string_view bridge_inactive = "The sub-agent bridge configuration is no longer active.";

bool is_directory(const std::string& path)
{
    // With an error code the query does not throw, so a path that cannot be examined counts as no
    // folder and the start is refused normally.
    std::error_code error;
    return fs::is_directory(fs::path(path), error);
}

/// A registered turn that still owns the thread: running, or cut off without a confirmed exit.
bool holds_thread(const ClaudeTurn& turn)
{
    return turn.running->load(std::memory_order_acquire) || turn.cutoff_unconfirmed.load();
}

// A snapshot: the registry lock is released on return, so the answer may be outdated at once. It
// lets a start fail early and cheaply; the binding check is repeated under the lock when the turn
// is registered.
asio::awaitable<bool> thread_is_busy(ClaudeTurnRegistry& turns, const std::string& thread_id)
{
    auto registry = co_await turns.lock();
    auto found = registry->find(thread_id);
    co_return found != registry->end() && holds_thread(*found->second);
}

// NOTE: awaitables whose arguments are copied are named before they are awaited: g++ 12
// destroys the temporaries of a full-expression that contains co_await twice.
asio::awaitable<bool> gate_passed(ClaudeVersionGateCache& gates, const fs::path& executable, ClaudeGate gate)
{
    auto asking = claude_gate_passed(gates, executable, gate);
    co_return co_await std::move(asking);
}

/// Everything one start holds while it runs.
struct StartRun {
    // Held by reference, so the shared state must outlive the start. The detached reader task gets
    // the Claude state as a shared pointer instead.
    SharedState& app;
    std::shared_ptr<ClaudeState> claude;
    ClaudeTurnOptions options;
    EventSink sink;
    EventTextSink text_sink;
    EventPace pace;
    // Filled in along the way by run_start and read by claude_turn_start once a failure comes
    // back, so the flags must be set before the matching return.
    ClaudeStartOutcome outcome;
};

struct Spawned {
    process::Child child;
    process::Child::Pipe input;
    process::Child::Pipe output;
    process::Child::Pipe error;
};

std::expected<std::string, std::string> new_turn_id()
{
    auto uuid = release_qa::random_uuid_v4();
    if (!uuid)
        return std::unexpected(uuid.error());
    return release_qa::uuid_text(*uuid);
}

/// The refusal of an account check that did not approve the launch.
std::string account_refusal(const ClaudeRuntimeStatus& status)
{
    // The order decides the wording: an unverified account gets the connection sentence even under
    // API-key billing, because nothing is yet known about the login itself.
    if (!status.auth_verified)
        return "Claude Zedi could not verify your account. Check the connection before sending a message.";
    if (status.billing == provider_auth::BillingChoice::apiKey)
        return "Add an Anthropic API key in Settings \u203a Models & accounts, or switch Claude back to your subscription, before "
               "sending a message.";
    return "Sign in to Claude Zedi before sending a message.";
}

/// Drops the start's process from the exit list once its end is certain.
void forget_exit_entry(ClaudeState& claude, const std::string& turn_id)
{
    // Erasing an id that was never entered does nothing, so callers need not know whether the
    // process had a pid.
    std::lock_guard lock(claude.exit_processes.mutex);
    claude.exit_processes.by_turn.erase(turn_id);
}

/// The turn's reader task; the process leaves the exit list once its end is confirmed.
asio::awaitable<void> read_turn(ClaudeTurnReaderInput input, std::shared_ptr<ClaudeState> state)
{
    // Both are copied before the input is moved into the reader, because they are needed again
    // after the reader has finished.
    auto turn = input.turn;
    auto turn_id = input.turn_id;
    auto running = run_claude_turn_reader(std::move(input));
    co_await std::move(running);
    // With an unconfirmed cutoff the process may still be alive, so its entry stays and the
    // application's exit can still find it.
    if (!turn->cutoff_unconfirmed.load())
        forget_exit_entry(*state, turn_id);
}

// The phases must keep their order. The use lock and the start guard are locals, so they are held
// until this coroutine returns, whichever way it ends. A spawned process is owned here until the
// turn is handed to the reader; from then on the reader task decides its end.
asio::awaitable<std::expected<json, std::string>> run_start(StartRun& run)
{
    auto& claude = *run.claude;
    auto& options = run.options;
    auto auth_state = run.app.try_get<provider_auth::ProviderAuthState>();
    if (!auth_state)
        co_return std::unexpected(std::string("Provider accounts are not available."));

    // Holding: the Anthropic use lock, the turn id and the thread's start entry.
    auto use = provider_auth::begin_use(*auth_state, provider_auth::AuthProvider::anthropic);
    if (!use)
        co_return std::unexpected(use.error());
    auto turn_id = new_turn_id();
    if (!turn_id)
        co_return std::unexpected(turn_id.error());
    auto start_guard = claude.start_registry->begin(options.thread_id, *turn_id, options.start_request_id);
    if (!start_guard)
        co_return std::unexpected(start_guard.error());

    // Checking.
    auto executable = co_await resolve_claude_executable();
    if (!executable)
        co_return std::unexpected(executable.error());
    // Finding the executable may take a while, so the guard is asked again afterwards whether this
    // start is still the current one. The same question is repeated right before the spawn.
    if (auto current = start_guard->assert_current(); !current)
        co_return std::unexpected(current.error());
    // Read before the account check and the credential. The value is handed to claude_auth_admits
    // before the spawn and again during the exchange; reading it later would hide an account
    // change that happened in between.
    std::uint64_t generation = claude_auth_generation(run.app);
    // An account that is already verified skips the check. Otherwise the login flag alone decides,
    // and the rest of the status just selects the refusal sentence.
    if (!claude.auth.verified.load()) {
        auto checking = claude_auth_check(run.app);
        auto status = co_await std::move(checking);
        if (!status.logged_in)
            co_return std::unexpected(account_refusal(status));
    }
    auto credential = co_await provider_auth::claude_launch_credential(*auth_state);
    if (!credential)
        co_return std::unexpected(credential.error());
    auto billing = provider_auth::claude_billing(*auth_state);
    if (!billing)
        co_return std::unexpected(billing.error());
    bool api_key_billing = *billing == provider_auth::BillingChoice::apiKey;

    if (utf8::is_blank(options.cwd) || !is_directory(options.cwd))
        co_return std::unexpected(std::string("Choose a valid project folder before starting this Claude thread."));
    // Collects the decisions of the following checks. It has to be complete before
    // configure_claude_turn_command turns it into arguments.
    ClaudeLaunchPlan plan;
    plan.system_prompt = options.system_prompt;
    auto normal_chat_folder = normal_chat::contains(fs::path(options.cwd));
    if (!normal_chat_folder)
        co_return std::unexpected(normal_chat_folder.error());
    // The first test of this value covers a failed lookup, this one its answer. The prompt is
    // wrapped here first, so background guidance added later is applied to the already wrapped
    // text.
    if (*normal_chat_folder)
        plan.system_prompt = normal_chat::instructions(plan.system_prompt);
    // The thread id and the model are checked before they can become part of a command line.
    if (auto valid = validate_cli_value(options.thread_id, "The thread identity"); !valid)
        co_return std::unexpected(valid.error());
    if (auto valid = validate_cli_value(options.model, "The model identity"); !valid)
        co_return std::unexpected(valid.error());
    bool busy = co_await thread_is_busy(claude.turns, options.thread_id);
    if (busy)
        co_return std::unexpected(std::string(already_working));

    // The billed base command: no inherited credential or provider switch; the saved key
    // under API-key billing only.
    std::optional<fs::path> home;
    if (auto found = release_qa::home_dir())
        home = *found;
    auto command = subscription_only_command(*executable, home);
    // The key is added after the base command was built, since that step starts without any
    // inherited credential.
    if (credential->kind == provider_auth::ClaudeLaunchCredential::Kind::ApiKey)
        command.env("ANTHROPIC_API_KEY", credential->api_key);

    // Must come before the gate questions below, which read the same cache.
    auto refreshing = refresh_claude_version_gates(claude.version_gates, *executable);
    plan.prompt_snapshot = co_await std::move(refreshing);
    if (options.native_subagents) {
        // A closed gate here refuses nothing: the turn runs without native background work and
        // without its prompt guidance. The separate native sub-agent gate further down does
        // refuse.
        plan.native_background = co_await gate_passed(claude.version_gates, *executable, ClaudeGate::NativeBackground);
        if (plan.native_background)
            plan.system_prompt = claude_background_guided_prompt(plan.system_prompt);
    }
    // Sub-agent model and window count only in native mode. With native_subagents off, a leftover
    // window such as 200000 is passed on as empty and cannot cause a refusal.
    auto compaction = claude_compaction_settings(options.model, options.auto_compact_tokens,
        options.native_subagents ? options.native_subagent_model : std::nullopt,
        options.native_subagents ? options.native_auto_compact_tokens : std::nullopt);
    if (!compaction)
        co_return std::unexpected(compaction.error());
    // Three cases are told apart: an error was refused above, an empty value means no explicit
    // window and skips the gates, and real settings need the version gates to pass.
    if (*compaction) {
        bool compaction_gate = co_await gate_passed(claude.version_gates, *executable, ClaudeGate::ModelCompaction);
        if (!compaction_gate)
            co_return std::unexpected(std::string("Explicit Claude auto-compaction requires a verified Claude Zedi 2.1.288 or newer. "
                                                  "Update Claude Zedi before choosing this window."));
        bool haiku_model = claude_compaction_model_key(options.model) == "claude-haiku-5-5";
        // Starts as true so that a model with any other key passes without asking the gate.
        bool haiku_gate = true;
        if (haiku_model)
            haiku_gate = co_await gate_passed(claude.version_gates, *executable, ClaudeGate::Haiku55);
        if (!haiku_gate)
            co_return std::unexpected(std::string(
                "Haiku 5.5 requires a verified Claude Zedi 2.1.293 or newer. Update Claude Zedi before choosing this model."));
    }
    plan.compaction_settings = std::move(*compaction);
    if (options.native_subagents) {
        bool native_gate = co_await gate_passed(claude.version_gates, *executable, ClaudeGate::NativeSubagents);
        if (!native_gate)
            co_return std::unexpected(std::string(
                "Native Claude sub-agents require a verified Claude Zedi 2.1.267 or newer to preserve parent permission rules and "
                "apply changed delegation instructions when this conversation resumes. Update Claude Zedi or choose Tavrin Zedi "
                "sub-agents."));
        // Not a refusal by itself: the answer goes into the validation, which judges it together
        // with the chosen sub-agent model and window.
        bool haiku55 = co_await gate_passed(claude.version_gates, *executable, ClaudeGate::Haiku55);
        if (auto valid = validate_claude_native_options(options.native_subagent_model, options.native_auto_compact_tokens, haiku55);
            !valid)
            co_return std::unexpected(valid.error());
    }

    // A failed preparation of the language tools only leaves them out.
    auto preparing = language_tools::prepare_project(
        language_tools::application_announcer(), fs::path(options.cwd), options.permission, language_tools::PrepareJobs { false, true });
    auto prepared = co_await std::move(preparing);
    // Two levels: the preparation may fail, or succeed without a plugin folder. In both cases the
    // plan keeps no folder and the turn starts anyway.
    if (prepared && *prepared)
        plan.language_plugin_dir = **prepared;

    if (options.child_agent_bridge_config) {
        const auto& config = *options.child_agent_bridge_config;
        if (!is_regular_file_path(fs::path(config)))
            co_return std::unexpected(std::string(bridge_inactive));
        auto agents_state = run.app.try_get<agents::ChildAgentState>();
        if (!agents_state)
            co_return std::unexpected(std::string(bridge_inactive));
        auto finding = agents::find_bridge_registration(*agents_state, fs::path(config));
        auto registration = co_await std::move(finding);
        if (!registration)
            co_return std::unexpected(std::string(bridge_inactive));
        // A registration without targets is still accepted beside native sub-agents, though the
        // reader then gets no bridge allow.
        if (options.native_subagents && registration->has_targets)
            co_return std::unexpected(std::string("Native Claude sub-agents cannot run with a Tavrin Zedi delegation bridge. "
                                                  "Reconfigure this thread's sub-agent mode before starting."));
        plan.bridge_accepted = true;
    }
    configure_claude_turn_command(command, options, plan);

    // Built before the spawn, so an attachment that cannot be used ends the start without a
    // process to stop. The message's uuid is needed again at the handover.
    auto building = claude_user_message(options.thread_id, options.prompt, options.attachments);
    auto user_message = co_await std::move(building);
    if (!user_message)
        co_return std::unexpected(user_message.error());
    // The steps since the account check were awaited, and the account may have changed meanwhile.
    // Both this and the guard are therefore asked again with no further wait before the process is
    // created.
    if (auto admitted = claude_auth_admits(claude, generation); !admitted)
        co_return std::unexpected(admitted.error());
    if (auto current = start_guard->assert_current(); !current)
        co_return std::unexpected(current.error());

    // Spawned. The command may carry the API key: it never reaches a log or a sentence.
    run.outcome.launch_attempted = true;
    auto executor = co_await asio::this_coro::executor;
    auto child = process::Child::spawn(command, executor);
    if (!child) {
        run.outcome.record_spawn_failure();
        co_return std::unexpected(fmt::format("Could not start Claude Zedi: {}", child.error()));
    }
    std::optional<std::uint32_t> pid;
    // Without a pid the process gets no entry in the exit list, but the turn is still created.
    if (auto id = child->id())
        pid = static_cast<std::uint32_t>(*id);
    auto input = child->take_stdin();
    if (!input)
        co_return std::unexpected(std::string("Claude Zedi did not provide an input stream"));
    auto output = child->take_stdout();
    if (!output)
        co_return std::unexpected(std::string("Claude Zedi did not provide an output stream"));
    auto error_stream = child->take_stderr();
    if (!error_stream)
        co_return std::unexpected(std::string("Claude Zedi did not provide an error stream"));
    if (pid) {
        // Kept apart from the registry so that the exit can still find the process when
        // the registry stays locked.
        std::uint64_t start_time = 0;
        // If the process cannot be identified, the start time stays 0 and the pid is recorded all
        // the same.
        if (auto identity = process_identity(*pid))
            start_time = identity->start_time;
        std::lock_guard lock(claude.exit_processes.mutex);
        claude.exit_processes.by_turn[*turn_id] = ClaudeExitProcess { *pid, start_time };
    }
    // The three pipes must be taken before this move, because the child then belongs to the shared
    // wrapper used by both the turn and the line reader.
    auto shared_child = SharedChild::make(std::move(*child));
    auto turn = std::make_shared<ClaudeTurn>(*turn_id, options.start_request_id, shared_child, pid, std::move(input), claude.timeouts.cutoff);
    {
        // Set before the turn enters the registry, so whoever finds the turn there already sees
        // the right tracking flag.
        std::lock_guard lock(turn->progress.mutex);
        turn->progress.track_background_agents = plan.native_background;
    }

    {
        // The check and the insertion happen under one lock. If two starts for a thread both
        // passed the early check, the first to get here registers; the second finds that turn
        // holding the thread, stops its own process and is refused. An entry whose turn no longer
        // holds the thread is replaced.
        auto registry = co_await claude.turns.lock();
        auto found = registry->find(options.thread_id);
        if (found != registry->end() && found->second != turn && holds_thread(*found->second)) {
            // Released before the cutoff is awaited, so other threads' turns are not held up while
            // this process is being stopped.
            registry.unlock();
            auto stopping = turn->cut_off();
            auto stopped = co_await std::move(stopping);
            if (stopped)
                forget_exit_entry(claude, *turn_id);
            co_return std::unexpected(std::string(already_working));
        }
        (*registry)[options.thread_id] = turn;
    }

    // Asked after registration and before the exchange, so a stop recorded while the process was
    // being created is noticed before the user message is handed on.
    if (start_guard->entry()->cancelled()) {
        auto stopping = turn->cut_off();
        auto stopped = co_await std::move(stopping);
        if (stopped) {
            forget_exit_entry(claude, *turn_id);
            auto taking = take_claude_turn(claude.turns, options.thread_id, turn);
            co_await std::move(taking);
            // Set only after a confirmed stop: the process is gone and the exchange never began,
            // so the failure text can rely on the message not having been dispatched.
            run.outcome.confirmed_not_dispatched = true;
            co_return std::unexpected(std::string(stopped_before_dispatch));
        }
        // The end is uncertain here, so the registry and exit entries both stay, and the guard
        // keeps the error.
        start_guard->record_cutoff_error(stopped.error());
        co_return std::unexpected(fmt::format("{} The unused process cutoff is uncertain: {}", stopped_before_dispatch, stopped.error()));
    }

    // Exchanging.
    auto stderr_tail = make_claude_stderr_tail();
    // Standard error is drained from now on by its own task. A full pipe could otherwise block the
    // process while the exchange waits for its standard output.
    auto stderr_task = SpawnedTask::spawn(AsyncRuntime::shared().executor(), claude_stderr_reader(std::move(*error_stream), stderr_tail));
    RuntimeLineReader::Limits limits;
    limits.watch_exit = false;
    auto reader = std::make_unique<RuntimeLineReader>(std::move(*output), shared_child, 8192, limits);
    auto request_id = random_hex_token();
    // The turn id is also unique, so it serves as the request id when no random token can be made.
    if (!request_id)
        request_id = *turn_id;
    ClaudeExchangeInput exchange_input;
    exchange_input.request_id = std::move(*request_id);
    exchange_input.api_key_billing = api_key_billing;
    // Copied rather than moved, because the uuid is read from the original when the turn is handed
    // over.
    exchange_input.user_message = *user_message;
    exchange_input.deadline = claude.timeouts.initialize_exchange;
    // An empty result means the account is still admitted, a text is the reason to stop. The
    // lambda holds the state by shared pointer and the generation by value, but the coroutine
    // reads them from the lambda object, which must therefore outlive each call.
    exchange_input.admits = [claude = run.claude, generation]() -> asio::awaitable<std::optional<std::string>> {
        auto admitted = claude_auth_admits(*claude, generation);
        if (admitted)
            co_return std::nullopt;
        co_return admitted.error();
    };
    auto exchanging = run_claude_initialize_exchange(turn, *reader, std::move(exchange_input));
    auto exchange = co_await std::move(exchanging);
    if (exchange.failure) {
        // The process is stopped before anything is reported, since the wording depends on whether
        // that stop was confirmed.
        auto stopping = turn->cut_off();
        auto stopped = co_await std::move(stopping);
        std::string error_output;
        // Only a refusal from a process that surely ended waits for the remaining error output,
        // and no longer than refusal_stderr_wait. In the other cases the text is built with empty
        // error output.
        if (exchange.refusal && stopped) {
            auto waiting = stderr_task.join_for(claude.timeouts.refusal_stderr_wait);
            co_await std::move(waiting);
            auto tail = co_await stderr_tail->lock();
            error_output = tail->tail();
        }
        stderr_task.abort();
        auto text = claude_exchange_failure_text(exchange, error_output, stopped);
        // A confirmed end clears both the exit entry and the thread's registry entry, so the
        // thread can start again. Otherwise they stay and the guard records the cutoff error.
        if (stopped) {
            forget_exit_entry(claude, *turn_id);
            auto taking = take_claude_turn(claude.turns, options.thread_id, turn);
            co_await std::move(taking);
            if (text.confirmed_not_dispatched)
                run.outcome.confirmed_not_dispatched = true;
        } else {
            start_guard->record_cutoff_error(stopped.error());
        }
        co_return std::unexpected(std::move(text.error));
    }

    // Handed over: the reader owns the output from here, the lines read ahead first.
    ClaudeTurnReaderInput handover;
    handover.reader = std::move(reader);
    // Lines the exchange read but did not use travel along in order; dropping them would lose the
    // beginning of the turn's events.
    handover.pre_read = std::move(exchange.pre_read);
    handover.thread_id = options.thread_id;
    handover.turn_id = *turn_id;
    handover.boundary.command_id = user_message->value("uuid", std::string());
    // A resumed session begins as not started, a new one as started: resume = true gives false
    // here.
    handover.boundary.started = !options.resume;
    handover.permission = options.permission;
    handover.cwd = options.cwd;
    // The same condition guards both fields, so an allow function is never set without its
    // configuration path.
    if (options.child_agent_bridge_config && !options.native_subagents) {
        handover.bridge_config = fs::path(*options.child_agent_bridge_config);
        handover.bridge_allow = make_claude_bridge_allow(
            run.app.try_get<agents::ChildAgentState>(), ClaudeBridgeTurn { *handover.bridge_config, options.permission, options.cwd });
    }
    handover.turn = turn;
    handover.stderr_tail = stderr_tail;
    handover.stderr_reader = std::move(stderr_task);
    handover.state = run.claude;
    handover.sink = run.sink;
    handover.text_sink = run.text_sink;
    handover.pace = run.pace;
    handover.full_access = options.full_access();
    handover.interactive = options.interactive;
    handover.read_only = options.read_only();
    // Detached on the shared runtime, so the turn goes on after this coroutine has returned. The
    // caller gets the turn id at once and learns the rest from events and the final record.
    asio::co_spawn(AsyncRuntime::shared().executor(), read_turn(std::move(handover), run.claude), asio::detached);
    co_return json { { "turnId", *turn_id } };
}

}

EventSink page_event_sink()
{
    return [](std::string_view event, json payload) { emit_event(event, payload); };
}

EventTextSink page_event_text_sink()
{
    // The payload is already JSON text and is passed on as it is, without being parsed and written
    // again.
    return [](std::string_view event, std::string payload) { emit_event_text(event, payload); };
}

EventPace page_event_pace()
{
    // Each call gives a fresh awaitable, so the reader can wait again whenever the pages fall
    // behind.
    return [] { return wait_for_pages(); };
}

// Wraps run_start so that every failure passes through claude_start_failure_text with the outcome
// reached so far; a missing Claude state uses an untouched outcome.
asio::awaitable<std::expected<json, std::string>> claude_turn_start(
    SharedState& app, ClaudeTurnOptions options, EventSink sink, EventTextSink text_sink, EventPace pace)
{
    auto claude = app.try_get<ClaudeState>();
    if (!claude)
        co_return std::unexpected(claude_start_failure_text("Claude Zedi is not available.", ClaudeStartOutcome {}));
    // Lives in this coroutine's frame while run_start works on a reference to it, which holds
    // because run_start is awaited to its end here.
    StartRun run { app, std::move(claude), std::move(options), std::move(sink), std::move(text_sink), std::move(pace), {} };
    auto starting = run_start(run);
    auto started = co_await std::move(starting);
    if (started)
        co_return std::move(*started);
    co_return std::unexpected(claude_start_failure_text(started.error(), run.outcome));
}

}
