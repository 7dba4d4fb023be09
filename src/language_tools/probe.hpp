#pragma once

// A tool counts as usable once each of its servers was started and answered "initialize"
// with a capabilities object. Owned processes, the probe itself, and the verification that
// combines identities, remembered health, one check per tool and four probes at a time.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async_mutex.hpp"
#include "base/process/child_process.hpp"
#include "language_tools/health.hpp"
#include "language_tools/launches.hpp"

namespace tavrin_vazi_lib::language_tools {

/// A child the application owns and always kills, with its whole process group.
class OwnedProcess {
public:
    static boost::asio::awaitable<std::expected<OwnedProcess, std::string>> spawn(const process::Command& command);
    OwnedProcess(OwnedProcess&&) noexcept = default;
    OwnedProcess& operator=(OwnedProcess&&) noexcept = default;
    /// Kills the group and the child when it was not terminated.
    ~OwnedProcess();

    /// SIGKILL to the group while the leader is not reaped, then to the child; waits for its
    /// exit at most the grace period, and reaps it.
    boost::asio::awaitable<void> terminate();
    process::Child& child() { return *m_child; }

private:
    explicit OwnedProcess(process::Child child)
        : m_child(std::make_unique<process::Child>(std::move(child)))
    {
    }
    void kill_now() noexcept;
    std::unique_ptr<process::Child> m_child;
};

/// Starts one server, sends "initialize", judges the answer, and kills it.
boost::asio::awaitable<std::expected<void, std::string>> initialize_probe(
    std::chrono::milliseconds limit, const LaunchSpec& launch, const std::filesystem::path& root);

/// The gate that admits one verification of a key at a time.
std::expected<std::shared_ptr<process::AsyncMutex>, std::string> probe_gate(const HealthKey& key);

/// Verifies a tool: its launches when each answered (now or recently), none when the tool is
/// not completely present, or the refusal.
boost::asio::awaitable<std::expected<std::vector<LaunchSpec>, std::string>> verify_tool(const LanguageToolSpec& row,
    std::filesystem::path root, Settings settings, std::optional<std::filesystem::path> project);

}
