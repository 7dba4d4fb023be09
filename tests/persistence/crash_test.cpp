/*
 * Kills a process that is writing to the store and checks that what it had acknowledged is still
 * there. Each round starts the writer on the same database, reads its acknowledgements through a
 * pipe, kills it at a random moment, reopens the database and compares it with all that was
 * acknowledged so far. The expectations are kept across rounds, so a later crash must not damage
 * earlier data either.
 */
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "persistence/app_state.hpp"
#include "persistence/state_db.hpp"
#include "persistence/transcript_read.hpp"
#include "support/test_support.hpp"

namespace tavrin_vazi_lib::persistence {
namespace {

using Clock = std::chrono::steady_clock;

// Starts the writer child, lets it run for `run_for`, kills it with SIGKILL and answers
// every line it acknowledged before it died.
std::vector<std::string> run_and_kill(const std::string& database, const std::string& prefix, std::uint64_t seed, std::chrono::milliseconds run_for)
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return {};
    const char* program = TAVRIN_FAKES_DIR "/store_crash_child";
    // Built before the fork, so the child has little left to do but redirect its output and exec.
    std::string seed_text = std::to_string(seed);
    pid_t pid = ::fork();
    // The child's standard output becomes the pipe. If exec fails, _exit() ends the child without
    // running the exit handlers it inherited from the test process, and the status 127 shows up in
    // the check below.
    if (pid == 0) {
        ::dup2(pipe_fds[1], 1);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        ::execl(program, program, database.c_str(), prefix.c_str(), seed_text.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // The parent's copy of the write end is closed by now; while it was open, the pipe could not
    // report its end after the writer's death.
    std::string received;
    // Answers false alike for a timeout, an error and the end of the pipe, so the callers use it
    // just to collect what is there.
    auto read_available = [&](int timeout_ms) {
        pollfd poll_fd { pipe_fds[0], POLLIN, 0 };
        if (::poll(&poll_fd, 1, timeout_ms) <= 0)
            return false;
        char buffer[65536];
        ssize_t count = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (count <= 0)
            return false;
        received.append(buffer, static_cast<std::size_t>(count));
        return true;
    };
    // The random moment is counted from the first acknowledgement, so a slow start (a
    // sanitizer build on a busy machine) still leaves the writer time to work.
    auto start_limit = Clock::now() + std::chrono::seconds(30);
    while (received.find('\n') == std::string::npos && Clock::now() < start_limit)
        read_available(20);
    auto deadline = Clock::now() + run_for;
    while (Clock::now() < deadline)
        read_available(5);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // What the writer sent before it died is still in the pipe and counts as acknowledged, so it
    // is drained after the process is gone.
    while (read_available(0)) { }
    ::close(pipe_fds[0]);
    // A writer that ended on its own, for instance because it could not be started, would make the
    // round meaningless.
    EXPECT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself with status " << WEXITSTATUS(status);

    std::vector<std::string> lines;
    std::istringstream stream(received);
    // getline() reaches the end of the stream on a last line without a newline. Such a line was
    // cut off by the kill and is dropped: "kv a 1\nkv b" yields just "kv a 1".
    for (std::string line; std::getline(stream, line);) {
        if (!stream.eof() || received.ends_with('\n'))
            lines.push_back(line);
    }
    return lines;
}

std::int64_t integer(Connection& connection, const std::string& sql)
{
    auto statement = connection.prepare(sql);
    EXPECT_TRUE(statement) << sql;
    auto row = statement->step();
    EXPECT_TRUE(row && *row) << sql;
    return statement->column_int64(0);
}

TEST(StoreCrash, acknowledged_writes_survive_a_kill_at_any_moment)
{
    tavrin_test::TempDir temp;
    std::string database = (temp.path() / "brenvolt.sqlite3").string();
    // The environment can ask for a longer run; without it there are six rounds.
    const char* rounds_text = std::getenv("TAVRIN_CRASH_ROUNDS");
    int rounds = rounds_text ? std::atoi(rounds_text) : 6;
    std::mt19937_64 random(std::random_device {}());
    // The generator is seeded again with a value that appears in the failure trace, so the seeds
    // and run times can be drawn again. The exact moment of the kill still depends on the machine.
    std::uint64_t seed = random();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    random.seed(seed);

    // Expected state, gathered from the acknowledgements of all rounds.
    std::map<std::string, std::int64_t> values;
    std::map<std::string, std::size_t> snapshots;
    std::set<std::string> deleted;
    // Threads whose deletion was announced. If the kill falls between the deletion and its
    // acknowledgement, the thread may be there or not, and both are accepted.
    std::set<std::string> maybe_deleted;
    std::set<std::string> audit_kinds;
    std::map<std::string, std::int64_t> live_generation;
    std::size_t acknowledged = 0;

    for (int round = 0; round < rounds; ++round) {
        std::string prefix = "r" + std::to_string(round);
        // Runs for 20 to 269 ms after the first acknowledgement.
        auto lines = run_and_kill(database, prefix, random(), std::chrono::milliseconds(20 + random() % 250));
        acknowledged += lines.size();
        for (const auto& line : lines) {
            std::istringstream fields(line);
            std::string kind, name;
            fields >> kind >> name;
            if (kind == "kv") {
                // A later acknowledgement for the same key replaces the earlier one, so the last
                // value is what the store must hold.
                fields >> values[name];
            } else if (kind == "snap") {
                fields >> snapshots[name];
            } else if (kind == "intent") {
                maybe_deleted.insert(name);
            } else if (kind == "del") {
                deleted.insert(name);
            } else if (kind == "audit") {
                audit_kinds.insert(name);
            } else if (kind == "tail") {
                // Here the second field is a number and not a name: "tail 12" in round 0 sets the
                // entry "r0live" to 12.
                live_generation[prefix + "live"] = std::stoll(name);
            }
        }

        // Reopen as the application would after the crash.
        auto handle = open_state_db_handle(database);
        ASSERT_TRUE(handle) << handle.error().message;
        // Handle and lock belong to this round and are released at its end, before the next writer
        // starts.
        auto writer = (*handle)->lock_writer();
        {
            auto check = writer->prepare("PRAGMA integrity_check");
            ASSERT_TRUE(check && *check->step());
            EXPECT_EQ(check->column_text(0), "ok");
        }
        // Counts the transcripts that do not have exactly one tail row; like the next three
        // queries, it looks for rows that break a rule and expects 0.
        EXPECT_EQ(integer(*writer, "SELECT COUNT(*) FROM local_transcript_meta meta WHERE (SELECT COUNT(*) FROM local_transcript_tail_state tail "
                                   "WHERE tail.provider = meta.provider AND tail.thread_id = meta.thread_id) != 1"),
            0);
        // The count and the highest seq must both fit head_seq: a head of 2 needs three chunks,
        // the last with seq 2. With distinct numbers from 0 on, this leaves no gap.
        EXPECT_EQ(integer(*writer, "SELECT COUNT(*) FROM local_transcript_meta meta WHERE head_seq + 1 != (SELECT COUNT(*) FROM local_transcript_chunks c "
                                   "WHERE c.provider = meta.provider AND c.thread_id = meta.thread_id) OR head_seq != (SELECT MAX(seq) FROM "
                                   "local_transcript_chunks c WHERE c.provider = meta.provider AND c.thread_id = meta.thread_id)"),
            0);
        // The left join keeps chunks without a meta row, whose head_seq is then NULL; chunks
        // beyond the head are caught by the second condition.
        EXPECT_EQ(integer(*writer, "SELECT COUNT(*) FROM local_transcript_chunks c LEFT JOIN local_transcript_meta meta USING (provider, thread_id) "
                                   "WHERE meta.head_seq IS NULL OR c.seq > meta.head_seq"),
            0);
        // Without the cast, length() would count characters, and a text with "é" would seem one
        // short.
        EXPECT_EQ(integer(*writer, "SELECT COUNT(*) FROM local_transcript_chunks WHERE byte_len != length(CAST(entries_json AS BLOB))"), 0);

        for (const auto& [key, value] : values) {
            auto stored = read_state_raw(*writer, key);
            ASSERT_TRUE(stored);
            EXPECT_EQ(*stored, std::optional<std::string>(std::to_string(value))) << key;
        }
        for (const auto& [thread, messages] : snapshots) {
            auto whole = read_local_transcript_full(*writer, "claude", thread);
            ASSERT_TRUE(whole) << whole.error();
            // An acknowledged deletion must hold. A deletion that was merely announced leaves the
            // result open, and any other thread must still be readable.
            if (deleted.contains(thread)) {
                EXPECT_FALSE(*whole) << thread;
            } else if (!maybe_deleted.contains(thread)) {
                ASSERT_TRUE(*whole) << thread;
                // For a thread ending in "live" just its presence is checked here; its progress is
                // judged by the generation below.
                if (!thread.ends_with("live")) {
                    EXPECT_EQ((**whole)["messages"].size(), messages) << thread;
                }
            }
        }
        for (const auto& [thread, generation] : live_generation) {
            auto state = read_local_transcript_write_state(*writer, "claude", thread);
            ASSERT_TRUE(state && *state) << thread;
            // At least, not exactly: a write may have been committed and its acknowledgement lost
            // to the kill.
            EXPECT_GE((**state).generation, generation) << thread;
        }
        for (const auto& kind : audit_kinds) {
            auto statement = writer->prepare("SELECT COUNT(*) FROM audit_events WHERE kind = ?1");
            statement->bind_text(1, kind);
            ASSERT_TRUE(*statement->step());
            // Exactly one row: the event was neither lost nor stored twice.
            EXPECT_EQ(statement->column_int64(0), 1) << kind;
        }
    }
    // Without any acknowledgement the checks above would have had nothing to compare and would
    // pass.
    EXPECT_GT(acknowledged, 0u);
    RecordProperty("acknowledged", static_cast<int>(acknowledged));
}

}
}
