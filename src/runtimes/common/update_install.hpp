#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/process/child_process.hpp"
#include "runtimes/common/update_check.hpp"
#include "runtimes/common/update_settings.hpp"

namespace tavrin_vazi_lib {

struct RuntimeState;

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

/// Downloads the installer script over HTTPS and runs it with "/bin/sh" from a private
/// temporary file, in a minimal environment, recording its SHA-256 in the audit log.
boost::asio::awaitable<std::expected<std::string, std::string>> run_runtime_installer(
    const UpdateServiceSettings& settings, std::string url, bool codex, UpdaterTiming timing = {});

/// The `developer_runtime_update` command's body: {status, message, restartRequired}.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> developer_runtime_update(
    RuntimeState& state, std::string target, UpdaterTiming timing = {}, ReleaseFetchTiming check_timing = {});

}
