#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/process/child_process.hpp"
#include "runtimes/common/update_check.hpp"
#include "runtimes/common/update_settings.hpp"

namespace tavrin_vazi_lib {

class SharedState;
struct RuntimeState;

/// Appends one event (kind, payload) to the audit history. A failed append is the sink's
/// business: the run it records goes on.
using AuditSink = std::function<boost::asio::awaitable<void>(std::string kind, nlohmann::json payload)>;

/// The sink into the state database's audit history. `shared` must outlive every run; an
/// append that fails (no database yet, a full disk) is dropped.
AuditSink state_db_audit(SharedState& shared);

/// The audit kind of an installer run; its payload is {bytes, sha256, target, url}.
inline constexpr const char* runtime_installer_audit_kind = "runtime.installer";

/// Limits of one updater run.
struct UpdaterTiming {
    /// From the spawn to the exit.
    std::chrono::milliseconds deadline { 480'000 };
    /// Granted to each output reader after the exit.
    std::chrono::milliseconds reader_grace { 2'000 };
};

/// A command for the runtime's own updater (the caller adds "update").
process::Command runtime_updater_command(const std::filesystem::path& executable);

/// Runs one updater process to its end within the deadline; answers its message or the
/// failure sentence.
boost::asio::awaitable<std::expected<std::string, std::string>> run_runtime_updater(process::Command command, UpdaterTiming timing = {});

/// Downloads the installer script over HTTPS, records its SHA-256 through `audit` and runs
/// it with "/bin/sh" from a private temporary file, in a private working folder, with a
/// minimal environment whose PATH holds absolute folders only.
boost::asio::awaitable<std::expected<std::string, std::string>> run_runtime_installer(
    const UpdateServiceSettings& settings, const AuditSink& audit, std::string url, bool codex, UpdaterTiming timing = {});

/// The `developer_runtime_update` command's body: {status, message, restartRequired}.
/// Installer runs are recorded through `audit`.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> developer_runtime_update(
    RuntimeState& state, std::string target, AuditSink audit, UpdaterTiming timing = {}, ReleaseFetchTiming check_timing = {});

}
