#pragma once

// What the two reverts of the Git tab share: the confirmation stores that keep a preview's
// inspection under a single-use token, the check every reverted path passes, and the identity
// of a working file with which a revert notices edits made while its question was open.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "release_qa/uuid.hpp"

namespace tavrin_vazi_lib {
class SharedState;
}

namespace tavrin_vazi_lib::git_workspace {

inline constexpr const char* confirmation_unavailable_sentence = "Revert confirmation is unavailable. Try again.";
inline constexpr const char* confirmation_used_sentence
    = "This revert confirmation expired or was already used. Refresh and confirm again.";

/// The non-empty pieces of Git's NUL-separated output.
std::vector<std::string_view> nul_separated(std::string_view text);

/// The monotonic clock the stores read; tests pass their own.
using ConfirmationClock = std::function<std::chrono::steady_clock::time_point()>;

/// A token's entry was found but is 300 seconds old or older.
struct StaleConfirmation { };

/// Keeps inspections under random tokens: at most `capacity` of them, each for 300 seconds
/// and redeemable once. One lock guards the map; an exception that leaves a critical section
/// marks the store unusable for good (a mutex does not remember a failure by itself).
template<typename Record>
class RevertConfirmationStore {
public:
    static constexpr std::chrono::seconds lifetime { 300 };

    RevertConfirmationStore(std::size_t capacity, ConfirmationClock clock)
        : m_capacity(capacity)
        , m_clock(std::move(clock))
    {
    }

    /// Stores `record` under `token` (made by the caller before the lock is taken).
    std::expected<std::string, std::string> issue(std::string token, Record record)
    {
        std::lock_guard lock(m_mutex);
        if (m_unusable)
            return std::unexpected(confirmation_unavailable_sentence);
        return guarded([&]() -> std::expected<std::string, std::string> {
            auto now = m_clock();
            std::erase_if(m_entries, [&](const auto& entry) { return now - entry.second.created >= lifetime; });
            if (m_entries.size() >= m_capacity) {
                auto oldest = m_entries.begin();
                for (auto at = m_entries.begin(); at != m_entries.end(); ++at) {
                    if (at->second.created < oldest->second.created)
                        oldest = at;
                }
                m_entries.erase(oldest);
            }
            m_entries.insert_or_assign(token, Entry { std::move(record), m_clock() });
            return token;
        });
    }

    /// The kept record, stale, or a refusal; a found token is used up whatever it answers.
    std::expected<std::variant<Record, StaleConfirmation>, std::string> redeem(std::string_view token)
    {
        std::lock_guard lock(m_mutex);
        if (m_unusable)
            return std::unexpected(confirmation_unavailable_sentence);
        return guarded([&]() -> std::expected<std::variant<Record, StaleConfirmation>, std::string> {
            auto found = m_entries.find(std::string(token));
            if (found == m_entries.end())
                return std::unexpected(confirmation_used_sentence);
            auto entry = std::move(found->second);
            m_entries.erase(found);
            if (m_clock() - entry.created >= lifetime)
                return StaleConfirmation {};
            return std::move(entry.record);
        });
    }

    std::size_t size() const
    {
        std::lock_guard lock(m_mutex);
        return m_entries.size();
    }

private:
    struct Entry {
        Record record;
        std::chrono::steady_clock::time_point created;
    };

    template<typename Body>
    auto guarded(Body body) -> decltype(body())
    {
        try {
            return body();
        } catch (...) {
            m_unusable = true;
            throw;
        }
    }

    mutable std::mutex m_mutex;
    std::size_t m_capacity;
    ConfirmationClock m_clock;
    std::unordered_map<std::string, Entry> m_entries;
    bool m_unusable = false;
};

struct RevertInspection;
struct BulkRevertInspection;

/// A source of random version 4 UUIDs; tests pass a failing one.
using ConfirmationRandom = std::function<std::expected<release_qa::Uuid, std::string>()>;

/// The process's two confirmation stores, one object in the shared state: the single-path
/// store (64 entries) and the revert-all store (8 entries), on one clock. A token is found
/// only in the store that issued it.
class RevertConfirmations {
public:
    explicit RevertConfirmations(ConfirmationClock clock = [] { return std::chrono::steady_clock::now(); },
        ConfirmationRandom random = release_qa::random_uuid_v4);
    ~RevertConfirmations();

