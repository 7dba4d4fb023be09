#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/shared_outcome.hpp"

// The keys of the two model services, OpenRouter (API key) and LM Studio (token): reads that
// any part of the application may call whenever it needs the key, and the hand-over of a
// just-saved key to the reads that follow.

namespace tavrin_vazi_lib {

class CodexRuntimeOperations;

/// One read of one key that any number of callers share: made by a store read, or by
/// `publish_saved_key` after a save (a published read).
struct KeyReadSession {
    /// No key (nothing) or the key text, once known.
    process::SharedOutcome<std::optional<std::string>> outcome;
    /// The store read this published read replaced (none on a store read).
    std::weak_ptr<KeyReadSession> replaced;
    /// Set when a newer shared read replaced this one.
    std::atomic<bool> superseded { false };
    bool published = false;

    explicit KeyReadSession(process::SharedOutcome<std::optional<std::string>> value)
        : outcome(std::move(value))
    {
    }
};

/// The current shared read of one key: a store read still in flight or a published read.
struct KeyReadState {
    /// The key's credential-store account.
    const char* account;
    /// The sentences of a failed save and of a failed removal ("{}": the store's text).
    const char* save_failure;
    const char* removal_failure;

    std::mutex mutex;
    std::shared_ptr<KeyReadSession> current;
};

extern KeyReadState OPENROUTER_KEY_READ;
extern KeyReadState LMSTUDIO_KEY_READ;

/// Held by the blocking store read for its whole run; dropping it takes that read (and a
/// published read that replaced it) off the key's state.
class KeyringReadGuard {
public:
    KeyringReadGuard(KeyReadState& key, std::shared_ptr<KeyReadSession> session);
    KeyringReadGuard(KeyringReadGuard&& other) noexcept;
    KeyringReadGuard& operator=(KeyringReadGuard&&) = delete;
    KeyringReadGuard(const KeyringReadGuard&) = delete;
    KeyringReadGuard& operator=(const KeyringReadGuard&) = delete;
    ~KeyringReadGuard();

private:
    KeyReadState* m_key;
    std::shared_ptr<KeyReadSession> m_session;
};

/// A read of a key made by the caller's own blocking job, so that a job that needs the key and
/// then more (an HTTP exchange) is one hand-off instead of three. While it runs it is the read
/// later callers join, as a store read of `read_model_service_key` is. It never waits for a
/// read of another caller: `claim` answers nothing while one is on its way (join it with
/// `read_model_service_key`). The caller keeps the read's time limit itself.
class KeyReadInJob {
public:
    static std::optional<KeyReadInJob> claim(KeyReadState& key);
    KeyReadInJob(KeyReadInJob&&) noexcept = default;
    KeyReadInJob& operator=(KeyReadInJob&&) = delete;
    KeyReadInJob(const KeyReadInJob&) = delete;
    KeyReadInJob& operator=(const KeyReadInJob&) = delete;
    ~KeyReadInJob() = default;

    /// Blocks while the store is read. The key as `read_model_service_key` answers it.
    std::optional<std::string> read();

private:
    KeyReadInJob() = default;

    const char* m_account = nullptr;
    /// None in release-QA mode (no key).
    std::shared_ptr<KeyReadSession> m_session;
    /// Set when this job reads the store (not for a published value).
    std::optional<KeyringReadGuard> m_guard;
    std::optional<process::OutcomeSetter<std::optional<std::string>>> m_setter;
};

/// The saved OpenRouter key (the stored text, never blank), or nothing: no key saved, the
/// store failed or did not answer within the read limit, the read was superseded by a save,
/// or release-QA mode. Never fails; callers that arrive together share one store access.
boost::asio::awaitable<std::optional<std::string>> read_openrouter_key();
/// The saved LM Studio token, as `read_openrouter_key`.
boost::asio::awaitable<std::optional<std::string>> read_lmstudio_key();
/// The read of either key.
boost::asio::awaitable<std::optional<std::string>> read_model_service_key(KeyReadState& key);

/// Makes a just-saved value (nothing after a removal) the answer of every read from now on,
/// without a store access, and answers that published read.
std::shared_ptr<KeyReadSession> publish_saved_key(KeyReadState& key, std::optional<std::string> value);

/// Takes the published read off the key's state once the restart that needed it is done;
/// when it replaced a store read, that read takes it off as it ends instead.
void clear_saved_key_after_restart(KeyReadState& key, const std::shared_ptr<KeyReadSession>& published);

/// Saves the trimmed text as the key, or removes the key when it is empty (an entry that
/// does not exist counts as removed). Blocks: run it on the blocking pool. Answers the
/// key's save or removal sentence.
std::expected<void, std::string> save_model_service_key_blocking(const KeyReadState& key, const std::string& text);

/// Saves the key (blank removes it) and restarts the Codex app server, which reads the new
/// value from the published read. Holds a Codex refresh reservation from before the store
/// write until after the restart, so no new Codex work starts meanwhile. The store write is
/// awaited at most the write limit (10 seconds); a failed or unanswered write publishes
/// nothing and restarts nothing. A save whose restart failed (Codex not installed, say) still
/// saved the key: it answers the restart's sentence as its value, apart from a failure.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> save_model_service_key(
    KeyReadState& key, CodexRuntimeOperations& codex, std::string api_key);

}
