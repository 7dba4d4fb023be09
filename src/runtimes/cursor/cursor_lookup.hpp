#pragma once

// Finding the Cursor agent's executable: the override variables, the search path, the usual
// install folders under the home folder, then the user's login shell. A hit is remembered
// for a minute, so a turn, a status check and a model list in a row search once.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async_mutex.hpp"

namespace tavrin_vazi_lib::cursor {

/// The sentence when TAVRIN_VAZI_CURSOR_PATH (or BRENVOLT_CURSOR_PATH) names no regular file.
inline constexpr const char* cursor_override_sentence = "TAVRIN_VAZI_CURSOR_PATH does not point to a Cursor Agent executable.";

/// The sentence when no Cursor agent is installed where the lookup searches.
inline constexpr const char* cursor_not_found_sentence
    = "Tavrin Zedi could not find Cursor Agent. Install it from https://cursor.com/docs/cli/installation, then sign in "
      "with `cursor-agent login`.";

/// A path the lookup found, and when.
struct CursorExecutableEntry {
    std::filesystem::path path;
    std::chrono::steady_clock::time_point found_at;
};

/// The remembered path. Its lock is held across a whole lookup, login-shell questions
/// included, so lookups that meet wait for each other and the later one usually finds the
/// earlier one's path.
using CursorExecutableCache = process::AsyncLocked<std::optional<CursorExecutableEntry>>;

/// The Cursor agent's executable, or the sentence saying why there is none. Lookups wait for
/// each other, and a path found less than a minute ago is answered while it is still a
/// regular file.
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> resolve_cursor_executable(CursorExecutableCache& cache);

/// Forgets the remembered path, so the next lookup searches afresh.
boost::asio::awaitable<void> clear_cursor_executable_cache(CursorExecutableCache& cache);

}
