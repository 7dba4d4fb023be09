#pragma once

// One question to a provider's command-line agent: admitted against the provider's lock,
// started in its own process group in the request's workspace, given its prompt on standard
// input, waited for within a deadline, and its one answer handed to the caller's parser. Every
// wait is bounded; a child whose stop cannot be confirmed is handed to the request registry,
// which keeps retrying to stop it and keeps the provider's lock until it succeeds.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <nlohmann/json.hpp>

#include "base/process/child_process.hpp"
#include "provider_auth/provider_locks.hpp"
#include "run_discovery/deadlines.hpp"
#include "run_discovery/discovery_workspace.hpp"
#include "run_discovery/helper_usage.hpp"
#include "run_discovery/native_arguments.hpp"
#include "run_discovery/run_discovery_state.hpp"

namespace tavrin_vazi_lib {
class SharedState;
}

namespace tavrin_vazi_lib::run_discovery {

inline constexpr std::string_view cancelled_sentence = "Run command discovery was cancelled.";
inline constexpr std::string_view cutoff_unconfirmed_sentence
    = "Provider cutoff remains unconfirmed. Billing changes are blocked until this helper stops; cancel it again to retry cleanup.";
/// What a reader keeps of one stream, and the longest output line it looks at.
inline constexpr std::size_t reader_keep_limit = 262'144;

/// How often a wait looks at the request's cancel flag.
inline constexpr std::chrono::milliseconds cancel_poll_interval { 20 };

/// Ends once the request is cancelled.
boost::asio::awaitable<void> wait_for_cancel(std::shared_ptr<ActiveDiscovery> entry);

/// The step's own result, or nothing when the request was cancelled before or during it (the
/// unfinished step is then dropped).
template<typename Result>
boost::asio::awaitable<std::optional<Result>> until_cancelled(std::shared_ptr<ActiveDiscovery> entry, boost::asio::awaitable<Result> step)
{
    using namespace boost::asio::experimental::awaitable_operators;
    if (entry->cancelled.load())
        co_return std::nullopt;
    auto watching = wait_for_cancel(entry);
    auto racing = std::move(step) || std::move(watching);
    auto first = co_await std::move(racing);
    if (first.index() != 0)
        co_return std::nullopt;
    co_return std::optional<Result>(std::get<0>(std::move(first)));
}

/// What a reader collected: the kept text and whether more came than it keeps.
struct ReaderOutput {
    std::string text;
    bool limit_exceeded = false;
};

/// A task draining one pipe of the child beside the run.
class ReaderTask {
public:
    struct Shared;
    explicit ReaderTask(std::shared_ptr<Shared> shared)
        : m_shared(std::move(shared))
    {
    }
    /// Standard error: the first 262,144 bytes, the rest read and dropped.
    static ReaderTask diagnostics(process::Child::Pipe pipe, boost::asio::any_io_executor executor);
    /// Standard output of an agent whose answer is its whole output: kept like standard error,
    /// and every line handed to the usage record when there is one.
    static ReaderTask raw_output(process::Child::Pipe pipe, boost::asio::any_io_executor executor,
        std::shared_ptr<HelperUsageGuard::Record> usage = nullptr);

    /// The result, or "Could not read run command discovery {label}: {}", "Run command
    /// discovery {label} did not close." when the task is still running at `deadline`.
    boost::asio::awaitable<std::expected<ReaderOutput, std::string>> collect(
        std::string_view label, std::chrono::steady_clock::time_point deadline);
    /// Waits for the end until `deadline`, then aborts; the outcome is dropped.
    boost::asio::awaitable<void> settle(std::chrono::steady_clock::time_point deadline);

    const std::shared_ptr<Shared>& shared() const { return m_shared; }

private:
    std::shared_ptr<Shared> m_shared;
};

/// Stops `child` for certain: its tree when the process table still shows it as our child
/// with the recorded start time, else SIGKILL to the child itself; then reaps it within `reap`.
boost::asio::awaitable<std::expected<void, std::string>> stop_native_child(
    const std::optional<HelperProcessRecord>& identity, process::Child& child, std::chrono::milliseconds reap);

/// A child and what it holds, handed to the registry when its stop was not confirmed.
struct RetainedHelper {
    std::optional<HelperProcessRecord> identity;
    process::Child child;
    std::optional<provider_auth::UseGuard> provider_use;
    std::string request_id;
    std::shared_ptr<RunDiscoveryState> state;
    std::chrono::milliseconds reap { std::chrono::seconds(5) };
    /// One retirement attempt at a time.
    bool attempt_running = false;
};

/// Starts one attempt to stop the request's retained helper unless one runs; a confirmed stop
/// releases the provider's lock and the request.
void retry_native_retirement(const std::shared_ptr<ActiveDiscovery>& entry, boost::asio::any_io_executor executor);

/// A started provider child, owned by its run.
class NativeHelperProcess {
public:
    NativeHelperProcess(std::optional<HelperProcessRecord> identity, process::Child child,
        std::optional<provider_auth::UseGuard> provider_use, const DiscoveryReservation& reservation,
        boost::asio::any_io_executor executor, std::chrono::milliseconds reap);
    NativeHelperProcess(const NativeHelperProcess&) = delete;
    NativeHelperProcess& operator=(const NativeHelperProcess&) = delete;
    /// Unconfirmed, it hands the child over to the registry's retirement.
    ~NativeHelperProcess();

    process::Child& child() { return *m_child; }
    const std::optional<HelperProcessRecord>& identity() const { return m_identity; }
    bool confirmed() const { return m_confirmed; }

    boost::asio::awaitable<std::expected<void, std::string>> stop();
    void confirm_stopped();

private:
    std::optional<HelperProcessRecord> m_identity;
    std::optional<process::Child> m_child;
    std::optional<provider_auth::UseGuard> m_provider_use;
    std::string m_request_id;
    std::shared_ptr<RunDiscoveryState> m_state;
    std::shared_ptr<ActiveDiscovery> m_entry;
    boost::asio::any_io_executor m_executor;
    std::chrono::milliseconds m_reap;
    bool m_confirmed = false;
};

/// Reads the collected standard output into the caller's answer, or refuses with a sentence.
using NativeAnswerParser = std::function<std::expected<void, std::string>(std::string_view output)>;

/// One native run from admission to answer (see the file comment).
boost::asio::awaitable<std::expected<void, std::string>> run_native_helper(SharedState& app,
    const DiscoveryReservation& reservation, const RunDiscoveryOptions& options, DiscoveryWorkspace& workspace,
    NativeAnswerParser parser, std::string prompt, NativeTaskKind kind, HelperDeadlines deadlines);

/// The one stream-json user message a Claude Zedi helper reads: compact, keys in order, one line feed.
std::string claude_helper_input(std::string_view prompt);

/// The user's Cursor sign-in ("~/.cursor/cli-config.json"), reduced to its `authInfo`.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> read_cursor_account();
/// The same from a given file: at most 65,536 bytes, an object whose `authInfo` is an object.
std::expected<nlohmann::json, std::string> read_cursor_account_file(const std::filesystem::path& path);

}
