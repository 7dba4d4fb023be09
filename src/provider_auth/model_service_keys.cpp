#include "provider_auth/model_service_keys.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "base/async_runtime.hpp"
#include "platform/credential_store.hpp"
#include "provider_auth/credential_access.hpp"
#include "release_qa/release_qa.hpp"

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
    try {
        std::optional<std::string> value;
        auto found = read_stored_secret(account);
        if (found.kind == StoredSecret::Kind::Saved)
            value = std::move(found.text);
        setter.set(std::move(value));
    } catch (...) {
        // The readers find the outcome closed without a value: no key.
    }
    { auto finished = std::move(guard); }
    setter.close();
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
    if (!value || !*value || session->superseded.load())
        co_return std::nullopt;
    co_return std::move(**value);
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

}
