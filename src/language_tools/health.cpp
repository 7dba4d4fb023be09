/*
 * Remembers check results in one process-wide map, guarded by a single mutex. Each key holds a
 * short list of records in the order they were stored, the newest at the back. Lookups ignore
 * stale records without removing them; storing a result is what prunes a list and limits the
 * number of keys. After storing, the root's runtime state is bumped, outside the lock.
 */
#include "language_tools/health.hpp"

#include <chrono>
#include <deque>
#include <map>
#include <mutex>

#include "language_tools/state.hpp"

namespace tavrin_vazi_lib::language_tools {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// An empty failure means healthy, and it also decides how long the record stays fresh.
struct HealthRecord {
    LaunchIdentity identity;
    std::optional<std::string> failure;
    Clock::time_point remembered_at;
};

/// Keys compared with normalised root paths, so two spellings of a root meet.
using CacheKey = std::pair<fs::path, std::string>;

// "/a/./b" and "/a/b/" both become "/a/b". The work is purely textual, so a link and its target
// remain different keys.
CacheKey cache_key(const HealthKey& key)
{
    auto root = key.root.lexically_normal();
    if (!root.has_filename() && root.has_parent_path())
        root = root.parent_path();
    return { root, key.id };
}

std::mutex health_mutex;
std::map<CacheKey, std::deque<HealthRecord>>& health_map()
{
    static std::map<CacheKey, std::deque<HealthRecord>> records;
    return records;
}

// Fractions are dropped, so 9.9 seconds count as 9. A time stamp ahead of the clock gives -1,
// which fresh() accepts.
long long whole_seconds_since(Clock::time_point then)
{
    auto now = parameters().now();
    if (now < then)
        return -1;
    return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

bool fresh(const HealthRecord& record)
{
    auto elapsed = whole_seconds_since(record.remembered_at);
    if (elapsed < 0)
        return true;
    return elapsed < (record.failure ? 10 : 120);
}

// The predicate runs while the mutex is held, so it must not call back into this cache. The answer
// carries its own copy of the failure text and stays valid after the lock is released.
template<typename Matches>
std::optional<HealthAnswer> lookup(const HealthKey& key, Matches matches)
{
    std::lock_guard lock(health_mutex);
    auto found = health_map().find(cache_key(key));
    if (found == health_map().end())
        return std::nullopt;
    for (const auto& record : found->second)
        if (matches(record.identity) && fresh(record))
            return HealthAnswer { record.failure };
    return std::nullopt;
}

}

std::optional<HealthAnswer> cached_health(const HealthKey& key, const LaunchIdentity& identity)
{
    return lookup(key, [&](const LaunchIdentity& stored) { return stored == identity; });
}

std::optional<HealthAnswer> cached_metadata_health(const HealthKey& key, const LaunchIdentity& identity)
{
    return lookup(key, [&](const LaunchIdentity& stored) {
        // The launch digest must still match; only the files are compared by metadata. They are
        // paired by position, which relies on both lists being in the same sorted order, and the
        // size test keeps the index in range.
        if (stored.digest != identity.digest || stored.files.size() != identity.files.size())
            return false;
        for (std::size_t i = 0; i < stored.files.size(); ++i)
            if (!stored.files[i].same_metadata(identity.files[i]))
                return false;
        return true;
    });
}

void remember_health(const HealthKey& key, LaunchIdentity identity, std::optional<std::string> failure)
{
    {
        std::lock_guard lock(health_mutex);
        auto& records = health_map();
        auto wanted = cache_key(key);
        // Evicts only when a new key would be added to 128 existing ones, so the map never grows
        // past 128 and updating a known key evicts nothing.
        if (records.size() > 127 && !records.contains(wanted)) {
            // Evict the key whose newest record is the oldest (an empty list first).
            auto oldest = records.begin();
            for (auto entry = records.begin(); entry != records.end(); ++entry) {
                // invalidate_failures can leave such empty lists behind. They must be caught here
                // because back() on an empty deque is undefined.
                if (entry->second.empty()) {
                    oldest = entry;
                    break;
                }
                if (!oldest->second.empty() && entry->second.back().remembered_at < oldest->second.back().remembered_at)
                    oldest = entry;
            }
            records.erase(oldest);
        }
        auto& list = records[wanted];
        // Leaves at most one record for an identity, so a new result replaces the old one.
        // Failures go at 120 seconds here too, although lookups stop using them at 10. The
        // identity is compared before it is moved into the new record below.
        std::erase_if(list, [&](const HealthRecord& record) {
            if (record.identity == identity)
                return true;
            auto elapsed = whole_seconds_since(record.remembered_at);
            return elapsed >= 120;
        });
        // The front is the earliest stored record, so a seventh identity pushes that one out.
        if (list.size() >= 6)
            list.pop_front();
        list.push_back(HealthRecord { std::move(identity), std::move(failure), parameters().now() });
    }
    // Done after the lock's scope has closed, so the cache mutex is not held while the runtime
    // state is used. If no runtime can be had, the record is kept without a bump.
    if (auto state = runtime(key.root))
        (*state)->bump();
}

void invalidate_failures(const fs::path& root)
{
    std::lock_guard lock(health_mutex);
    auto wanted = cache_key(HealthKey { root, "" }).first;
    // Healthy records stay, and so do the keys, even when their lists become empty.
    for (auto& [key, list] : health_map())
        if (key.first == wanted)
            std::erase_if(list, [](const HealthRecord& record) { return record.failure.has_value(); });
}

void forget_health(const HealthKey& key)
{
    std::lock_guard lock(health_mutex);
    health_map().erase(cache_key(key));
}

bool has_health_records(const HealthKey& key)
{
    std::lock_guard lock(health_mutex);
    auto found = health_map().find(cache_key(key));
    return found != health_map().end() && !found->second.empty();
}

}
