#pragma once

// The sign-in side of the Cursor runtime's state: the sign-in generation that every
// sign-in moves on, whether a status check confirmed the current one, and the status
// check's cache. CursorState holds them.

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

namespace tavrin_vazi_lib::cursor {

/// What the page learns of the Cursor agent: installed, signed in, with which account.
struct CursorRuntimeStatus {
    bool available = false;
    std::optional<std::string> path;
    bool logged_in = false;
    /// False only when the agent reports a full sign-in without account details.
    bool auth_verified = false;
    std::optional<std::string> email;
    std::optional<std::string> warning;

    bool operator==(const CursorRuntimeStatus&) const = default;
};

/// The sign-in generation and whether a status check confirmed the account under it.
struct CursorAuthRecord {
    /// Guards the generation and every write of `verified`.
    std::mutex mutex;
    std::uint64_t generation = 0;
    /// Written under the mutex only; may be read without it.
    std::atomic<bool> verified { false };
};

/// The last status check's result, for the checks that waited for it.
struct CursorStatusCache {
    std::mutex mutex;
    /// The generation the result was taken under.
    std::uint64_t generation = 0;
    std::optional<std::expected<CursorRuntimeStatus, std::string>> result;
    std::uint64_t completed_checks = 0;
};

}
