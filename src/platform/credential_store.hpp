#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tavrin_vazi_lib::platform {

/// One secret in the OS credential store, named by a service and an account.
struct CredentialEntry {
    std::string service;
    std::string account;
};

/// How a credential-store step failed: the entry does not exist, no store runs at all, or
/// anything else (with the store's own text).
struct CredentialError {
    enum class Kind {
        NoEntry,
        /// No credential store runs for this session (nothing to unlock or retry).
        NoStore,
        Other,
    };
    Kind kind = Kind::Other;
    std::string text;

    bool no_entry() const { return kind == Kind::NoEntry; }
    bool no_store() const { return kind == Kind::NoStore; }
};

/// The OS credential store (the Secret Service here). Every call blocks, possibly for as
/// long as a system unlock prompt stays open, so callers make them on the blocking pool
/// only. Calls may come from any thread at the same time.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    /// Reaches the store for the entry; the entry itself need not exist.
    virtual std::expected<void, CredentialError> open(const CredentialEntry& entry) = 0;
    /// The entry's secret exactly as stored (it may be blank).
    virtual std::expected<std::string, CredentialError> get(const CredentialEntry& entry) = 0;
    /// Creates the entry or replaces its secret.
    virtual std::expected<void, CredentialError> set(const CredentialEntry& entry, std::string_view secret) = 0;
    /// Deletes the entry; one that does not exist answers `NoEntry`.
    virtual std::expected<void, CredentialError> remove(const CredentialEntry& entry) = 0;
};

/// The process-wide credential store: the platform's own, chosen at the first call unless
/// one was installed before.
std::shared_ptr<CredentialStore> credential_store();

/// Installs the store every later `credential_store` call answers (tests use an in-memory
/// one). Accesses already running keep the store they started with.
void install_credential_store(std::shared_ptr<CredentialStore> store);

/// The platform's own store, a new object each call (`credential_store` keeps one).
std::shared_ptr<CredentialStore> system_credential_store();

}
