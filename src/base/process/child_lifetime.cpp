#include "base/process/child_lifetime.hpp"

#include <cerrno>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/process/process_sweep.hpp"

namespace tavrin_vazi_lib::process {

namespace {

/// The thread that starts the children tied to the application. The kernel reads a child's
/// "parent" for PR_SET_PDEATHSIG as the thread that forked it, and sends the signal when
/// that thread ends even while the process goes on; the runtime's worker and blocking
/// threads, the configuration thread and the threads of tests are not promised to live
/// that long, this one is.
class StartingThread {
public:
    StartingThread()
    {
        // Created with every signal blocked, so no handler of the application ever runs on
        // it (nor in a child between its fork and its exec).
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        try {
            std::thread([this] { serve(); }).detach();
            m_running = true;
        } catch (...) {
            m_running = false;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }

    void run(const std::function<void()>& start)
    {
        if (!m_running || ::getpid() != m_owner) {
            start();
            return;
        }
        Job job { &start, false };
        std::unique_lock lock(m_mutex);
        m_jobs.push_back(&job);
        m_wake.notify_one();
        m_finished.wait(lock, [&] { return job.done; });
    }

private:
    struct Job {
        const std::function<void()>* start;
        bool done;
    };

    [[noreturn]] void serve()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return !m_jobs.empty(); });
            Job* job = m_jobs.front();
            m_jobs.pop_front();
            lock.unlock();
            try {
                (*job->start)();
            } catch (...) {
                // The caller's job reports its own failures; nothing may end this thread.
            }
            lock.lock();
            job->done = true;
            m_finished.notify_all();
        }
    }

    const pid_t m_owner = ::getpid();
    bool m_running = false;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_finished;
    std::deque<Job*> m_jobs;
};

/// Room for the groups the keeper watches; beyond it a group is left to its leader's own
/// end. Filled only in the keeper, which may not allocate (it is a fork of a threaded
/// process).
constexpr std::size_t kept_group_capacity = 4096;
pid_t g_kept_groups[kept_group_capacity];

bool closed_by_range(int kept)
{
#ifdef SYS_close_range
    if (kept > 3 && ::syscall(SYS_close_range, 3u, static_cast<unsigned>(kept - 1), 0u) != 0)
        return false;
    return ::syscall(SYS_close_range, static_cast<unsigned>(kept + 1), UINT_MAX, 0u) == 0;
#else
    (void)kept;
    return false;
#endif
}

void close_all_but(int kept)
{
    if (closed_by_range(kept))
        return;
    rlimit limit {};
    long highest = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
        ? static_cast<long>(limit.rlim_cur)
        : 65536;
    for (long fd = 3; fd < highest; ++fd) {
        if (fd != kept)
            ::close(static_cast<int>(fd));
    }
}

/// The keeper's whole life, in the forked copy: only calls that are safe after a fork of a
/// threaded process. It reads records of 4 bytes (a group id to keep, or its negation to
/// release) until the application's end closes the pipe, then kills what it keeps.
[[noreturn]] void run_keeper(int records)
{
    // Its own group, so that a signal to the application's group (a terminal's Ctrl-C, a
    // supervisor's group kill) leaves it to do its work; every signal stays blocked, as
    // on the starting thread it was forked from.
    ::setpgid(0, 0);
    if (records <= STDERR_FILENO)
        records = ::fcntl(records, F_DUPFD, STDERR_FILENO + 1);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        // Holding the application's standard streams would keep a reader of them waiting.
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
    }
    // Above all the application's ends of its children's pipes: a child must see its input
    // close when the application closes it.
    close_all_but(records);

    std::size_t count = 0;
    std::int32_t buffer[256];
    for (;;) {
        ssize_t got = ::read(records, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        for (std::size_t i = 0; i < static_cast<std::size_t>(got) / sizeof buffer[0]; ++i) {
            std::int32_t record = buffer[i];
            if (record > 0) {
                if (count < kept_group_capacity)
                    g_kept_groups[count++] = record;
            } else if (record < 0) {
                for (std::size_t at = 0; at < count; ++at) {
                    if (g_kept_groups[at] == -record) {
                        g_kept_groups[at] = g_kept_groups[--count];
                        break;
                    }
                }
            }
        }
    }
    kill_groups_and_descendants(g_kept_groups, count);
    ::_exit(0);
}