    RevertConfirmationStore<RevertInspection>& single_path() { return *m_single_path; }
    RevertConfirmationStore<BulkRevertInspection>& revert_all() { return *m_revert_all; }

    /// A fresh token; a failing random source throws, so the preview's worker fails.
    std::string new_token() const;

private:
    ConfirmationRandom m_random;
    std::unique_ptr<RevertConfirmationStore<RevertInspection>> m_single_path;
    std::unique_ptr<RevertConfirmationStore<BulkRevertInspection>> m_revert_all;
};

/// The shared state's stores, created empty on first use.
std::shared_ptr<RevertConfirmations> revert_confirmations(SharedState& state);

/// Nothing exists at the path.
struct AbsentFile {
    bool operator==(const AbsentFile&) const = default;
};

/// A regular file: the Git object id of its bytes and its permission bits.
struct RegularFileIdentity {
    std::string object_id;
    std::uint32_t permissions = 0;
    bool operator==(const RegularFileIdentity&) const = default;
};

/// A symbolic link, by its target as stored (not followed).
struct SymlinkIdentity {
    std::string target;
    /// Targets compare as paths: repeated slashes, a trailing slash and "." pieces after the
    /// first name make no difference.
    bool operator==(const SymlinkIdentity& other) const;
};

/// What the working tree holds at one path.
using WorkingFileIdentity = std::variant<AbsentFile, RegularFileIdentity, SymlinkIdentity>;

inline constexpr const char* outside_revert_sentence = "Choose one file inside the Git repository to revert";
inline constexpr const char* revert_folder_sentence = "Choose one file, not a folder, to revert";
inline constexpr const char* revert_parent_sentence
    = "A parent of this file is a symlink or is not a directory. Revert it manually after inspecting the path.";
inline constexpr const char* changed_while_inspected_sentence = "The working file changed while it was inspected. Try again.";
inline constexpr const char* not_regular_sentence = "This path is not a regular file or symlink. Revert it manually.";
inline constexpr const char* unidentified_contents_sentence
    = "Could not identify the working file contents. Refresh and try again.";

/// The absolute path of a repository-relative `path` that a revert may read: 1 to 4,096 bytes,
/// no empty, ".", ".." or ".git" (any case) piece, no parent that is a link or not a folder,
/// not a folder itself. A missing parent passes.
std::expected<std::filesystem::path, std::string> check_revert_path(
    const std::filesystem::path& root, std::string_view path);

/// The file status a working file's identity rests on, read without following a link.
struct WorkingFileStatus {
    bool exists = false;
    unsigned type = 0;
    unsigned mode = 0;
    std::int64_t size = 0;
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;
    bool operator==(const WorkingFileStatus&) const = default;
};

/// The status of `full_path`, or "Could not inspect the file to revert: …".
std::expected<WorkingFileStatus, std::string> read_working_status(const std::filesystem::path& full_path);

/// What stands at `path` before its contents are hashed: absent and links are answered whole;
/// a regular file gives its status, to be compared after hashing.
std::expected<std::variant<WorkingFileIdentity, WorkingFileStatus>, std::string> identity_before_hashing(
    const std::filesystem::path& root, std::string_view path);

/// The identity of the regular file at `path` once Git hashed it as `git_output`: the id checked,
/// the path checked again, and its status compared with `before`.
std::expected<WorkingFileIdentity, std::string> identity_after_hashing(const std::filesystem::path& root,
    std::string_view path, std::string_view git_output, const WorkingFileStatus& before);

/// The identity of the working file at `path`, its one Git run within `time_limit`.
std::expected<WorkingFileIdentity, std::string> working_file_identity(
    const std::filesystem::path& root, std::string_view path, std::chrono::nanoseconds time_limit);

}
