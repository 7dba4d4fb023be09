#pragma once

// The remembered outcomes of recent server checks, per storage root and tool: healthy for
// two minutes, a failure for ten seconds. Process-wide, in memory only.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "language_tools/identity.hpp"

namespace tavrin_vazi_lib::language_tools {

struct HealthKey {
    std::filesystem::path root;
    std::string id;
};

/// What the cache remembers for an identity: healthy, or the failure's sentence.
struct HealthAnswer {
    std::optional<std::string> failure;
    bool healthy() const { return !failure; }
};

/// A fresh record of exactly this identity (content digests compared).
std::optional<HealthAnswer> cached_health(const HealthKey& key, const LaunchIdentity& identity);
/// A fresh record whose files match in status only (for identities without digests).
std::optional<HealthAnswer> cached_metadata_health(const HealthKey& key, const LaunchIdentity& identity);
/// Stores an outcome and raises the root's generation.
void remember_health(const HealthKey& key, LaunchIdentity identity, std::optional<std::string> failure);
/// Forgets the remembered failures of every tool of a root.
void invalidate_failures(const std::filesystem::path& root);
/// Forgets everything remembered for a key.
void forget_health(const HealthKey& key);
/// Whether any record (fresh or not) exists for a key.
bool has_health_records(const HealthKey& key);

}
