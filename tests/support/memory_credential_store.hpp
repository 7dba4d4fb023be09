#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/secret_text.hpp"
#include "platform/credential_store.hpp"

namespace tavrin_test {

/// A credential store in memory for tests: entries by (service, account), failures to
/// order per step, gates that hold every call of one step open until released, and
/// counters of the calls made.
class MemoryCredentialStore final : public tavrin_vazi_lib::platform::CredentialStore {
public:
    using CredentialEntry = tavrin_vazi_lib::platform::CredentialEntry;
    using CredentialError = tavrin_vazi_lib::platform::CredentialError;

    enum class Step : std::size_t {
        Open,
        Get,
        Set,
        Remove,
    };

    ~MemoryCredentialStore() override { release_all(); }

    std::expected<void, CredentialError> open(const CredentialEntry&) override
    {
        auto failure = enter(Step::Open);
        if (failure)
            return std::unexpected(*failure);
        return {};
    }

    std::expected<std::string, CredentialError> get(const CredentialEntry& entry) override
    {
        auto failure = enter(Step::Get);
        if (failure)
            return std::unexpected(*failure);
        std::lock_guard lock(m_mutex);
        auto found = m_entries.find(key(entry));
        if (found == m_entries.end())
            return std::unexpected(CredentialError { CredentialError::Kind::NoEntry, "no such entry" });
        return std::string(found->second);
    }

    std::expected<void, CredentialError> set(const CredentialEntry& entry, std::string_view secret) override
    {
        auto failure = enter(Step::Set);
        if (failure)
            return std::unexpected(*failure);
        std::lock_guard lock(m_mutex);
        m_entries[key(entry)] = std::string(secret);
        return {};
    }

    std::expected<void, CredentialError> remove(const CredentialEntry& entry) override
    {
        auto failure = enter(Step::Remove);
        if (failure)
            return std::unexpected(*failure);
        std::lock_guard lock(m_mutex);
        if (m_entries.erase(key(entry)) == 0)
            return std::unexpected(CredentialError { CredentialError::Kind::NoEntry, "no such entry" });
        return {};
    }

    /// Stores a secret directly (blank texts included), without counting a call.
    void put(const std::string& service, const std::string& account, std::string secret)
    {
        std::lock_guard lock(m_mutex);
        m_entries[{ service, account }] = std::move(secret);
    }

    /// The stored secret, read directly.
    std::optional<std::string> secret(const std::string& service, const std::string& account)
    {
        std::lock_guard lock(m_mutex);
        auto found = m_entries.find({ service, account });
        if (found == m_entries.end())
            return std::nullopt;
        return found->second;
    }

    /// Every later call of `step` fails with `error` (none: succeeds again).
    void fail(Step step, std::optional<CredentialError> error)
    {
        std::lock_guard lock(m_mutex);
        m_failures[index(step)] = std::move(error);
    }

    /// Calls of `step` wait at its start until `release(step)`.
    void hold(Step step)
    {
        std::lock_guard lock(m_mutex);
        m_held[index(step)] = true;
    }

    void release(Step step)
    {
        {
            std::lock_guard lock(m_mutex);
            m_held[index(step)] = false;
        }
        m_changed.notify_all();
    }

    void release_all()
    {
        {
            std::lock_guard lock(m_mutex);
            m_held.fill(false);
        }
        m_changed.notify_all();
    }

    /// Waits until `count` calls of `step` are held at its gate; false after 10 seconds.
    bool wait_held(Step step, std::size_t count = 1)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(
            lock, std::chrono::seconds(10), [&] { return m_waiting[index(step)] >= count; });
    }

    /// Calls made of `step` so far (held ones included).
    std::size_t calls(Step step)
    {
        std::lock_guard lock(m_mutex);
        return m_calls[index(step)];
    }

    /// Accesses begun: every blocking operation opens its entry first.
    std::size_t accesses() { return calls(Step::Open); }

private:
    static std::size_t index(Step step) { return static_cast<std::size_t>(step); }
    static std::pair<std::string, std::string> key(const CredentialEntry& entry)
    {
        return { entry.service, entry.account };
    }

    std::optional<CredentialError> enter(Step step)
    {
        std::unique_lock lock(m_mutex);
        ++m_calls[index(step)];
        ++m_waiting[index(step)];
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return !m_held[index(step)]; });
        --m_waiting[index(step)];
        return m_failures[index(step)];
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Wiped when replaced or removed, as the system store keeps its secrets.
    std::map<std::pair<std::string, std::string>, tavrin_vazi_lib::SecretText> m_entries;
    std::array<std::optional<CredentialError>, 4> m_failures {};
    std::array<bool, 4> m_held {};
    std::array<std::size_t, 4> m_waiting {};
    std::array<std::size_t, 4> m_calls {};
};

}
