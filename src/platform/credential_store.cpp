/*
 * Guards one shared store pointer with a mutex; callers get a copy and use the store itself
 * unlocked.
 */
#include "platform/credential_store.hpp"

#include <mutex>
#include <utility>

namespace tavrin_vazi_lib::platform {

namespace {

struct StoreChoice {
    std::mutex mutex;
    std::shared_ptr<CredentialStore> store;
};

StoreChoice& store_choice()
{
    static StoreChoice choice;
    return choice;
}

}

std::shared_ptr<CredentialStore> credential_store()
{
    auto& choice = store_choice();
    std::lock_guard lock(choice.mutex);
    // Also true after a null store was installed, which brings the system store back.
    if (!choice.store)
        choice.store = system_credential_store();
    return choice.store;
}

void install_credential_store(std::shared_ptr<CredentialStore> store)
{
    auto& choice = store_choice();
    std::lock_guard lock(choice.mutex);
    // An old store nobody else holds is destroyed here, still under the lock.
    choice.store = std::move(store);
}

}
