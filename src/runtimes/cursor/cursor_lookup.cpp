/*
 * Turns a remembered entry or a fresh search into one executable path. Resolving keeps the cache
 * locked from the age check to its return, so check, search and store are one step to other
 * callers, and clearing waits for a running lookup. Every hit is stored through the same lambda,
 * while a failed search leaves the cache empty.
 */
#include "runtimes/cursor/cursor_lookup.hpp"

#include <chrono>
#include <optional>

#include "runtimes/common/runtime_discovery.hpp"

namespace tavrin_vazi_lib::cursor {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* candidate_names[] = { "agent", "cursor-agent" };
constexpr const char* home_candidates[] = { ".local/bin/agent", ".local/bin/agent.exe", ".local/bin/cursor-agent",
    ".local/bin/cursor-agent.exe", ".cursor/bin/agent", ".cursor/bin/agent.exe" };

std::optional<std::string> cursor_override()
{
    if (auto value = env_value("TAVRIN_VAZI_CURSOR_PATH"))
        return value;
    // Asked only when the first variable has no value; a first value that names a missing file
    // does not fall through to this one.
    return env_value("BRENVOLT_CURSOR_PATH");
}

}

asio::awaitable<std::expected<fs::path, std::string>> resolve_cursor_executable(CursorExecutableCache& executable_cache)
{
    auto cache = co_await executable_cache.lock();
    if (*cache) {
        bool young = Clock::now() - (*cache)->found_at < std::chrono::seconds(60);
        // Both conditions count: an entry 59 seconds old whose file is gone is searched for again,
        // and so is a present one at exactly 60.
        if (young && is_regular_file_path((*cache)->path))
            co_return (*cache)->path;
    }
    // Emptied before the search, so a lookup that fails leaves no stale path behind.
    cache->reset();
    auto remember = [&](fs::path path) {
        *cache = CursorExecutableEntry { path, Clock::now() };
        return path;
    };

    // An override is final: whatever it names, nothing else is tried.
    if (auto value = cursor_override()) {
        if (is_regular_file_path(*value))
            co_return remember(fs::path(*value));
        co_return std::unexpected(std::string(cursor_override_sentence));
    }
    for (const char* name : candidate_names) {
        if (auto found = find_on_path(name))
            co_return remember(*found);
    }
    if (auto home = runtime_home()) {
        for (const char* candidate : home_candidates) {
            if (is_regular_file_path(*home / candidate))
                co_return remember(*home / candidate);
        }
    }
    for (const char* name : candidate_names) {
        auto found = co_await login_shell_command_path(name);
        if (found)
            co_return remember(*found);
    }
    co_return std::unexpected(std::string(cursor_not_found_sentence));
}

asio::awaitable<void> clear_cursor_executable_cache(CursorExecutableCache& executable_cache)
{
    auto cache = co_await executable_cache.lock();
    cache->reset();
}

}
