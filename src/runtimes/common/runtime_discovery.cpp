/*
 * Finds the Codex and Claude executables and builds the search path their processes run with. Each
 * resolver holds its cache lock for the whole search and tries the cached answer, the user's
 * override, known install folders and PATH, then the login shell; Codex also gives the official
 * installation precedence over the general candidates. A Codex candidate must answer `--version`
 * while its file stays unchanged, whereas a Claude candidate only has to be a regular file. Failed
 * searches are not cached, so the next call searches again.
 */
#include "runtimes/common/runtime_discovery.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/async_mutex.hpp"
#include "base/async_runtime.hpp"
#include "base/process/child_process.hpp"
#include "base/utf8.hpp"
#include "git/project_git/tool_search_path.hpp"
#include "release_qa/release_qa.hpp"
#include "runtimes/common/login_shell.hpp"
#include "runtimes/common/runtime_state.hpp"

namespace tavrin_vazi_lib {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Bounds the login-shell lookup, which runs the user's profile and could otherwise hang on it.
constexpr std::chrono::seconds probe_deadline { 3 };
// A runtime's --version run gets longer: a script launcher (Node for npm's codex) on a busy
// machine often needs more than three seconds, and a working runtime must not read as missing.
constexpr std::chrono::seconds version_deadline { 10 };

/// The versions that executables answered, by the identity they had then: an unchanged file is
/// not run again when its resolution is made afresh. Holds the few most recent ones.
class ProbedVersions {
public:
    std::optional<std::string> find(const ExecutableIdentity& identity)
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : entries_)
            if (entry.first == identity)
                return entry.second;
        return std::nullopt;
    }

    void remember(const ExecutableIdentity& identity, const std::string& version)
    {
        std::lock_guard lock(mutex_);
        // Dropping the path's earlier entry first keeps one entry per path, so an updated
        // executable replaces its old version and takes no second slot.
        std::erase_if(entries_, [&](const auto& entry) { return entry.first.path == identity.path; });
        // Entries stand in the order they were remembered, so the front one is the oldest. With
        // eight paths held, a ninth pushes out the first; a lookup does not renew an entry.
        if (entries_.size() == limit)
            entries_.erase(entries_.begin());
        entries_.emplace_back(identity, version);
    }

private:
    static constexpr std::size_t limit = 8;
    std::mutex mutex_;
    std::vector<std::pair<ExecutableIdentity, std::string>> entries_;
};

ProbedVersions& probed_versions()
{
    // Allocated once and never destroyed, so code that still runs while the process exits can use
    // it.
    static auto* versions = new ProbedVersions();
    return *versions;
}

struct ClaudeBinaryEntry {
    fs::path path;
    Clock::time_point resolved_at;
};

// The lock is taken with co_await and held across later awaits, which a std::mutex would not suit
// because a coroutine may resume on another thread.
process::AsyncLocked<std::optional<ClaudeBinaryEntry>>& claude_binary_cache()
{
    static auto* cache = new process::AsyncLocked<std::optional<ClaudeBinaryEntry>>();
    return *cache;
}

// A variable set to an empty string still counts as set: it hides the older name, and the
// resolvers then report the override as invalid instead of searching on.
std::optional<std::string> override_value(const char* current, const char* older)
{
    if (auto value = env_value(current))
        return value;
    return env_value(older);
}

// The first line of the output that is not blank, trimmed.
std::string first_non_blank_line(std::string_view text)
{
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        auto trimmed = utf8::trim_white_space(line);
        if (!trimmed.empty())
            return std::string(trimmed);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return {};
}

}

std::optional<fs::path> runtime_home()
{
    auto home = release_qa::home_dir();
    if (!home)
        return std::nullopt;
    return *home;
}

