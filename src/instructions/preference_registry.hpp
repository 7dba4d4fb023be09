#pragma once

// The private preference registry: "private-preferences" in the application-data folder, with
// "registry.json" (every stored scope), one Markdown mirror per scope, and "registry.lock",
// which keeps a second process out while an operation runs. Nothing found on disk is trusted:
// no path component may be a link, every file must be a single-link regular file, every read
// is bounded, and each read checks the whole registry and every mirror again.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "instructions/preference_values.hpp"

namespace tavrin_vazi_lib::preference_learning {

inline constexpr const char* storage_sentence
    = "Private preference storage could not be read or written safely. Existing preferences were kept.";
inline constexpr const char* conflict_sentence
    = "Preference settings changed while this update was running. Reload preferences and try again.";

inline constexpr std::size_t registry_limit = 16777216;
inline constexpr std::size_t mirror_limit = 64000;
inline constexpr std::size_t max_scopes = 128;

struct Entry {
    ScopeState state;
    std::string markdown_file;
};

struct Registry {
    std::uint8_t version = 1;
    std::uint64_t last_revision = 0;
    std::vector<Entry> scopes;
};

using Outcome = std::expected<void, std::string>;

/// False when nothing exists at the path; true for a folder (`directory`) or a single-link
/// regular file; the storage sentence for anything else, a link included.
std::expected<bool, std::string> safe_existing(const std::filesystem::path& path, bool directory);

/// Makes and checks "private-preferences" (0700) in the application-data folder.
std::expected<std::filesystem::path, std::string> prepare_root(const std::filesystem::path& app_data);

/// The inter-process lock, held while it lives.
class RegistryLock {
public:
    explicit RegistryLock(int fd)
        : m_fd(fd)
    {
    }
    RegistryLock(RegistryLock&& other) noexcept;
    RegistryLock& operator=(RegistryLock&&) = delete;
    ~RegistryLock();

private:
    int m_fd = -1;
};

std::expected<RegistryLock, std::string> lock_registry(const std::filesystem::path& root);

std::expected<Registry, std::string> read_registry_unlocked(const std::filesystem::path& root);
std::expected<Registry, std::string> read_registry(const std::filesystem::path& root);

/// A new mirror name: the key's SHA-256, the revision and a random UUID. Throws when the
/// system has no randomness to give, which abandons the whole operation.
std::string mirror_name(std::string_view scope_key, std::uint64_t revision);

std::expected<std::string, std::string> read_private_file(const std::filesystem::path& path, std::size_t limit);
Outcome write_new_private(const std::filesystem::path& path, std::string_view bytes);
Outcome sync_directory(const std::filesystem::path& folder);
Outcome prune_generated(const std::filesystem::path& root, const Registry& registry);
void sync_and_prune(const std::filesystem::path& root, const Registry& registry);
Outcome commit_registry(const std::filesystem::path& root, std::string_view bytes, const Registry& registry);

/// The registry's compact JSON text.
std::string serialize(const Registry& registry);

/// True for a UUID in any standard text form: hyphenated, 32 plain digits, braced or URN.
bool is_uuid_text(std::string_view text);

}
