#include "base/process/process_sweep.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <sys/syscall.h>
#include <unistd.h>

namespace tavrin_vazi_lib::process {

namespace {

/// One process as the table shows it.
struct TableEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
};

/// Room for the processes a sweep stops; beyond it the rest is left to the group kill.
/// Static: the sweep may not allocate.
constexpr std::size_t swept_capacity = 8192;
pid_t g_swept[swept_capacity];
std::size_t g_swept_count = 0;

/// The rounds over the table before the sweep kills what it has; every process found in a
/// round is stopped, so a tree is complete after as many rounds as it is deep.
constexpr int sweep_rounds = 64;

alignas(8) char g_directory_buffer[32768];

bool swept(pid_t pid)
{
    for (std::size_t at = 0; at < g_swept_count; ++at) {
        if (g_swept[at] == pid)
            return true;
    }
    return false;
}

bool listed(const pid_t* groups, std::size_t count, pid_t pid)
{
    for (std::size_t at = 0; at < count; ++at) {
        if (groups[at] == pid)
            return true;
    }
    return false;
}

/// The decimal number at `text`, moving past it and one following space; -1 when none.
long long read_number(const char*& text, const char* end)
{
    if (text < end && *text == ' ')
        ++text;
    bool negative = text < end && *text == '-';
    if (negative)
        ++text;
    if (text >= end || *text < '0' || *text > '9')
        return -1;
    long long value = 0;
    while (text < end && *text >= '0' && *text <= '9')
        value = value * 10 + (*text++ - '0');
    return negative ? -value : value;
}

/// Reads the parent, group and session of `pid` from /proc/<pid>/stat. A zombie counts as
/// gone: it starts nothing and its children have moved on already.
bool read_entry(pid_t pid, TableEntry& entry)
{
    char path[32] = "/proc/";
    std::size_t length = 6;
    char digits[16];
    std::size_t count = 0;
    for (auto rest = static_cast<unsigned>(pid); rest > 0 && count < sizeof digits; rest /= 10)
        digits[count++] = static_cast<char>('0' + rest % 10);
    while (count > 0)
        path[length++] = digits[--count];
    for (const char* tail = "/stat"; *tail != '\0'; ++tail)
        path[length++] = *tail;
    path[length] = '\0';

    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char line[512];
    ssize_t got = -1;
    while ((got = ::read(fd, line, sizeof line)) < 0 && errno == EINTR) { }
    ::close(fd);
    if (got <= 0)
        return false;
    // "pid (name) state parent group session ...": the name may hold anything, so the
    // fields are read after its last parenthesis.
    const char* end = line + got;
    const char* text = end;
    while (text > line && text[-1] != ')')
        --text;
    if (text == line || end - text < 4)
        return false;
    ++text;
    char state = *text++;
    if (state == 'Z' || state == 'X' || state == 'x')
        return false;
    long long parent = read_number(text, end);
    long long group = read_number(text, end);
    long long session = read_number(text, end);
    if (parent < 0 || group < 0 || session < 0)
        return false;
    entry = TableEntry { pid, static_cast<pid_t>(parent), static_cast<pid_t>(group), static_cast<pid_t>(session) };
    return true;
}

/// Calls `visit` with every process of the table; false when /proc cannot be read.
template<typename Visit>
bool for_each_process(Visit&& visit)
{
    int directory = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0)
        return false;
    for (;;) {
        long got = ::syscall(SYS_getdents64, directory, g_directory_buffer, sizeof g_directory_buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        for (long at = 0; at < got;) {
            // struct linux_dirent64: inode (8 bytes), offset (8), record length (2), type (1), name.
            const char* record = g_directory_buffer + at;
            std::uint16_t record_length = 0;
            std::memcpy(&record_length, record + 16, sizeof record_length);
            if (record_length == 0)
                break;
            at += record_length;
            const char* name = record + 19;
            long long pid = 0;
            bool numeric = *name != '\0';
            for (const char* digit = name; *digit != '\0'; ++digit) {
                if (*digit < '0' || *digit > '9') {
                    numeric = false;
                    break;
                }
                pid = pid * 10 + (*digit - '0');
            }
            TableEntry entry;
            if (numeric && pid > 1 && read_entry(static_cast<pid_t>(pid), entry))
                visit(entry);
        }
    }
    ::close(directory);
    return true;
}

/// Whoever sweeps within the application holds this: the sweep's room above is shared.
std::mutex g_sweep_mutex;

/// Appends the children of every thread of `pid` (a thread's list holds the children it
/// started); false when no list can be read.
bool read_children(pid_t pid, std::vector<pid_t>& children)
{
    std::string tasks_path = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = ::opendir(tasks_path.c_str());
    if (tasks == nullptr)
        return false;
    bool read_any = false;
    bool failed = false;
    while (const dirent* task = ::readdir(tasks)) {
        if (task->d_name[0] < '0' || task->d_name[0] > '9')
            continue;
        std::string path = tasks_path + "/" + task->d_name + "/children";
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            // A thread that ended meanwhile; a kernel without these lists has none at all.
            if (errno == ENOENT)
                continue;
            failed = true;
            break;
        }
        std::string text;
        char buffer[4096];
        for (;;) {
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                failed = true;
            if (got <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fd);
        if (failed)
            break;
        read_any = true;
        long long value = -1;
        for (char c : text + " ") {
            if (c >= '0' && c <= '9') {
                value = (value < 0 ? 0 : value * 10) + (c - '0');
                continue;
            }
            if (value > 0)
                children.push_back(static_cast<pid_t>(value));
            value = -1;
        }
    }
    ::closedir(tasks);
    return read_any && !failed;
}

/// The leader and its descendants, while each of them is in the leader's group; none when
/// one has left it or a child list cannot be read.
std::optional<std::vector<pid_t>> group_descendants(pid_t group)
{
    TableEntry leader;
    if (!read_entry(group, leader) || leader.group != group || leader.session == group)
        return std::nullopt;
    std::vector<pid_t> found { group };
    for (std::size_t at = 0; at < found.size(); ++at) {
        std::vector<pid_t> children;
        if (!read_children(found[at], children))
            return std::nullopt;
        for (pid_t child : children) {
            TableEntry entry;
            // Gone already, or a zombie: it starts nothing more.
            if (!read_entry(child, entry))
                continue;
            if (entry.group != group || found.size() == swept_capacity)
                return std::nullopt;
            found.push_back(child);
        }
    }
    return found;
}

}

