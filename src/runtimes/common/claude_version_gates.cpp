#include "runtimes/common/claude_version_gates.hpp"

#include "runtimes/common/runtime_discovery.hpp"

namespace tavrin_vazi_lib {

boost::asio::awaitable<bool> claude_version_verified(ClaudeVersionGateCache& cache, std::filesystem::path executable)
{
    auto identity = co_await executable_identity(std::move(executable));
    auto entry = co_await cache.lock();
    if (!*entry || (*entry)->identity != identity)
        co_return false;
    auto age = std::chrono::steady_clock::now() - (*entry)->checked_at;
    bool young = age < std::chrono::seconds(30);
    if ((*entry)->prompt_snapshot == VersionGate::Undecided && !young)
        co_return false;
    co_return (*entry)->haiku55 == VersionGate::Supported;
}

}