/// The application's end of the keeper's pipe.
class Keeper {
public:
    void start_kept(const std::function<pid_t(int keeper_records)>& start)
    {
        // Held while the child starts: its copy of the descriptor must be the keeper's.
        std::lock_guard lock(m_mutex);
        refresh();
        pid_t child = start(m_records);
        if (child > 0 && m_records >= 0)
            m_kept.push_back(child);
    }

    void release(pid_t group)
    {
        std::lock_guard lock(m_mutex);
        refresh();
        std::erase(m_kept, group);
        send(-static_cast<std::int32_t>(group));
    }

    void ensure_started()
    {
        std::lock_guard lock(m_mutex);
        refresh();
        if (m_records < 0 && !m_ending)
            start();
    }

    void end(std::chrono::milliseconds limit)
    {
        std::lock_guard lock(m_mutex);
        refresh();
        m_ending = true;
        if (m_records < 0)
            return;
        // The keeper reads the end of its pipe as the application's end.
        ::close(m_records);
        m_records = -1;
        m_kept.clear();
        pid_t process = m_process.exchange(0);
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (::waitpid(process, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    pid_t process() const { return m_process.load(); }

private:
    void send(std::int32_t record)
    {
        if (m_records < 0)
            return;
        // One record per write: the pipe never splits a write this small. A full pipe or a
        // keeper that is gone drops the record rather than holding the caller.
        while (::write(m_records, &record, sizeof record) < 0 && errno == EINTR) { }
    }

    /// Forgets a keeper that is not this process's to use: the original's, in a fork's copy,
    /// or one that has ended (only a SIGKILL ends it). A child the keeper would kill is only
    /// stopped by its death signal, so a keeper must not be gone unnoticed.
    void refresh()
    {
        if (m_owner != ::getpid()) {
            if (m_records >= 0)
                ::close(m_records);
            m_records = -1;
            m_process.store(0);
            m_owner = ::getpid();
            m_kept.clear();
            m_ending = false;
            return;
        }
        pid_t process = m_process.load();
        if (m_records >= 0 && ::waitpid(process, nullptr, WNOHANG) == process) {
            ::close(m_records);
            m_records = -1;
            m_process.store(0);
        }
    }

    void start()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        pid_t keeper = ::fork();
        if (keeper == 0)
            run_keeper(ends[0]);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        ::close(ends[0]);
        if (keeper < 0) {
            ::close(ends[1]);
            return;
        }
        m_records = ends[1];
        m_process.store(keeper);
        // A keeper that follows one that ended takes over what that one kept.
        for (pid_t group : m_kept)
            send(static_cast<std::int32_t>(group));
    }

    std::mutex m_mutex;
    pid_t m_owner = ::getpid();
    int m_records = -1;
    std::atomic<pid_t> m_process { 0 };
    /// The groups handed to the keeper and not released since.
    std::vector<pid_t> m_kept;
    /// The application is exiting: no keeper is started any more.
    bool m_ending = false;
};

// Both live as long as the process: children may be started and reaped while it exits.
StartingThread& starting_thread()
{
    static auto* thread = new StartingThread;
    return *thread;
}

Keeper& keeper()
{
    static auto* keeper = new Keeper;
    return *keeper;
}

}

void on_starting_thread(const std::function<void()>& start)
{
    starting_thread().run(start);
}

void start_kept_child(const std::function<pid_t(int keeper_records)>& start)
{
    starting_thread().run([&] { keeper().start_kept(start); });
}

bool announce_to_keeper(int keeper_records) noexcept
{
    if (keeper_records < 0)
        return false;
    std::int32_t record = static_cast<std::int32_t>(::getpid());
    ssize_t written = -1;
    while ((written = ::write(keeper_records, &record, sizeof record)) < 0 && errno == EINTR) { }
    if (written == static_cast<ssize_t>(sizeof record))
        return true;
    if (errno == EPIPE) {
        // Every signal is blocked in a starting child, so the SIGPIPE of a keeper that is gone
        // waits; ignoring it drops it before the program would get it.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, nullptr);
    }
    return false;
}

void withdraw_from_keeper(int keeper_records) noexcept
{
    if (keeper_records < 0)
        return;
    std::int32_t record = -static_cast<std::int32_t>(::getpid());
    while (::write(keeper_records, &record, sizeof record) < 0 && errno == EINTR) { }
}

void release_group(pid_t group)
{
    if (group > 1)
        keeper().release(group);
}

void start_keeper()
{
    keeper().ensure_started();
}

void end_kept_children(std::chrono::milliseconds limit)
{
    keeper().end(limit);
}

pid_t keeper_process()
{
    return keeper().process();
}

}
