#include "provider_auth/model_service_keys.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "base/async_runtime.hpp"
#include "base/run_blocking_for.hpp"
#include "base/secret_text.hpp"
#include "base/utf8.hpp"
#include "platform/credential_store.hpp"
#include "provider_auth/credential_access.hpp"
#include "release_qa/release_qa.hpp"
#include "runtimes/codex/codex_operations.hpp"

namespace tavrin_vazi_lib {

using provider_auth::credential_entry;
using provider_auth::read_stored_secret;
using provider_auth::StoredSecret;

KeyReadState OPENROUTER_KEY_READ { provider_auth::openrouter_key_account, "Could not save the OpenRouter key: {}",
    "Could not remove the OpenRouter key: {}", {}, {} };
KeyReadState LMSTUDIO_KEY_READ { provider_auth::lmstudio_key_account, "Could not save the LM Studio token: {}",
    "Could not remove the LM Studio token: {}", {}, {} };

KeyringReadGuard::KeyringReadGuard(KeyReadState& key, std::shared_ptr<KeyReadSession> session)
    : m_key(&key)
    , m_session(std::move(session))
{
}

KeyringReadGuard::KeyringReadGuard(KeyringReadGuard&& other) noexcept
    : m_key(other.m_key)
    , m_session(std::move(other.m_session))
{
}

KeyringReadGuard::~KeyringReadGuard()
{
    if (!m_session)
        return;
    std::lock_guard lock(m_key->mutex);
    auto& current = m_key->current;
    if (current == m_session) {
        current.reset();
        return;
    }
    // A save that published while this read ran made its published read current; with this
    // read gone, later reads go back to the store.
    if (current && current->published && current->replaced.lock() == m_session)
        current.reset();
}

namespace {

// One store read shared by every caller that arrives while it runs.
void run_store_read(KeyringReadGuard guard, process::OutcomeSetter<std::optional<std::string>> setter,
    const char* account)
{
    // The read stops being the one later callers join before its value is given out, so a
    // caller that comes after the answer reads the store again instead of getting an old value.
    try {
        std::optional<std::string> value;
        auto found = read_stored_secret(account);
        if (found.kind == StoredSecret::Kind::Saved)
            value = std::move(found.text);
        { auto finished = std::move(guard); }
        setter.set(std::move(value));
    } catch (...) {
        // The readers find the outcome closed without a value: no key.
    }
    { auto finished = std::move(guard); }
    setter.close();
}

// The key a finished read published, or none when it found none or a save overtook it (the copy
// taken here is wiped then).
std::optional<std::string> key_unless_superseded(std::optional<std::string>& published, const KeyReadSession& session)
{
    if (!published)
        return std::nullopt;
    if (session.superseded.load()) {
        wipe(*published);
        return std::nullopt;
    }
    return std::move(*published);
}

}

boost::asio::awaitable<std::optional<std::string>> read_model_service_key(KeyReadState& key)
{
    if (release_qa::is_active())
        co_return std::nullopt;

    std::shared_ptr<KeyReadSession> session;
    {
        std::lock_guard lock(key.mutex);
        if (key.current) {
            session = key.current;
        } else {
            auto [outcome, setter] = process::SharedOutcome<std::optional<std::string>>::make();
            session = std::make_shared<KeyReadSession>(std::move(outcome));
            key.current = session;
            boost::asio::post(AsyncRuntime::shared().blocking_pool(),
                [guard = KeyringReadGuard(key, session), setter = std::move(setter), account = key.account]() mutable {
                    run_store_read(std::move(guard), std::move(setter), account);
                });
        }
    }

    auto waiting = session->outcome.wait_for(provider_auth::credential_read_limit());
    auto value = co_await std::move(waiting);
    if (!value)
        co_return std::nullopt;
    co_return key_unless_superseded(*value, *session);
}

std::optional<KeyReadInJob> KeyReadInJob::claim(KeyReadState& key)
{
    KeyReadInJob job;
    if (release_qa::is_active())
        return job;
    std::lock_guard lock(key.mutex);
    if (key.current) {
        // A published value is there to take; a store read on its way is joined elsewhere.
        if (key.current->outcome.pending())
            return std::nullopt;
        job.m_session = key.current;
        return job;
    }
    auto [outcome, setter] = process::SharedOutcome<std::optional<std::string>>::make();
    job.m_session = std::make_shared<KeyReadSession>(std::move(outcome));
    key.current = job.m_session;
    job.m_account = key.account;
    job.m_guard.emplace(key, job.m_session);
    job.m_setter.emplace(std::move(setter));
    return job;
}

std::optional<std::string> KeyReadInJob::read()
{
    if (!m_session)
        return std::nullopt;
    if (m_guard && m_setter) {
        run_store_read(std::move(*m_guard), std::move(*m_setter), m_account);
        m_guard.reset();
        m_setter.reset();
    }
    auto value = m_session->outcome.peek();
    if (!value)
        return std::nullopt;
    return key_unless_superseded(*value, *m_session);
}

boost::asio::awaitable<std::optional<std::string>> read_openrouter_key()
{
    return read_model_service_key(OPENROUTER_KEY_READ);
}

boost::asio::awaitable<std::optional<std::string>> read_lmstudio_key()
{
    return read_model_service_key(LMSTUDIO_KEY_READ);
}

std::shared_ptr<KeyReadSession> publish_saved_key(KeyReadState& key, std::optional<std::string> value)
{
    auto [outcome, setter] = process::SharedOutcome<std::optional<std::string>>::make();
    setter.set(std::move(value));
    auto published = std::make_shared<KeyReadSession>(std::move(outcome));
    published->published = true;
    std::lock_guard lock(key.mutex);
    if (auto& current = key.current) {
        published->replaced = current->published ? current->replaced : std::weak_ptr<KeyReadSession>(current);
        current->superseded.store(true);
    }
    key.current = published;
    return published;
}

void clear_saved_key_after_restart(KeyReadState& key, const std::shared_ptr<KeyReadSession>& published)
{
    // A store read that is still running takes the published read off as it ends.
    if (!published->replaced.expired())
        return;
    std::lock_guard lock(key.mutex);
    if (key.current == published)
        key.current.reset();
}

std::expected<void, std::string> save_model_service_key_blocking(const KeyReadState& key, const std::string& text)
{
    auto store = platform::credential_store();
    auto entry = credential_entry(key.account);
    if (auto opened = store->open(entry); !opened)
        return std::unexpected(fmt::format("Could not open the OS credential store: {}", opened.error().text));
    if (!text.empty()) {
        if (auto saved = store->set(entry, text); !saved)
            return std::unexpected(fmt::format(fmt::runtime(key.save_failure), saved.error().text));
        return {};
    }
    if (auto removed = store->remove(entry); !removed && !removed.error().no_entry())
        return std::unexpected(fmt::format(fmt::runtime(key.removal_failure), removed.error().text));
    return {};
}

namespace {

// Gives the Codex refresh reservation back however the save ends.
class ReservationRelease {
public:
    ReservationRelease(CodexRuntimeOperations& codex, std::string token)
        : m_codex(codex)
        , m_token(std::move(token))
    {
    }
    ReservationRelease(const ReservationRelease&) = delete;
    ReservationRelease& operator=(const ReservationRelease&) = delete;
    ~ReservationRelease() { m_codex.release_refresh(m_token); }

private:
    CodexRuntimeOperations& m_codex;
    std::string m_token;
};

}

boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> save_model_service_key(
    KeyReadState& key, CodexRuntimeOperations& codex, std::string api_key)
{
    auto reservation = codex.reserve_refresh(
        false, "A Codex turn, command, or request is still active. Finish active work before restarting the runtime.");
    if (!reservation)
        co_return std::unexpected(std::move(reservation).error());
    ReservationRelease release(codex, reservation->token);

    // Every copy of the key made here is wiped when dropped.
    auto text = SecretText(std::string(utf8::trim_white_space(api_key)));
    wipe(api_key);
    const bool removing = text.empty();
    try {
        // The write owns its text and may outlive this call; the key's state is process-wide.
        auto write = [&key, text]() { return save_model_service_key_blocking(key, text); };
        auto pending = process::run_blocking_for(provider_auth::credential_write_limit(), std::move(write));
        auto saved = co_await std::move(pending);
        // An unlock prompt nobody answers must not hold the reservation, and with it all new
        // Codex work, for as long as it stays open.
        if (!saved)
            co_return std::unexpected(fmt::format(fmt::runtime(removing ? key.removal_failure : key.save_failure),
                "the OS credential store did not respond"));
        if (!*saved)
            co_return std::unexpected(std::move(*saved).error());
    } catch (const std::exception& error) {
        co_return std::unexpected(fmt::format("Credential task failed: {}", error.what()));
    }

    auto published = publish_saved_key(
        key, removing ? std::nullopt : std::optional<std::string>(std::move(static_cast<std::string&>(text))));
    auto restarting = codex.restart_codex_runtime();
    auto restarted = co_await std::move(restarting);
    clear_saved_key_after_restart(key, published);
    if (!restarted)
        co_return std::optional<std::string>(std::move(restarted).error());
    co_return std::optional<std::string>();
}

}