// Builds the PATH value for a runtime. Order is precedence: the executable's own folder comes
// first, so helpers installed beside it win, then its bundled tool folders, the tool search path
// and the usual per-user tool folders.
std::optional<std::string> runtime_path(const fs::path& executable, const std::optional<fs::path>& home)
{
    std::vector<fs::path> entries;
    auto add = [&](const fs::path& folder) {
        // Only absolute folders: a relative one would resolve inside the user's project.
        if (folder.is_absolute())
            project_git::push_unique_path(entries, folder);
    };
    fs::path folder = executable.parent_path();
    add(folder);
    // For `/opt/codex/bin/codex` this adds `/opt/codex/codex-path` and
    // `/opt/codex/codex-resources/zsh/bin`, whether or not they exist. The last condition stops at
    // a path that is its own parent, as the root is.
    if (folder.filename() == "bin" && folder.has_parent_path() && folder.parent_path() != folder) {
        auto root = folder.parent_path();
        add(root / "codex-path");
        add(root / "codex-resources" / "zsh" / "bin");
    }
    if (auto tools = project_git::tool_search_path(env_value("PATH"), home)) {
        std::string_view rest(*tools);
        for (;;) {
            auto colon = rest.find(':');
            // With no colon left, the count is npos and the whole remainder is taken as the last
            // entry, after which the loop ends.
            add(fs::path(rest.substr(0, colon)));
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (home) {
        for (const char* tool : { ".local/bin", ".cargo/bin", ".npm-global/bin", ".bun/bin", ".volta/bin" })
            add(*home / tool);
    }
    return project_git::join_search_path(entries);
}

bool is_regular_file_path(const fs::path& path)
{
    // stat follows symlinks, so a link to a regular file passes and a dangling one fails. The
    // execute permission is not tested, so a hit here may still fail to start.
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Returns the first regular file in PATH order, as a shell would prefer it, but without looking at
// the execute permission.
std::optional<fs::path> find_on_path(const std::string& name)
{
    auto path = env_value("PATH");
    if (!path)
        return std::nullopt;
    std::string_view rest(*path);
    for (;;) {
        auto colon = rest.find(':');
        auto piece = rest.substr(0, colon);
        // Empty and relative entries stand for the current folder: never searched.
        if (!piece.empty() && piece.front() == '/') {
            auto candidate = fs::path(piece) / name;
            if (is_regular_file_path(candidate))
                return candidate;
        }
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

void push_candidate(std::vector<fs::path>& candidates, const fs::path& path)
{
    project_git::push_unique_path(candidates, path);
}

std::optional<std::string> env_value(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

std::optional<std::string> non_blank_env(const char* name)
{
    auto value = env_value(name);
    // Only the test uses the cleaned-up text; the value is returned as it was set, surrounding
    // spaces included.
    if (!value || utf8::is_blank(utf8::lossy_text(*value)))
        return std::nullopt;
    return value;
}

std::optional<std::string> codex_runtime_override()
{
    return override_value("TAVRIN_VAZI_CODEX_PATH", "BRENVOLT_CODEX_PATH");
}

std::optional<std::string> claude_runtime_override()
{
    return override_value("TAVRIN_VAZI_CLAUDE_PATH", "BRENVOLT_CLAUDE_PATH");
}

// Says where the official installer's files belong, not that they exist: a selection comes back
// whenever an install folder can be worked out. CODEX_INSTALL_DIR and CODEX_HOME override the
// defaults under the home folder independently of each other.
std::optional<OfficialCodexSelection> official_codex_selection()
{
    auto home = runtime_home();
    std::optional<fs::path> install_dir;
    if (auto value = non_blank_env("CODEX_INSTALL_DIR"))
        install_dir = fs::path(*value);
    else if (home)
        install_dir = *home / ".local/bin";
    if (!install_dir)
        return std::nullopt;
    OfficialCodexSelection selection;
    selection.executable = *install_dir / "codex";
    // The paths list holds the traces of an official installation. resolve_codex_executable looks
    // for them when the executable fails its probe, to tell a broken installation from an absent
    // one.
    selection.paths.push_back(selection.executable);
    std::optional<fs::path> codex_home;
    if (auto value = non_blank_env("CODEX_HOME"))
        codex_home = fs::path(*value);
    else if (home)
        codex_home = *home / ".codex";
    if (codex_home)
        selection.paths.push_back(*codex_home / "packages/standalone/current");
    return selection;
}

// Asks the user's login shell where a command is, which reaches folders that only the shell
// profile adds to PATH. A timeout, a failed exit or an unusable answer gives nothing.
asio::awaitable<std::optional<fs::path>> login_shell_command_path(std::string name)
{
    auto shell = login_shell().path;
    // The name travels as a positional parameter: whatever it holds, the shell never reads
    // it as part of its command text.
    // NOTE: no braced lists inside coroutines: g++ 12 miscompiles their backing arrays.
    process::Command command(shell);
    // With -c, the argument after the command text becomes $0 and the next one $1, so "sh" only
    // fills the first place and the name arrives as $1.
    command.arg("-lc").arg("command -v -- \"$1\"").arg("sh").arg(name);
    auto run = co_await process::run_bounded(std::move(command), probe_deadline);
    if (!run || !run->status.success())
        co_return std::nullopt;
    auto line = first_non_blank_line(utf8::lossy_text(run->standard_output));
    fs::path found(line);
    // A relative answer (an alias, a function name) would resolve against our own folder.
    if (line.empty() || !found.is_absolute() || !is_regular_file_path(found))
        co_return std::nullopt;
    co_return found;
}

// Describes the file as it is now, so that two calls can be compared to detect a replacement. The
// file lookups can block, so they run on the blocking pool.
asio::awaitable<ExecutableIdentity> executable_identity(fs::path path)
{
    // NOTE: g++ 12 destroys a capturing lambda twice when it is a temporary inside a
    // co_await expression; a named lambda moved in avoids that.
    auto look_up = [path = std::move(path)] {
        ExecutableIdentity identity;
        identity.path = path;
        struct stat info {};
        // When stat fails, fingerprint and file id stay unset; probe_codex_runtime takes a missing
        // fingerprint as a file that can't be used.
        if (::stat(path.c_str(), &info) == 0) {
            // Size and modification time in nanoseconds: 2 s and 5 ns give 2000000005. Widening to
            // 64 bits before the multiplication keeps it from overflowing where time_t is
            // narrower.
            identity.fingerprint = ExecutableIdentity::Fingerprint {
                static_cast<std::uint64_t>(info.st_size),
                static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
            };
            identity.file_id = ExecutableIdentity::FileId { static_cast<std::uint64_t>(info.st_dev),
                static_cast<std::uint64_t>(info.st_ino) };
        }
        std::error_code error;
        // The canonical path makes a link that is pointed at another version show up as a change,
        // even though the given path stays the same.
        auto canonical = fs::canonical(path, error);
        if (!error)
            identity.canonical_path = canonical;
        return identity;
    };
    auto identity = co_await run_blocking(std::move(look_up));
    co_return identity;
}

// Returns the trimmed standard output of `--version`. A failed start, a timeout, a nonzero exit
// and empty output all give nothing, so callers can't tell them apart.
asio::awaitable<std::optional<std::string>> runtime_version_output(fs::path path)
{
    process::Command command(path);
    command.arg("--version");
    auto run = co_await process::run_bounded(std::move(command), version_deadline);
    if (!run || !run->status.success())
        co_return std::nullopt;
    // The copy is made within this statement because the trimmed view points into a temporary
    // string that dies at its end.
    auto text = std::string(utf8::trim_white_space(utf8::lossy_text(run->standard_output)));
    if (text.empty())
        co_return std::nullopt;
    co_return text;
}

// Reads the identity before and after the version run, so a version is paired only with a file
// that didn't change meanwhile. An update during the first run causes a second attempt; if the
// file changes again, the probe gives up.
asio::awaitable<std::optional<CodexRuntimeResolution>> probe_codex_runtime(fs::path path)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto before = co_await executable_identity(path);
        if (!before.fingerprint)
            co_return std::nullopt;
        // A remembered version saves starting the runtime again, which matters for slow script
        // launchers.
        if (auto known = probed_versions().find(before))
            co_return CodexRuntimeResolution { std::move(before), path, std::move(*known) };
        auto version = co_await runtime_version_output(path);
        // A runtime that doesn't answer is not retried; the second attempt is only for a file that
        // changed during the run.
        if (!version)
            co_return std::nullopt;
        auto after = co_await executable_identity(path);
        if (after == before) {
            // Remember first: the next statement moves the identity out of `before`.
            probed_versions().remember(before, *version);
            co_return CodexRuntimeResolution { std::move(before), path, std::move(*version) };
        }
    }
    co_return std::nullopt;
}

asio::awaitable<std::expected<fs::path, std::string>> resolve_claude_executable()
{
    // Held until the coroutine returns, so concurrent callers wait for one search and then find
    // its result in the cache.
    auto cache = co_await claude_binary_cache().lock();
    if (*cache) {
        auto age = Clock::now() - (*cache)->resolved_at;
        // Within 60 seconds only the file's existence is checked, so a changed override or a
        // better candidate is noticed after that time or after clear_claude_binary_cache. An entry
        // aged exactly 60 seconds is already too old.
        bool young = age < std::chrono::seconds(60);
        if (young && is_regular_file_path((*cache)->path))
            co_return (*cache)->path;
        cache->reset();
    }
    auto remember = [&](fs::path path) {
        *cache = ClaudeBinaryEntry { path, Clock::now() };
        return path;
    };

    // An override is binding: if it names no regular file, the call fails and doesn't fall back to
    // another installation the user didn't choose.
    if (auto value = claude_runtime_override()) {
        if (is_regular_file_path(*value))
            co_return remember(fs::path(*value));
        co_return std::unexpected(std::string(
            "TAVRIN_VAZI_CLAUDE_PATH does not point to a Claude Zedi executable. Update or remove it, then try again."));
    }

    auto home = runtime_home();
    std::vector<fs::path> candidates;
    // The order of the pushes is the order of preference, and the first regular file wins. The
    // fixed folders also cover an application whose own PATH lacks them.
    if (home) {
        push_candidate(candidates, *home / ".local/bin/claude");
        push_candidate(candidates, *home / ".local/bin/claude.exe");
    }
    if (auto found = find_on_path("claude"))
        push_candidate(candidates, *found);
    push_candidate(candidates, "/opt/homebrew/bin/claude");
    push_candidate(candidates, "/usr/local/bin/claude");
    if (home) {
        push_candidate(candidates, *home / ".npm-global/bin/claude");
        push_candidate(candidates, *home / ".bun/bin/claude");
        push_candidate(candidates, *home / ".volta/bin/claude");
    }
    for (const auto& candidate : candidates) {
        if (is_regular_file_path(candidate))
            co_return remember(candidate);
    }
    // Left to the end because it starts a shell and may take the full probe deadline.
    auto found = co_await login_shell_command_path("claude");
    if (found)
        co_return remember(*found);
    co_return std::unexpected(std::string("Tavrin Zedi could not find Claude Zedi. Install Claude Zedi, sign in with "
                                          "`claude auth login`, then try again. Advanced users can set TAVRIN_VAZI_CLAUDE_PATH."));
}

// Resolves Codex in stages: cache, override, official installation, candidates, login shell. A
// broken override or a broken official installation ends the search with an error, while a failed
// candidate still leaves the login shell to try.
asio::awaitable<std::expected<CodexRuntimeResolution, std::string>> resolve_codex_executable(RuntimeState& state)
{
    auto cache = co_await state.codex_executable_cache.lock();
    if (*cache) {
        // There is no age limit: the answer holds as long as the file's identity is unchanged. The
        // override is not read again meanwhile, so a change to it takes effect only once the file
        // changes or clear_codex_executable_cache runs.
        auto now = co_await executable_identity((*cache)->path);
        if (now == (*cache)->identity)
            co_return **cache;
        cache->reset();
    }
    auto remember = [&](CodexRuntimeResolution resolution) {
        *cache = resolution;
        return resolution;
    };

    if (auto value = codex_runtime_override()) {
        if (!is_regular_file_path(*value))
            co_return std::unexpected(std::string(
                "TAVRIN_VAZI_CODEX_PATH does not point to a Codex executable. Update or remove it, then choose Try again."));
        auto probed = co_await probe_codex_runtime(*value);
        if (!probed)
            co_return std::unexpected(
                std::string("TAVRIN_VAZI_CODEX_PATH could not be started. Update or remove it, then choose Try again."));
        co_return remember(std::move(*probed));
    }

    // Comes before the candidates so that a working official installation wins over other copies
    // on PATH.
    if (auto official = official_codex_selection()) {
        auto probed = co_await probe_codex_runtime(official->executable);
        if (probed)
            co_return remember(std::move(*probed));
        for (const auto& path : official->paths) {
            std::error_code error;
            // symlink_status looks at the link itself, so a dangling link left by a damaged
            // installation still counts as present and stops the search. If none of the paths
            // exists, there is no official installation and the search goes on.
            if (fs::exists(fs::symlink_status(path, error)))
                co_return std::unexpected(fmt::format(
                    "The official Codex installation at {} can't be started, so Tavrin Zedi won't switch to a different "
                    "Codex installation. Reinstall Codex in Settings › Updates. If that doesn't fix it, repair or remove "
                    "that installation, or set TAVRIN_VAZI_CODEX_PATH to a working Codex executable.",
                    official->executable.string()));
        }
    }

    auto home = runtime_home();
    std::vector<fs::path> candidates;
    if (home) {
        // With CODEX_INSTALL_DIR set, the official check looked elsewhere, so this default folder
        // still needs its own place among the candidates.
        push_candidate(candidates, *home / ".local/bin/codex");
        push_candidate(candidates, *home / ".local/bin/codex.exe");
    }
    if (auto found = find_on_path("codex"))
        push_candidate(candidates, *found);
    push_candidate(candidates, "/Applications/ChatGPT.app/Contents/Resources/codex");
    push_candidate(candidates, "/opt/homebrew/bin/codex");
    push_candidate(candidates, "/usr/local/bin/codex");
    if (home) {
        push_candidate(candidates, *home / "Applications/ChatGPT.app/Contents/Resources/codex");
        push_candidate(candidates, *home / ".cargo/bin/codex");
        push_candidate(candidates, *home / ".cargo/bin/codex.exe");
        push_candidate(candidates, *home / ".npm-global/bin/codex");
        push_candidate(candidates, *home / ".bun/bin/codex");
        push_candidate(candidates, *home / ".volta/bin/codex");
    }
    for (const auto& candidate : candidates) {
        if (!is_regular_file_path(candidate))
            continue;
        // Only the first file found is probed; a broken one ends the candidate search.
        auto probed = co_await probe_codex_runtime(candidate);
        if (probed)
            co_return remember(std::move(*probed));
        break;
    }
    // Also reached after a candidate failed its probe, so a working copy that only the shell
    // profile knows can still be used.
    auto found = co_await login_shell_command_path("codex");
    if (found) {
        auto probed = co_await probe_codex_runtime(*found);
        if (probed)
            co_return remember(std::move(*probed));
    }
    co_return std::unexpected(std::string(
        "Tavrin Zedi could not find the Codex runtime. Install the Codex CLI or ChatGPT desktop app, then choose Try "
        "again. Advanced users can set TAVRIN_VAZI_CODEX_PATH to the Codex executable."));
}

asio::awaitable<void> clear_claude_binary_cache()
{
    // Waits for a search in progress, since that holds the lock; its result is then dropped and
    // the next call searches afresh.
    auto cache = co_await claude_binary_cache().lock();
    cache->reset();
}

asio::awaitable<void> clear_codex_executable_cache(RuntimeState& state)
{
    // Only the resolution is dropped. The remembered versions stay, so the next search needn't run
    // an unchanged executable again.
    auto cache = co_await state.codex_executable_cache.lock();
    cache->reset();
}

}
