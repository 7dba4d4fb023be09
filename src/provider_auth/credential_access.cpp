/*
 * Reduces the credential store's open and get results to one of three outcomes, and holds the two
 * wait limits for the code that waits. The read itself applies no limit: it takes as long as the
 * store does.
 */
#include "provider_auth/credential_access.hpp"

#include <atomic>

#include "base/utf8.hpp"
#include "release_qa/release_qa.hpp"

namespace tavrin_vazi_lib::provider_auth {

namespace {

using Duration = std::chrono::steady_clock::duration;

// Kept as plain tick counts so that each limit can be loaded and stored atomically.
std::atomic<Duration::rep> read_limit_ticks { std::chrono::duration_cast<Duration>(std::chrono::seconds(4)).count() };
std::atomic<Duration::rep> write_limit_ticks { std::chrono::duration_cast<Duration>(std::chrono::seconds(10)).count() };

}

platform::CredentialEntry credential_entry(std::string_view account)
{
    return { release_qa::application_identifier, std::string(account) };
}

StoredSecret read_stored_secret(std::string_view account)
{
    auto store = platform::credential_store();
    auto entry = credential_entry(account);
    if (auto opened = store->open(entry); !opened) {
        if (opened.error().no_entry())
            return { StoredSecret::Kind::Missing, {} };
        bool no_store = opened.error().no_store();
        return { StoredSecret::Kind::Failed, std::move(opened.error().text), no_store };
    }
    auto secret = store->get(entry);
    if (!secret) {
        if (secret.error().no_entry())
            return { StoredSecret::Kind::Missing, {} };
        // Only a failed open sets no_store; a failure here leaves it false.
        return { StoredSecret::Kind::Failed, std::move(secret.error().text) };
    }
    // A secret of nothing but white space counts as no key, while blanks around a real secret are
    // kept.
    if (utf8::is_blank(*secret))
        return { StoredSecret::Kind::Missing, {} };
    return { StoredSecret::Kind::Saved, std::move(*secret) };
}

std::chrono::steady_clock::duration credential_read_limit()
{
    return Duration(read_limit_ticks.load());
}

std::chrono::steady_clock::duration credential_write_limit()
{
    return Duration(write_limit_ticks.load());
}

void set_credential_limits(std::chrono::steady_clock::duration read, std::chrono::steady_clock::duration write)
{
    // Two separate stores: a reader in between can see the new read limit beside the old write
    // limit.
    read_limit_ticks.store(read.count());
    write_limit_ticks.store(write.count());
}

}
