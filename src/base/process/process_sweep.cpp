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
#include <string_view>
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
    long long threads = 0;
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

/// Appends the decimal digits of `value` at `out`; answers the end.
char* append_number(char* out, unsigned value)
{
    char digits[16];
    std::size_t count = 0;
    do
        digits[count++] = static_cast<char>('0' + value % 10);
    while ((value /= 10) > 0 && count < sizeof digits);
    while (count > 0)
        *out++ = digits[--count];
    return out;
}

/// Appends the text `tail` at `out`; answers the end.
char* append_text(char* out, const char* tail)
{
    while (*tail != '\0')
        *out++ = *tail++;
    return out;
}

/// Reads the parent, group, session and thread count of `pid` from /proc/<pid>/stat. A
/// zombie counts as gone: it starts nothing and its children have moved on already.
bool read_entry(pid_t pid, TableEntry& entry)
{
    char path[32];
    char* end_of_path = append_text(append_number(append_text(path, "/proc/"), static_cast<unsigned>(pid)), "/stat");
    *end_of_path = '\0';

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
    // The thread count is field 20; the fields between (terminal, faults, times, priority,
    // nice) are numbers, some of them negative.
    long long threads = 0;
    for (int field = 7; field <= 20; ++field) {
        bool negative = text + 1 < end && text[1] == '-';
        long long value = read_number(text, end);
        if (value < 0 && !negative) {
            threads = 0;
            break;
        }
        threads = value;
    }
    entry = TableEntry { pid, static_cast<pid_t>(parent), static_cast<pid_t>(group), static_cast<pid_t>(session), threads };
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

/// Appends the process ids listed in `text`.
void append_ids(std::string_view text, std::vector<pid_t>& children)
{
    long long value = -1;
    for (std::size_t at = 0; at <= text.size(); ++at) {
        char c = at < text.size() ? text[at] : ' ';
        if (c >= '0' && c <= '9') {
            value = (value < 0 ? 0 : value * 10) + (c - '0');
            continue;
        }
        if (value > 0)
            children.push_back(static_cast<pid_t>(value));
        value = -1;
    }
}

/// Reads `fd` to its end into `text`; false on a read error.
bool read_to_end(int fd, std::string& text)
{
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

/// Appends the children of a process with one thread, from that thread's list; false when
/// the list cannot be read.
bool read_single_thread_children(pid_t pid, std::vector<pid_t>& children)
{
    char path[64];
    char* end = append_text(append_number(append_text(path, "/proc/"), static_cast<unsigned>(pid)), "/task/");
    end = append_text(append_number(end, static_cast<unsigned>(pid)), "/children");
    *end = '\0';
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Each id takes at most 11 characters: a larger list is read on.
    std::string text;
    bool read = read_to_end(fd, text);
    ::close(fd);
    if (!read)
        return false;
    append_ids(text, children);
    return true;
}

/// Appends the children of every thread of `pid` (a thread's list holds the children it
/// started); false when no list can be read. A process with one thread has one list.
bool read_children(const TableEntry& process, std::vector<pid_t>& children)
{
    if (process.threads == 1 && read_single_thread_children(process.pid, children))
        return true;
    pid_t pid = process.pid;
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
        failed = !read_to_end(fd, text);
        ::close(fd);
        if (failed)
            break;
        read_any = true;
        append_ids(text, children);
    }
    ::closedir(tasks);
    return read_any && !failed;
}

/// Whether the leader's group holds the leader and all its descendants (none of them leads
/// a session); false when one has left it or a child list cannot be read.
bool group_holds_descendants(pid_t group)
{
    TableEntry leader;
    if (!read_entry(group, leader) || leader.group != group || leader.session == group)
        return false;
    std::vector<TableEntry> found { leader };
    std::vector<pid_t> children;
    for (std::size_t at = 0; at < found.size(); ++at) {
        children.clear();
        if (!read_children(found[at], children))
            return false;
        for (pid_t child : children) {
            TableEntry entry;
            // Gone already, or a zombie: it starts nothing more.
            if (!read_entry(child, entry))
                continue;
            if (entry.group != group || found.size() == swept_capacity)
                return false;
            found.push_back(entry);
        }
    }
    return true;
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

bool kill_group_tree(pid_t group)
{
    if (group <= 1)
        return false;
    // Stopped first: a stopped process starts nothing and leaves no group (only it, or its
    // stopped parent, could move it), so the child lists read below stay whole and true.
    ::kill(-group, SIGSTOP);
    if (!group_holds_descendants(group))
        sweep_group(group);
    // The group's id is still the leader's: the caller has not reaped it.
    return ::kill(-group, SIGKILL) == 0;
}

}