void kill_groups_and_descendants(const pid_t* groups, std::size_t count) noexcept
{
    if (count == 0)
        return;
    // The groups stop at once; their leaders may already be stopped (their death signal).
    for (std::size_t at = 0; at < count; ++at)
        ::kill(-groups[at], SIGSTOP);

    const pid_t self = ::getpid();
    g_swept_count = 0;
    for (int round = 0; round < sweep_rounds; ++round) {
        bool grew = false;
        bool readable = for_each_process([&](const TableEntry& entry) {
            if (entry.pid == self || g_swept_count == swept_capacity || swept(entry.pid))
                return;
            // A leader of a kept group or a member of one; a child of a process already
            // found; or a member of a group or session that such a process leads (a
            // descendant whose parent ended before the sweep).
            bool below = listed(groups, count, entry.pid) || listed(groups, count, entry.group)
                || swept(entry.parent) || swept(entry.group) || swept(entry.session);
            if (!below)
                return;
            // Stopped before anything else is read: a stopped process starts nothing new,
            // and what it started before is in the table for the next round.
            ::kill(entry.pid, SIGSTOP);
            g_swept[g_swept_count++] = entry.pid;
            grew = true;
        });
        if (!readable || !grew)
            break;
    }

    for (std::size_t at = 0; at < g_swept_count; ++at)
        ::kill(g_swept[at], SIGKILL);
    for (std::size_t at = 0; at < count; ++at)
        ::kill(-groups[at], SIGKILL);
}

void sweep_group(pid_t group)
{
    std::lock_guard lock(g_sweep_mutex);
    kill_groups_and_descendants(&group, 1);
}

void kill_group_tree(pid_t group)
{
    if (group <= 1)
        return;
    // Stopped first: a stopped process starts nothing, so the child lists read below stay whole.
    ::kill(-group, SIGSTOP);
    auto below = group_descendants(group);
    if (!below) {
        sweep_group(group);
        return;
    }
    // Each is also killed by its id, in case it left the group after it was read. None of
    // them can have been reaped meanwhile: each one's parent is stopped too (the leader's
    // is the caller, who has not reaped it).
    for (pid_t pid : *below)
        ::kill(pid, SIGKILL);
    ::kill(-group, SIGKILL);
}

}
