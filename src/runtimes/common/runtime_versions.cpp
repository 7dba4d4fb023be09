/*
 * Reads version texts of the Claude and Codex runtimes, compares them and decides what they mean
 * for a running App Server. The text helpers at the top are pure; the coroutines below build on
 * them. Both Codex coroutines set the App Server in the slot against the executable that
 * resolve_codex_executable finds, copying what they need into a RunningServer so that the slot
 * lock is not held during the probe. The Claude version goes through a process-wide cache of one
 * entry, whose lock also serializes the probes.
 */
#include "runtimes/common/runtime_versions.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/async_mutex.hpp"
#include "base/utf8.hpp"
#include "git/project_git/tool_search_path.hpp"
#include "release_qa/release_qa.hpp"
#include "runtimes/common/installation_sources.hpp"
#include "runtimes/common/runtime_discovery.hpp"
#include "runtimes/common/runtime_state.hpp"

namespace tavrin_vazi_lib {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool is_version_char(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '+';
}

struct ClaudeVersionEntry {
    ExecutableIdentity identity;
    std::string version;
    Clock::time_point stored_at;
};

// The cache is allocated once and not destroyed, so a coroutine still using it at process exit
// does not touch a dead object.
process::AsyncLocked<std::optional<ClaudeVersionEntry>>& claude_version_cache()
{
    static auto* cache = new process::AsyncLocked<std::optional<ClaudeVersionEntry>>();
    return *cache;
}

// An unsigned decimal number with an optional leading "+"; nothing when unreadable.
std::optional<std::uint64_t> plain_number(std::string_view text)
{
    // std::from_chars does not accept a leading plus, so it is removed first. Only one is: "++5"
    // stays unreadable.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing characters and values beyond 64 bits are both refused, so "145x" is not read as
    // 145.
    if (error != std::errc {} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// A copy of the server's details that stays valid after the slot lock is released.
struct RunningServer {
    fs::path path;
    std::string version;
    std::uint64_t commands = 0;
};

const char* incompatible_warning = "This Codex runtime predates Tavrin Zedi's tested App Server contract (0.145+). Update "
                                   "Codex before relying on advanced features.";

}

// Splits the text into runs of version characters and tries to parse from each digit of a run,
// left to right. In "codex-cli 0.145.0" the first run has no digit and the second parses at once;
// in "v1.2.3" the parse starts at the 1.
std::optional<SemVer> parse_runtime_version(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && !is_version_char(text[at]))
            ++at;
        std::size_t end = at;
        while (end < text.size() && is_version_char(text[end]))
            ++end;
        auto token = text.substr(at, end - at);
        for (std::size_t i = 0; i < token.size(); ++i) {
            if (token[i] < '0' || token[i] > '9')
                continue;
            if (auto version = SemVer::parse(token.substr(i)))
                return version;
        }
        at = end;
    }
    return std::nullopt;
}

std::optional<std::string> normalized_runtime_version(std::string_view text)
{
    auto version = parse_runtime_version(text);
    if (!version)
        return std::nullopt;
    return version->to_string();
}

bool codex_installed_older(std::string_view installed, std::string_view running)
{
    auto left = parse_runtime_version(installed);
    auto right = parse_runtime_version(running);
    // If either text has no version the answer is false, so an unreadable version never counts as
    // older.
    return left && right && *left < *right;
}

// Looks at the first two number pieces only and needs no full semantic version. "0.145.0" gives 0
// and 145 and passes, "0.144.9" fails, "1.0.0" passes on its major number, and a lone "0" fails
// for want of a minor one.
bool runtime_is_compatible(std::string_view version)
{
    auto digit = version.find_first_of("0123456789");
    if (digit == std::string_view::npos)
        return false;
    auto rest = version.substr(digit);
    std::vector<std::string_view> pieces;
    for (;;) {
        auto cut = rest.find_first_of(".-");
        pieces.push_back(rest.substr(0, cut));
        // Stopping at two pieces leaves patch and pre-release parts out of the decision.
        if (cut == std::string_view::npos || pieces.size() == 2)
            break;
        rest.remove_prefix(cut + 1);
    }
    auto major = plain_number(pieces[0]);
    auto minor = pieces.size() > 1 ? plain_number(pieces[1]) : std::nullopt;
    return (major && *major != 0) || (minor && *minor >= 145);
}

asio::awaitable<std::optional<std::string>> claude_runtime_version(fs::path executable, bool refresh)
{
    // Held across the probe, so simultaneous callers wait and can then use the entry the first one
    // stored.
    auto cache = co_await claude_version_cache().lock();
    auto identity = co_await executable_identity(executable);
    // A hit needs the same identity, a fingerprint and an age below 300 seconds; at exactly 300
    // the executable runs again.
    if (!refresh && *cache && identity.fingerprint && (*cache)->identity == identity
        && Clock::now() - (*cache)->stored_at < std::chrono::seconds(300))
        co_return (*cache)->version;
    // Cleared before the probe, so a failure below leaves no old version behind.
    cache->reset();
    auto version = co_await runtime_version_output(executable);
    if (!version)
        co_return std::nullopt;
    auto after = co_await executable_identity(executable);
    // A changed identity means the file was replaced during the probe, and the text can't be tied
    // to either file.
    if (after != identity)
        co_return std::nullopt;
    // Without a fingerprint a later change could go unnoticed, so the version is returned but not
    // cached.
    if (identity.fingerprint)
        *cache = ClaudeVersionEntry { std::move(identity), *version, Clock::now() };
    co_return version;
}

