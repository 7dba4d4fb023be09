/*
 * Works out, for two developer runtimes, what is installed, what the latest release is and whether
 * an update or restart is called for, as one JSON record. check_developer_runtime_updates runs the
 * local lookups and both feed fetches side by side, then folds the results into a status per
 * runtime. Each feed fetch is a detached task that reports back through a ReleaseFetch, so the
 * check can walk away from it at the deadline. Failures travel as values and end up as text in the
 * record, so a dead feed still leaves the rest of the answer useful.
 */
#include "runtimes/common/update_check.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "git/project_git/tool_search_path.hpp"
#include "runtimes/common/installation_sources.hpp"
#include "runtimes/common/runtime_discovery.hpp"
#include "runtimes/common/runtime_state.hpp"
#include "runtimes/common/runtime_versions.hpp"
#include "runtimes/common/update_fetch.hpp"

namespace tavrin_vazi_lib {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t release_feed_cap = 131'072;

using LatestResult = std::expected<std::string, std::string>;

// Makes at most two attempts; a retryable error on the second is final. The client and address are
// taken by value because this coroutine runs inside a detached task that can outlive its caller.
asio::awaitable<std::expected<std::string, std::string>> fetch_with_retry(
    UpdateHttpClient client, std::string url, std::chrono::milliseconds pause)
{
    auto first = co_await fetch_update_service_text(client, url, release_feed_cap);
    if (first)
        co_return *first;
    if (!first.error().retryable)
        co_return std::unexpected(first.error().message);
    // With the default timing, a first attempt that times out at 18 s is followed by a 1 s pause,
    // so the second starts at 19 s and has about 9 s before fetch_latest_runtime_release gives up
    // at 28 s.
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    co_await timer.async_wait(asio::use_awaitable);
    auto second = co_await fetch_update_service_text(client, url, release_feed_cap);
    if (second)
        co_return *second;
    co_return std::unexpected(second.error().message);
}

// The meeting point of a fetch task and its waiter. Both sides hold it by shared_ptr, so an
// abandoned fetch still has somewhere valid to write when it finally ends.
struct ReleaseFetch {
    // Room for one message lets try_send succeed before the waiter has begun to receive, and also
    // after it has left.
    explicit ReleaseFetch(asio::any_io_executor executor)
        : done(std::move(executor), 1)
    {
    }
    asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
    std::expected<std::string, std::string> result;
};

asio::awaitable<void> run_release_fetch(
    std::shared_ptr<ReleaseFetch> shared, UpdateHttpClient client, std::string url, std::chrono::milliseconds pause)
{
    auto result = co_await fetch_with_retry(std::move(client), std::move(url), pause);
    // The result is stored before the signal is sent, since the waiter reads it as soon as the
    // signal arrives.
    shared->result = std::move(result);
    shared->done.try_send(boost::system::error_code {});
}

asio::awaitable<LatestResult> latest_release(
    const UpdateServiceSettings& settings, std::string url, ReleaseFetchTiming timing, bool codex)
{
    auto text = co_await fetch_latest_runtime_release(settings, std::move(url), timing);
    if (!text)
        co_return std::unexpected(text.error());
    co_return codex ? parse_latest_codex_version(*text) : parse_latest_claude_version(*text);
}

nlohmann::json optional_text(const std::optional<std::string>& text)
{
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

bool any_path_exists(const OfficialCodexSelection& selection)
{
    for (const auto& path : selection.paths) {
        std::error_code error;
        // symlink_status does not follow the link, so a dangling link left by a broken
        // installation still counts as present.
        if (fs::exists(fs::symlink_status(path, error)))
            return true;
    }
    return false;
}

struct RunningCodex {
    enum class State { None, Busy, Running } state = State::None;
    fs::path path;
    std::string version;
};

// Copies what it needs while it holds the slot and lets go on return. A slot held elsewhere is
// reported as Busy instead of being waited for, so the check is not stalled by it.
RunningCodex look_at_running_codex(RuntimeState& state)
{
    auto slot = state.app_server.try_lock();
    if (!slot)
        return { RunningCodex::State::Busy, {}, {} };
    const auto& server = **slot;
    if (server && server->running.load())
        return { RunningCodex::State::Running, server->executable_path, server->version_text };
    return {};
}

}

asio::awaitable<std::expected<std::string, std::string>> fetch_latest_runtime_release(
    const UpdateServiceSettings& settings, std::string url, ReleaseFetchTiming timing)
{
    UpdateClientSettings client_settings;
    client_settings.connect_timeout = std::chrono::seconds(15);
    client_settings.request_timeout = std::chrono::seconds(18);
    client_settings.trusted_ca_file = settings.trusted_ca_file;
    auto client = UpdateHttpClient::create(client_settings);
    if (!client)
        co_return std::unexpected(client.error().message);
    // The attempts run as their own task: a fetch waits on the blocking pool and cannot be
    // cancelled, so at the deadline it is abandoned rather than interrupted.
    auto executor = co_await asio::this_coro::executor;
    auto shared = std::make_shared<ReleaseFetch>(executor);
    asio::co_spawn(executor, run_release_fetch(shared, std::move(*client), std::move(url), timing.retry_pause), asio::detached);
    auto finished = [shared]() -> asio::awaitable<void> {
        boost::system::error_code ignored;
        co_await shared->done.async_receive(asio::redirect_error(asio::use_awaitable, ignored));
    };
    asio::steady_timer deadline(executor, timing.deadline);
    // Index 0 means the signal came and the result is ready. Index 1 means the deadline won, which
    // cancels the wait for the signal while the detached task carries on.
    auto outcome = co_await (finished() || deadline.async_wait(asio::use_awaitable));
    if (outcome.index() == 1)
        co_return std::unexpected(std::string("Couldn’t check for updates in time. Try again."));
    co_return shared->result;
}

std::expected<std::string, std::string> parse_latest_codex_version(std::string_view text)
{
    auto parsed = parse_bounded_json(text);
    if (!parsed)
        return std::unexpected(std::string("Codex’s update service returned an unreadable response. Try again later."));
    auto& document = *parsed;
    // The type checks come before get, which throws on a wrong type. A missing tag_name, a
    // non-string one and one that does not normalize share the error at the end.
    if (document.is_object() && document.contains("tag_name") && document["tag_name"].is_string()) {
        if (auto version = normalized_runtime_version(document["tag_name"].get<std::string>()))
            return *version;
    }
    return std::unexpected(std::string("Codex's release service returned an invalid version"));
}

std::expected<std::string, std::string> parse_latest_claude_version(std::string_view text)
{
    // Drops a single leading v, so "v1.2.3" is parsed as "1.2.3". The answer is rebuilt from the
    // parsed version, not copied from the feed.
    if (!text.empty() && (text.front() == 'v' || text.front() == 'V'))
        text.remove_prefix(1);
    auto version = SemVer::parse(text);
    if (!version)
        return std::unexpected(std::string("Claude's release service returned an invalid version"));
    return version->to_string();
}

// A side that is absent or unreadable gives false, so a failed probe or feed does not show up as
// an available update.
bool runtime_update_available(const std::optional<std::string>& installed, const std::optional<std::string>& latest)
{
    if (!installed || !latest)
        return false;
    auto current = parse_runtime_version(*installed);
    auto newest = parse_runtime_version(*latest);
    return current && newest && *current < *newest;
}

nlohmann::ordered_json developer_runtime_target_status(
    const RuntimeInstallFacts& facts, const LatestResult& latest, bool override_present)
{
    std::optional<std::string> latest_version;
    if (latest)
        latest_version = *latest;
    // An installation problem takes precedence over a feed problem, since the record has room for
    // one error.
    std::optional<std::string> error = facts.error;
    if (!error && !latest)
        error = latest.error();
    nlohmann::ordered_json status;
    status["installed"] = facts.installed;
    status["currentVersion"] = optional_text(facts.version);
    status["latestVersion"] = optional_text(latest_version);
    status["updateAvailable"] = runtime_update_available(facts.version, latest_version);
    // Independent of updateAvailable: with an override set, a newer release is still reported but
    // cannot be installed from here.
    status["canUpdate"] = !override_present;
    status["source"] = override_present ? nlohmann::json("Custom path") : optional_text(facts.source);
    status["error"] = optional_text(error);
    status["path"] = optional_text(facts.path);
    status["runningPath"] = nullptr;
    status["runningVersion"] = nullptr;
    status["restartRequired"] = false;
    status["notice"] = nullptr;
    return status;
}

asio::awaitable<nlohmann::ordered_json> check_developer_runtime_updates(RuntimeState& state, ReleaseFetchTiming timing)
{
    co_await clear_codex_executable_cache(state);
    bool codex_override = codex_runtime_override().has_value();
    bool claude_override = claude_runtime_override().has_value();
    const auto& settings = state.update_service;

    // The names on the left follow the order of the chain. Each operand reports failure as a
    // value, so one that fails does not cancel the others.
    auto [codex, claude, codex_latest, claude_latest] = co_await (resolve_codex_executable(state)
        && resolve_claude_executable()
        && latest_release(settings, settings.codex_release_feed(), timing, true)
        && latest_release(settings, settings.claude_release_feed(), timing, false));

    // Looked at after the waits, so the answer describes the server as it is now and not as it was
    // before the downloads.
    auto running = look_at_running_codex(state);
    auto official = official_codex_selection();

    // Four outcomes: a usable executable; a broken override, reported as not installed; official
    // files that exist but do not resolve, reported as installed with an error and no version; and
    // nothing found, which keeps the defaults and is no error by itself.
    RuntimeInstallFacts codex_facts;
    if (codex) {
        codex_facts = { true, normalized_runtime_version(codex->version), codex_update_source(codex->path, official), std::nullopt,
            utf8::path_text(codex->path) };
    } else if (codex_override) {
        codex_facts = { false, std::nullopt, "Custom path", codex.error(), std::nullopt };
    } else if (official && any_path_exists(*official)) {
        codex_facts = { true, std::nullopt, "Official installer", codex.error(), utf8::path_text(official->executable) };
    }
    auto codex_status = developer_runtime_target_status(codex_facts, codex_latest, codex_override);

    if (running.state == RunningCodex::State::Busy) {
        codex_status["notice"] = "Codex is starting or restarting in Tavrin Zedi. Check again in a moment to confirm which version is running.";
    } else if (running.state == RunningCodex::State::Running) {
        auto running_version = normalized_runtime_version(running.version).value_or(running.version);
        codex_status["runningPath"] = utf8::path_text(running.path);
        codex_status["runningVersion"] = running_version;
        if (!codex) {
            codex_status["notice"] = fmt::format("Tavrin Zedi is still running Codex {}, which it started earlier.", running_version);
        } else if (codex_installed_older(codex->version, running.version)) {
            codex_status["notice"] = fmt::format("Tavrin Zedi is running Codex {}. The installed version is older ({}); restart "
                                                 "Tavrin Zedi only if you intend to switch to it.",
                running_version, normalized_runtime_version(codex->version).value_or(codex->version));
        } else {
            // Reached when the installed version is not older. A different path or version text
            // means the running process is not the installed one, so the same path with a newer
            // version on disk gives true. In the older case above the flag stays false and a
            // notice is given instead.
            codex_status["restartRequired"] = !project_git::same_path(running.path, codex->path) || running.version != codex->version;
        }
    }

    // An executable without a readable version still counts as installed, with an error in place
    // of the version. A missing one with no override keeps the defaults, so a feed error can then
    // show.
    RuntimeInstallFacts claude_facts;
    if (claude) {
        auto output = co_await claude_runtime_version(*claude, true);
        std::optional<std::string> version;
        if (output)
            version = normalized_runtime_version(*output);
        claude_facts = { true, version, claude_runtime_source(*claude), std::nullopt, utf8::path_text(*claude) };
        if (!version) {
            claude_facts.error = claude_override
                ? "TAVRIN_VAZI_CLAUDE_PATH did not report a valid version. Update or remove it, then check again."
                : "Claude Zedi is installed but did not report a valid version. You can check again or update it here.";
        }
    } else if (claude_override) {
        claude_facts = { false, std::nullopt, "Custom path", claude.error(), std::nullopt };
    }

    nlohmann::ordered_json answer;
    answer["checkedAt"] = project_git::unix_timestamp_ms();
    answer["codex"] = std::move(codex_status);
    answer["claude"] = developer_runtime_target_status(claude_facts, claude_latest, claude_override);
    co_return answer;
}

}
