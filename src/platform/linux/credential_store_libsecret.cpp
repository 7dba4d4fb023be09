#include "platform/credential_store.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <libsecret/secret.h>

namespace tavrin_vazi_lib::platform {

namespace {

// Entries are matched by "service" and "account" alone. libsecret also records the schema's
// name on every item it stores and by default searches for it too; items stored by other
// programs (`secret-tool store` writes "org.freedesktop.Secret.Generic") would then not be
// found.
SecretSchema entry_schema(const CredentialEntry& entry)
{
    SecretSchema schema {};
    schema.name = entry.service.c_str();
    schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    schema.attributes[0] = { "service", SECRET_SCHEMA_ATTRIBUTE_STRING };
    schema.attributes[1] = { "account", SECRET_SCHEMA_ATTRIBUTE_STRING };
    schema.attributes[2] = { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING };
    return schema;
}

CredentialError take_error(GError*& error, const char* fallback)
{
    CredentialError failure;
    if (error == nullptr) {
        failure.text = fallback;
        return failure;
    }
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT)
        failure.kind = CredentialError::Kind::NoEntry;
    failure.text = error->message != nullptr ? error->message : fallback;
    g_clear_error(&error);
    return failure;
}

CredentialError no_entry()
{
    return { CredentialError::Kind::NoEntry, "No matching entry found in the secret service" };
}

// Lookups and deletions pass over items in a locked keyring whose unlock was refused or
// could not be asked for: they then find nothing, as if nothing were stored. Such an item
// is still there, so its entry is not missing; only a search that leaves no item out
// (and asks for no unlock) tells the two apart.
std::expected<void, CredentialError> nothing_left(const CredentialEntry& entry, const char* when_unlocked)
{
    auto schema = entry_schema(entry);
    GError* error = nullptr;
    GList* found = secret_password_search_sync(&schema, SECRET_SEARCH_ALL, nullptr, &error, "service",
        entry.service.c_str(), "account", entry.account.c_str(), nullptr);
    if (error != nullptr)
        return std::unexpected(take_error(error, "Could not look for the secret"));
    bool locked = false;
    for (GList* link = found; link != nullptr; link = link->next)
        locked = locked || (SECRET_IS_ITEM(link->data) && secret_item_get_locked(SECRET_ITEM(link->data)));
    bool left = found != nullptr;
    g_list_free_full(found, g_object_unref);
    if (locked)
        return std::unexpected(
            CredentialError { CredentialError::Kind::Other, "The keyring that holds the secret is locked" });
    if (left)
        return std::unexpected(CredentialError { CredentialError::Kind::Other, when_unlocked });
    return {};
}

// Storing replaces only an item recorded under this schema's name; an item another program
// stored for the same service and account stays beside it, and a later lookup may answer
// either. So after a store the other ones are deleted.
std::expected<void, CredentialError> remove_foreign_items(const CredentialEntry& entry)
{
    auto schema = entry_schema(entry);
    GError* error = nullptr;
    GList* found = secret_password_search_sync(&schema, SECRET_SEARCH_ALL, nullptr, &error, "service",
        entry.service.c_str(), "account", entry.account.c_str(), nullptr);
    if (error != nullptr)
        return std::unexpected(take_error(error, "Could not look for older items"));
    std::expected<void, CredentialError> result;
    for (GList* link = found; link != nullptr; link = link->next) {
        if (!SECRET_IS_ITEM(link->data))
            continue;
        auto* item = SECRET_ITEM(link->data);
        GHashTable* attributes = secret_item_get_attributes(item);
        auto* schema_name = attributes ? static_cast<const char*>(g_hash_table_lookup(attributes, "xdg:schema")) : nullptr;
        bool ours = schema_name != nullptr && entry.service == schema_name;
        if (attributes)
            g_hash_table_unref(attributes);
        if (ours || !result)
            continue;
        if (!secret_item_delete_sync(item, nullptr, &error))
            result = std::unexpected(take_error(error, "Could not delete an older item"));
    }
    g_list_free_full(found, g_object_unref);
    return result;
}

constexpr const char* secret_service_name = "org.freedesktop.secrets";

// Whether a bus name answers a call of the bus itself ("NameHasOwner", say) with true, or
// lists it ("ListActivatableNames").
bool bus_says(GDBusConnection* bus, const char* method, GVariant* arguments, bool listed)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", method, arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
        g_clear_error(&error);
        // Unknown: taken as there, so only a clear answer says that no store runs.
        return true;
    }
    bool found = false;
    if (!listed) {
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        found = owned != FALSE;
    } else {
        GVariantIter* names = nullptr;
        g_variant_get(reply, "(as)", &names);
        const gchar* name = nullptr;
        while (!found && g_variant_iter_next(names, "&s", &name))
            found = g_strcmp0(name, secret_service_name) == 0;
        g_variant_iter_free(names);
    }
    g_variant_unref(reply);
    return found;
}