asio::awaitable<nlohmann::ordered_json> read_codex_runtime_status(RuntimeState& state)
{
    nlohmann::ordered_json data_home = nullptr;
    if (auto app_data = release_qa::app_data_dir())
        data_home = utf8::lossy_text((*app_data / "codex-home").native());

    std::optional<RunningServer> running;
    {
        auto slot = co_await state.app_server.lock();
        if (*slot) {
            auto& server = **slot;
            // The command count is read while the slot is still locked, so it belongs to the same
            // moment as the path and version. The lifecycle lock is taken inside the slot lock.
            running = RunningServer { server.executable_path, server.version_text,
                state.codex_lifecycle->lock()->command_count };
        }
    }
    // The slot is released before resolving: a slow probe must not hold up the App Server.
    auto resolved = co_await resolve_codex_executable(state);

    // Every member is set here first, so the record keeps this order whatever follows.
    nlohmann::ordered_json status;
    status["available"] = resolved.has_value();
    status["source"] = nullptr;
    status["path"] = nullptr;
    status["runningPath"] = running ? nlohmann::ordered_json(utf8::lossy_text(running->path.native())) : nlohmann::ordered_json(nullptr);
    status["dataHome"] = data_home;
    status["version"] = nullptr;
    status["runningVersion"] = running ? nlohmann::ordered_json(running->version) : nlohmann::ordered_json(nullptr);
    status["runningCommands"] = running ? running->commands : 0;
    status["runtimeChanged"] = false;
    status["installedOlder"] = false;
    status["compatible"] = false;
    status["warning"] = nullptr;
    // The running server's members and the data home stay filled in when no installation resolves.
    if (!resolved) {
        status["warning"] = resolved.error();
        co_return status;
    }
    status["source"] = runtime_source(resolved->path);
    status["path"] = utf8::lossy_text(resolved->path.native());
    status["version"] = resolved->version;
    bool compatible = runtime_is_compatible(resolved->version);
    status["compatible"] = compatible;
    if (running) {
        // This compares the raw version texts, while installedOlder compares parsed versions. With
        // 0.146.0 running and 0.145.0 installed at the same path, both become true.
        status["runtimeChanged"] = !project_git::same_path(running->path, resolved->path) || running->version != resolved->version;
        status["installedOlder"] = codex_installed_older(resolved->version, running->version);
    }
    if (!compatible)
        status["warning"] = incompatible_warning;
    co_return status;
}

// The checks run in order and the first that applies decides. An installation that passes them all
// gives nothing, which means the switch may go ahead.
asio::awaitable<std::optional<std::string>> codex_keep_running_reason(RuntimeState& state)
{
    auto resolved = co_await resolve_codex_executable(state);
    std::optional<RunningServer> running;
    {
        auto slot = co_await state.app_server.lock();
        // A server whose `running` flag is down is treated like an empty slot, as there is nothing
        // to keep.
        if (*slot && (*slot)->running.load())
            running = RunningServer { (*slot)->executable_path, (*slot)->version_text, 0 };
    }
    if (!running) {
        // With no server to keep, a failed resolution is itself the reason returned.
        if (!resolved)
            co_return resolved.error();
        co_return std::nullopt;
    }
    auto shown = normalized_runtime_version(running->version).value_or(running->version);
    if (!resolved)
        co_return fmt::format("Tavrin Zedi kept the running Codex {}. {}", shown, resolved.error());
    // An override skips the version checks below, so even an older installation is accepted.
    if (codex_runtime_override())
        co_return std::nullopt;
    if (project_git::same_path(running->path, resolved->path) && running->version == resolved->version)
        co_return std::nullopt;
    auto installed = normalized_runtime_version(resolved->version);
    if (!installed)
        co_return fmt::format("Tavrin Zedi kept the running Codex {}. The installation at {} didn't report a recognizable "
                              "Codex version.",
            shown, utf8::lossy_text(resolved->path.native()));
    // An unreadable running version makes this false, and the switch is then allowed.
    if (codex_installed_older(resolved->version, running->version))
        co_return fmt::format("The selected Codex installation ({}) is older than the running Codex {}, so Tavrin Zedi "
                              "kept the running version. Update Codex in Settings › Updates, or restart Tavrin Zedi to use "
                              "the older installation deliberately.",
            *installed, shown);
    co_return std::nullopt;
}

}
