/*
 * Runs one short-lived Claude Zedi process to fetch the model list, handing back the JSON payload
 * or a sentence for the user. `claude_models` takes the Anthropic use guard, builds the billed
 * command, spawns it, holds the exchange under a time limit and then stops the child whatever the
 * exchange gave. Guard and child travel together: when the exit is not confirmed in time, both
 * move to a detached task that keeps killing and waiting. The time limits are shared between runs,
 * so they are read and replaced under a mutex.
 */
#include "runtimes/claude/claude_models.hpp"

#include <filesystem>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/bounded_json.hpp"
#include "ipc/shared_state.hpp"
#include "provider_auth/provider_auth_state.hpp"
#include "release_qa/release_qa.hpp"
#include "runtimes/claude/claude_initialize_exchange.hpp"
#include "runtimes/claude/claude_launch_environment.hpp"
#include "runtimes/common/runtime_discovery.hpp"

namespace tavrin_vazi_lib {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using json = nlohmann::json;
using provider_auth::UseGuard;

namespace {

constexpr const char* exit_unconfirmed
    = "Claude's model catalog process has not confirmed exit. Billing and key changes remain blocked until it stops.";

std::mutex limits_mutex;
ClaudeModelCatalogLimits current_limits;

// Returns a copy, so the mutex is not held across a suspension and a run keeps the limits it read
// even if they are replaced meanwhile.
ClaudeModelCatalogLimits limits()
{
    std::lock_guard lock(limits_mutex);
    return current_limits;
}

// Puts a spawned child behind the interface that the stop and reap steps work on. It takes the
// child by move and so owns it from then on.
class CatalogProcess final : public ClaudeModelCatalogChild {
public:
    explicit CatalogProcess(process::Child child)
        : m_child(std::move(child))
    {
    }
    std::expected<void, std::string> start_kill() override { return m_child.start_kill(); }
    std::expected<std::optional<process::ExitStatus>, std::string> try_wait() override { return m_child.try_wait(); }
    asio::awaitable<std::expected<process::ExitStatus, std::string>> wait() override
    {
        auto waiting = m_child.wait();
        co_return co_await std::move(waiting);
    }

private:
    process::Child m_child;
};

/// SIGKILL unless the process was seen to exit, then a wait of at most `limit`: whether
/// the exit was confirmed.
asio::awaitable<bool> kill_and_wait(ClaudeModelCatalogChild& child, std::chrono::milliseconds limit)
{
    // Two layers are tested: the poll itself may fail, or succeed with no exit status yet. Either
    // case goes on to the kill.
    auto polled = child.try_wait();
    if (polled && *polled)
        co_return true;
    (void)child.start_kill();
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    auto exiting = child.wait();
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // `||` resumes with whichever side finishes first and cancels the other: index 0 is the exit,
    // index 1 the timer. `as_tuple` makes the timer's error a value, so it is not thrown.
    auto racing = std::move(exiting) || std::move(waiting);
    auto first = co_await std::move(racing);
    if (first.index() == 0 && std::get<0>(first).has_value())
        co_return true;
    if (first.index() == 0) {
        // The wait failed at once: the rest of the time passes before the next try.
        auto pausing = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // Cancelling the earlier wait left the expiry as it was, so this one ends at the original
        // deadline: a wait failing after 5 ms of a 1000 ms limit pauses about 995 ms. Without it
        // the reap loop would spin on a wait that keeps failing.
        co_await std::move(pausing);
    }
    co_return false;
}

json list_request()
{
    return json { { "request", { { "subtype", "list_models" } } }, { "request_id", claude_model_list_request_id },
        { "type", "control_request" } };
}

/// The answer to the list request, or nothing for any other line.
std::optional<std::expected<json, std::string>> list_answer(const std::string& line)
{
    // There are three results: nothing means keep reading, an error means the request was refused
    // or came back without a payload, and a value is the catalogue.
    auto read = parse_bounded_json(line);
    if (!read)
        return std::nullopt;
    json& parsed = *read;
    // The null default makes a missing `type` compare unequal; the same lookup serves `request_id`
    // and `subtype` below.
    if (!parsed.is_object() || parsed.value("type", json()) != "control_response")
        return std::nullopt;
    auto response = parsed.find("response");
    if (response == parsed.end() || !response->is_object() || response->value("request_id", json()) != claude_model_list_request_id)
        return std::nullopt;
    if (response->value("subtype", json()) == "error") {
        auto error = response->find("error");
        if (error != response->end() && error->is_string())
            return std::unexpected(error->get<std::string>());
        return std::unexpected(std::string("Claude Zedi could not list its models"));
    }
    // The payload sits one level deeper under the same name:
    // `{"type":"control_response","response":{"request_id":"tavrin-list-models","response":{"models":[]}}}`
    // yields `{"models":[]}`.
    auto models = response->find("response");
    if (models == response->end())
        return std::unexpected(std::string("Claude Zedi returned an empty model catalog"));
    return *models;
}

/// The exchange with the running process, without its time limit.
asio::awaitable<std::expected<json, std::string>> ask_models(process::Child& child, bool api_key_billing)
{
    auto input = child.take_stdin();
    if (!input)
        co_return std::unexpected(std::string("Claude Zedi did not accept a model catalog request"));
    auto output_pipe = child.take_stdout();
    if (!output_pipe)
        co_return std::unexpected(std::string("Claude Zedi did not return a model catalog"));
    ClaudeOutputLines output(std::move(*output_pipe), 8192);

    // The initialize exchange must succeed before the list request is written. Both use the same
    // `output`, so lines it has already buffered stay available to the loop below.
    auto initializing = claude_initialize_exchange(*input, output, api_key_billing);
    auto initialized = co_await std::move(initializing);
    if (!initialized)
        co_return std::unexpected(initialized.error().message(""));

    // The newline ends the request. The string must be a named local because `asio::buffer` only
    // points at it while the write is pending.
    std::string line = list_request().dump() + "\n";
    boost::system::error_code error;
    co_await asio::async_write(*input, asio::buffer(line), asio::redirect_error(asio::use_awaitable, error));
    if (error)
        co_return std::unexpected(fmt::format("Could not ask Claude Zedi for its models: {}", error.message()));
    // Lines that are not the answer are skipped without a count; the time limit in
    // `ask_models_in_time` is what bounds this loop.
    for (;;) {
        auto reading = output.next();
        auto piece = co_await std::move(reading);
        if (!piece || piece->empty())
            co_return std::unexpected(std::string("Claude Zedi closed before returning its models"));
        if (auto answer = list_answer(*piece))
            co_return std::move(*answer);
    }
}

// The limit covers initialize and list together. On timeout the exchange is cancelled but the
// child is left running, so the caller still has to stop it.
asio::awaitable<std::expected<json, std::string>> ask_models_in_time(process::Child& child, bool api_key_billing, std::chrono::milliseconds limit)
{
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    auto asking = ask_models(child, api_key_billing);
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto racing = std::move(asking) || std::move(waiting);
    auto first = co_await std::move(racing);
    if (first.index() == 1)
        co_return std::unexpected(std::string("Claude Zedi took too long to list its models"));
    co_return std::get<0>(std::move(first));
}

fs::path working_folder()
{
    // The error-code overloads keep a missing or unreadable folder from throwing; the choice falls
    // from home to the temporary folder to `/tmp`.
    std::error_code error;
    if (auto home = release_qa::home_dir(); home && fs::is_directory(*home, error))
        return *home;
    auto temporary = fs::temp_directory_path(error);
    return error ? fs::path("/tmp") : temporary;
}

}

void set_claude_model_catalog_limits(ClaudeModelCatalogLimits replacement)
{
    std::lock_guard lock(limits_mutex);
    current_limits = replacement;
}

asio::awaitable<bool> stop_claude_model_catalog(std::unique_ptr<ClaudeModelCatalogChild> child, UseGuard use, ClaudeModelCatalogLimits limits)
{
    auto stopping = kill_and_wait(*child, limits.exit_wait);
    bool confirmed = co_await std::move(stopping);
    if (confirmed)
        co_return true;
    auto executor = co_await asio::this_coro::executor;
    // Child and guard are moved into the new coroutine's own parameters, so it does not depend on
    // this frame, which ends right after.
    asio::co_spawn(executor, reap_claude_model_catalog(std::move(child), std::move(use), limits.reap_interval), asio::detached);
    co_return false;
}

asio::awaitable<void> reap_claude_model_catalog(std::unique_ptr<ClaudeModelCatalogChild> child, UseGuard use, std::chrono::milliseconds interval)
{
    // The handle never signals a reaped process, so signalling again each round is safe,
    // and a lost first signal cannot keep billing changes blocked for good.
    for (;;) {
        // Each round polls before signalling, so an exit between rounds is noticed without another
        // kill. The number of rounds has no limit.
        auto stopping = kill_and_wait(*child, interval);
        bool confirmed = co_await std::move(stopping);
        if (confirmed)
            break;
    }
    use.unlock();
}

asio::awaitable<std::expected<json, std::string>> claude_models(SharedState& app)
{
    auto auth_state = app.try_get<provider_auth::ProviderAuthState>();
    if (!auth_state)
        co_return std::unexpected(std::string("Provider accounts are not available."));
    // Taken before the command is built, so the billing choice it reflects stays in force until
    // the process is gone. An early return before the spawn simply drops the guard.
    auto use = provider_auth::begin_use(*auth_state, provider_auth::AuthProvider::anthropic);
    if (!use)
        co_return std::unexpected(use.error());
    auto resolving = resolve_claude_executable();
    auto executable = co_await std::move(resolving);
    if (!executable)
        co_return std::unexpected(executable.error());
    std::optional<fs::path> home;
    if (auto found = release_qa::home_dir())
        home = *found;
    auto building = billed_claude_command(*auth_state, *executable, home);
    auto billed = co_await std::move(building);
    if (!billed)
        co_return std::unexpected(billed.error());

    // The command may carry the API key: it never reaches a log or a sentence.
    auto& command = billed->command;
    command.working_directory = working_folder();
    command.env("CLAUDE_CODE_ENTRYPOINT", "sdk-ts");
    command.env("ENABLE_CLAUDEAI_MCP_SERVERS", "false");
    for (const char* argument : { "--setting-sources", "", "--strict-mcp-config", "--mcp-config", R"({"mcpServers":{}})", "-p",
             "--output-format", "stream-json", "--input-format", "stream-json", "--verbose", "--no-session-persistence", "--model",
             "default" })
        command.arg(argument);
    // `ask_models` needs both pipes. Standard error is discarded because nobody reads it here, and
    // a full unread pipe could block the child.
    command.standard_input = process::Stdio::Pipe;
    command.standard_output = process::Stdio::Pipe;
    command.standard_error = process::Stdio::Null;

    auto executor = co_await asio::this_coro::executor;
    auto child = process::Child::spawn(command, executor);
    if (!child)
        co_return std::unexpected(fmt::format("Could not start Claude Zedi: {}", child.error()));
    auto run_limits = limits();
    // The outcome is kept, not returned at once, because the child may still be running even after
    // a good answer.
    auto asking = ask_models_in_time(*child, billed->api_key_set, run_limits.run);
    auto outcome = co_await std::move(asking);

    auto stopping = stop_claude_model_catalog(std::make_unique<CatalogProcess>(std::move(*child)), std::move(*use), run_limits);
    bool confirmed = co_await std::move(stopping);
    // An unconfirmed exit replaces the outcome, even a catalogue that arrived intact.
    if (!confirmed)
        co_return std::unexpected(std::string(exit_unconfirmed));
    co_return outcome;
}

}