// Without a session bus, or with one on which no program owns the Secret Service's name and
// none would be started for it, every call fails or finds nothing: no unlock or retry helps.
std::optional<CredentialError> missing_store()
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        CredentialError failure { CredentialError::Kind::NoStore,
            std::string("There is no session bus to reach a credential store on")
                + (error != nullptr && error->message != nullptr ? std::string(": ") + error->message : std::string()) };
        g_clear_error(&error);
        return failure;
    }
    bool present = bus_says(bus, "NameHasOwner", g_variant_new("(s)", secret_service_name), false)
        || bus_says(bus, "ListActivatableNames", nullptr, true);
    g_object_unref(bus);
    if (present)
        return std::nullopt;
    return CredentialError { CredentialError::Kind::NoStore,
        "No program provides the Secret Service (org.freedesktop.secrets) on the session bus" };
}

class SecretServiceStore final : public CredentialStore {
public:
    std::expected<void, CredentialError> open(const CredentialEntry&) override
    {
        if (auto missing = missing_store())
            return std::unexpected(std::move(*missing));
        GError* error = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
        if (service == nullptr)
            return std::unexpected(take_error(error, "The Secret Service is not available"));
        g_object_unref(service);
        return {};
    }

    std::expected<std::string, CredentialError> get(const CredentialEntry& entry) override
    {
        auto schema = entry_schema(entry);
        GError* error = nullptr;
        // Kept in non-pageable memory and wiped when freed.
        gchar* secret = secret_password_lookup_nonpageable_sync(&schema, nullptr, &error, "service",
            entry.service.c_str(), "account", entry.account.c_str(), nullptr);
        if (error != nullptr)
            return std::unexpected(take_error(error, "Could not read the secret"));
        if (secret == nullptr) {
            if (auto none = nothing_left(entry, "The stored secret could not be read as text"); !none)
                return std::unexpected(std::move(none).error());
            return std::unexpected(no_entry());
        }
        std::string text(secret);
        secret_password_free(secret);
        return text;
    }

    std::expected<void, CredentialError> set(const CredentialEntry& entry, std::string_view secret) override
    {
        auto schema = entry_schema(entry);
        std::string label = entry.service + " " + entry.account;
        std::string text(secret);
        GError* error = nullptr;
        gboolean stored = secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(),
            nullptr, &error, "service", entry.service.c_str(), "account", entry.account.c_str(), nullptr);
        std::fill(text.begin(), text.end(), '\0');
        if (!stored)
            return std::unexpected(take_error(error, "Could not store the secret"));
        return remove_foreign_items(entry);
    }

    std::expected<void, CredentialError> remove(const CredentialEntry& entry) override
    {
        auto schema = entry_schema(entry);
        GError* error = nullptr;
        gboolean removed = secret_password_clear_sync(
            &schema, nullptr, &error, "service", entry.service.c_str(), "account", entry.account.c_str(), nullptr);
        if (error != nullptr)
            return std::unexpected(take_error(error, "Could not delete the secret"));
        // Only unlocked items were deleted: one in a locked keyring keeps the secret.
        if (auto none = nothing_left(entry, "The secret is still stored"); !none)
            return std::unexpected(std::move(none).error());
        if (!removed)
            return std::unexpected(no_entry());
        return {};
    }
};

}

std::shared_ptr<CredentialStore> system_credential_store()
{
    return std::make_shared<SecretServiceStore>();
}

}
