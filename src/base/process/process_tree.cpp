#include "base/process/process_tree.hpp"

#include <csignal>
#include <fstream>
#include <sstream>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>

namespace tavrin_vazi_lib {

// Read on each call: it is cheap and keeps concurrent callers free of shared state.
std::optional<std::uint64_t> boot_time_seconds()
{
    std::ifstream stat("/proc/stat");
    std::string line;
    while (std::getline(stat, line)) {
        if (line.starts_with("btime ")) {
            try {
                return std::stoull(line.substr(6));
            } catch (...) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

std::expected<void, std::string> kill_process_tree(std::int32_t pid)
{
    // kill() reads 0 as our own group and -1 as every process we may signal; 1 is init,
    // whose "group" would be the same broadcast. None of them is a tree we started.
    if (pid <= 1)
        return std::unexpected("Could not signal the provider process: invalid process id.");
    if (::kill(-static_cast<pid_t>(pid), SIGKILL) == 0)
        return {};
    if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0)
        return {};
    return std::unexpected("Could not confirm the provider process tree was killed.");
}

std::optional<ProcessIdentity> process_identity(std::uint32_t pid)
{
    if (pid == 0)
        return std::nullopt;
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    if (!file)
        return std::nullopt;
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

    // The command name (field 2) may hold spaces and parentheses; the fields after it
    // start behind the last ')'.
    auto close = content.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(content.substr(close + 1));
    std::string field;
    std::uint64_t parent = 0;
    std::uint64_t start_ticks = 0;
    // Field 3 is the state, 4 the parent id, 22 the start time in clock ticks since boot.
    for (int index = 3; index <= 22 && fields >> field; ++index) {
        try {
            if (index == 4)
                parent = std::stoull(field);
            else if (index == 22)
                start_ticks = std::stoull(field);
        } catch (...) {
            return std::nullopt;
        }
    }

    ProcessIdentity identity;
    if (parent != 0)
        identity.parent = static_cast<std::uint32_t>(parent);
    long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    auto boot = boot_time_seconds();
    if (ticks_per_second > 0 && boot)
        identity.start_time = *boot + start_ticks / static_cast<std::uint64_t>(ticks_per_second);
    return identity;
}

bool is_confirmed_child(std::uint32_t pid, std::uint64_t recorded_start_time)
{
    auto identity = process_identity(pid);
    if (!identity || !identity->parent)
        return false;
    if (*identity->parent != static_cast<std::uint32_t>(::getpid()))
        return false;
    return recorded_start_time == 0 || identity->start_time == 0 || recorded_start_time == identity->start_time;
}

}
