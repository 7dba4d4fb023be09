// Local state store benchmark: generates a store and prints p50/p99 of its operations,
// each beside the same work done with bare SQLite statements (the floor).
// Usage: store_bench [FOLDER] [SCALE]   (SCALE 1.0 = the full-size store)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "persistence/app_state.hpp"
#include "persistence/audit.hpp"
#include "persistence/state_db.hpp"
#include "persistence/transcript_model.hpp"
#include "persistence/transcript_read.hpp"
#include "persistence/transcript_search.hpp"
#include "persistence/transcript_write.hpp"

using namespace tavrin_vazi_lib::persistence;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

struct Figures {
    double p50_ms = 0;
    double p99_ms = 0;
};

// Runs the work warm_up + iterations times, so a caller that prepares one input per call needs
// that many. Only the later runs are timed. There must be at least one iteration, as the figures
// are picked out of the sorted times.
Figures measure(int iterations, const std::function<void()>& work, int warm_up = 0)
{
    for (int i = 0; i < warm_up; ++i)
        work();
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(iterations));
    for (int i = 0; i < iterations; ++i) {
        auto start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    // The index is q times the count, cut down and held to the last element. 1,000 runs give index
    // 990 for p99, the tenth slowest; 5 runs give index 2 for p50 and 4 for p99, so with few runs
    // p99 is simply the slowest.
    auto at = [&](double q) { return times[std::min(times.size() - 1, static_cast<std::size_t>(q * static_cast<double>(times.size())))]; };
    return { at(0.50), at(0.99) };
}

// One line per comparison: the store's figures, the floor's name and figures, the ratio of
// the medians and the goal it is held to.
void report(const char* name, Figures store, const char* floor_name, Figures floor, double goal)
{
    // A floor too short to measure would divide by zero; the ratio is then set to 0.
    double ratio = floor.p50_ms > 0 ? store.p50_ms / floor.p50_ms : 0.0;
    fmt::print("{:<44} store p50 {:9.3f} ms p99 {:9.3f} ms | floor ({}) p50 {:9.3f} ms p99 {:9.3f} ms | ratio p50 {:5.2f} (goal <= {:.1f}) {}\n",
        name, store.p50_ms, store.p99_ms, floor_name, floor.p50_ms, floor.p99_ms, ratio, goal, ratio <= goal ? "met" : "MISSED");
    // Flushed so that each line shows up as soon as it is measured, even when the output goes to a
    // pipe or a file.
    std::fflush(stdout);
}

// Ends the whole program on the first failed step, so no figure is printed for work that did not
// succeed. It is called inside timed work too, where on success it costs one branch.
void check(bool ok, const char* what)
{
    if (!ok) {
        fmt::print(stderr, "benchmark step failed: {}\n", what);
        std::exit(1);
    }
}

// Bare SQLite on its own connection.
struct Bare {
    sqlite3* db = nullptr;
    explicit Bare(const fs::path& path, bool read_only)
    {
        sqlite3_open_v2(path.c_str(), &db, read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE, nullptr);
        // Both settings belong to a connection, so this one must set its own. The timeout makes it
        // wait up to 5 seconds for a lock held by one of the store's connections instead of
        // failing at once.
        sqlite3_exec(db, "PRAGMA busy_timeout=5000; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    }
    // The v2 form accepts statements that are not yet finalized and puts off the real close until
    // they are.
    ~Bare() { sqlite3_close_v2(db); }
    // The caller owns the statement and must finalize it. The SQL text doubles as the failure
    // message.
    sqlite3_stmt* prepare(const char* sql)
    {
        sqlite3_stmt* statement = nullptr;
        check(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK, sql);
        return statement;
    }
    void exec(const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); }
};

// Adds whole words until the size is reached, so the text can run over by up to 8 bytes. The
// vocabulary decides what the searches below can find: "parser" is in it, while "zebra" is not and
// must stay out.
std::string words(std::mt19937_64& random, std::size_t bytes)
{
    static const char* vocabulary[] = { "build", "test", "fix", "the", "parser", "error", "commit", "branch", "file", "function", "value", "result",
        "agent", "thread", "query", "index", "cache", "module", "review", "change" };
    std::string text;
    while (text.size() < bytes) {
        // The 20 is the length of the vocabulary and must follow it when words are added or
        // removed.
        text += vocabulary[random() % 20];
        text += ' ';
    }
    return text;
}

// Builds a thread in which about one entry in twenty is a tool activity with some 4 KB of output
// and the rest are messages of text_bytes each. The two kinds go into separate arrays, and
// timelineOrder, the running index over both, keeps their common order.
json make_transcript(const std::string& id, std::size_t entries, std::size_t text_bytes, std::mt19937_64& random)
{
    json messages = json::array();
    json activities = json::array();
    for (std::size_t i = 0; i < entries; ++i) {
        // Four entries share a turn: entries 0 to 3 are turn0, entries 4 to 7 are turn1.
        std::string turn = fmt::format("turn{}", i / 4);
        if (random() % 100 < 5) {
            activities.push_back({ { "kind", "tool" }, { "output", words(random, 4'096) }, { "turnId", turn }, { "timelineOrder", i } });
        } else {
            messages.push_back({ { "role", i % 2 ? "assistant" : "user" }, { "text", words(random, text_bytes) }, { "turnId", turn }, { "timelineOrder", i } });
        }
    }
    return { { "thread", { { "id", id }, { "name", id }, { "cwd", "/work" }, { "updatedAt", 1 } } }, { "messages", messages }, { "activities", activities } };
}

// A short transcript holding a single turn, as the input of a tail write. Its turn id, "live",
// differs from the turnN ids that make_transcript gives.
json one_turn(const std::string& id, std::mt19937_64& random, int entries)
{
    json messages = json::array();
    for (int i = 0; i < entries; ++i)
        messages.push_back({ { "role", "assistant" }, { "text", words(random, 300) }, { "turnId", "live" } });
    return { { "thread", { { "id", id } } }, { "messages", messages }, { "activities", json::array() } };
}

}

int main(int argc, char** argv)
{
    fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "tavrin-store-bench";
    double scale = argc > 2 ? std::atof(argv[2]) : 1.0;
    // Deletes the given folder with all it holds, so that the run starts from an empty store. The
    // argument must name a folder kept for this benchmark.
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::path path = folder / "brenvolt.sqlite3";
    auto handle = open_state_db_handle(path);
    check(handle.has_value(), "open");
    auto& db = **handle;
    // The fixed seed makes runs comparable. All the generated text draws from this one generator,
    // so an added or moved draw changes the data made after it.
    std::mt19937_64 random(42);

    // Generation.
    auto generation_start = Clock::now();
    // The scale must leave at least one thread, because the small thread measured below is picked
    // from this list.
    std::size_t threads = static_cast<std::size_t>(1'000 * scale);
    // Thread lengths have a median of 200 entries and a long upper tail: about two thirds fall
    // between 90 and 445. The clamp below keeps each between 1 and 5,000.
    std::lognormal_distribution<double> sizes(std::log(200.0), 0.8);
    std::vector<std::string> small_threads;
    // A made-up clock in place of the real time. It is raised before each use, so the writes of
    // the store and of the floors are stamped in strictly rising order.
    std::int64_t now = 1'700'000'000'000;
    {
        // The lock is held for the whole generation and given back at the end of the block, before
        // the code below asks for it again.
        auto writer = db.lock_writer();
        for (std::size_t i = 0; i < threads; ++i) {
            auto id = fmt::format("thread-{}", i);
            auto entries = static_cast<std::size_t>(std::clamp(sizes(random), 1.0, 5'000.0));
            check(write_local_transcript_snapshot(*writer, "claude", make_transcript(id, entries, 250, random), ++now).has_value(), "snapshot");
            small_threads.push_back(id);
        }
        // A few very long threads; the first is about 50 MB.
        const std::pair<const char*, std::size_t> big[] = { { "big-50mb", 50'000 }, { "big-20k", 20'000 }, { "big-30k", 30'000 } };
        for (auto [id, entries] : big) {
            // The scale shrinks the long threads but does not stretch them: 0.1 makes 5,000
            // entries of the 50,000, while 2 still makes 50,000. At least one entry is kept.
            auto count = std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(entries) * std::min(1.0, scale)));
            // The first thread's size comes from about 47,500 messages of 820 bytes, 39 MB, and
            // 2,500 activities of 4 KB, 10 MB. The id is compared as a string, since comparing the
            // two pointers would not compare the text.
            check(write_local_transcript_snapshot(*writer, "claude", make_transcript(id, count, id == std::string("big-50mb") ? 820 : 300, random), ++now)
                      .has_value(),
                "big snapshot");
        }
        // Legacy-only threads, as an older build left them.
        for (std::size_t i = 0; i < threads; ++i) {
            auto id = fmt::format("legacy-{}", i);
            // Each transcript is stored whole, as one value under its key, and gets no chunks. The
            // keys and the count are what the search list below relies on to name these threads.
            check(write_state_value(*writer, "zelk.cursorThread." + id, make_transcript(id, 20 + random() % 60, 200, random), ++now).has_value(), "legacy");
        }
        // One recursive statement makes all 20,000 audit rows. No measurement below reads them;
        // they only add bulk to the same database.
        check(writer->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                              "INSERT INTO audit_events(created_at, kind, thread_id, payload) SELECT i, 'ui.error', NULL, '{\"message\":\"x\"}' FROM n")
                  .has_value(),
            "audit");
    }
    // Recent commits may still be in the write-ahead log and not yet in the main file, so both are
    // added up.
    auto database_bytes = fs::file_size(path) + (fs::exists(path.string() + "-wal") ? fs::file_size(path.string() + "-wal") : 0);
    fmt::print("generated {} + 3 long + {} legacy threads, {:.0f} MB on disk, in {:.1f} s\n", threads, threads,
        static_cast<double>(database_bytes) / 1e6, std::chrono::duration<double>(Clock::now() - generation_start).count());
    {
        auto writer = db.lock_writer();
        auto statement = writer->prepare("SELECT SUM(byte_len) FROM local_transcript_chunks WHERE thread_id = 'big-50mb'");
        check(statement && *statement->step(), "size");
        fmt::print("long thread: {:.1f} MB of chunks\n", static_cast<double>(statement->column_int64(0)) / 1e6);
        auto total = writer->prepare("SELECT SUM(byte_len) FROM local_transcript_chunks");
        check(total && *total->step(), "total");
        fmt::print("all chunks: {:.1f} MB\n", static_cast<double>(total->column_int64(0)) / 1e6);
    }

    // Opened once the store is filled, and for writing, because the floors change the same threads
    // as the store does. The two are measured in turn, not at the same time.
    Bare bare(path, false);
    // Takes the writer lock only for the lookup and gives it back on return, so the caller can
    // lock again. A failed lookup or an unknown thread throws.
    auto generation_of = [&](const std::string& id) {
        auto writer = db.lock_writer();
        return lookup_generation(*writer, "claude", id).value().value();
    };

    // Tail writes: 1,000 after 20 that warm the caches, so that p99 is the tenth slowest
    // write of a steady run rather than the third slowest of 200 that start cold. The turns
    // are made before the clock starts: building the interface's value is not the store's
    // work.
    constexpr int tail_writes = 1'000;
    constexpr int tail_warm_up = 20;
    auto tail_store = [&](const std::string& id) {
        // Looked up anew on each call: tail_floor raises the stored generation of the same thread
        // behind the store's back, so a number kept from an earlier series would be out of date.
        std::int64_t generation = generation_of(id);
        std::vector<json> turns;
        // One turn for each call that measure makes, the warm-up included: 1,020 in all, taken in
        // order through next.
        for (int i = 0; i < tail_writes + tail_warm_up; ++i)
            turns.push_back(one_turn(id, random, 3));
        std::size_t next = 0;
        return measure(tail_writes, [&] {
            // Taking the lock is part of the timed write, so waiting for other users of the store
            // shows up in the figures.
            auto writer = db.lock_writer();
            auto written = write_local_transcript_tail(*writer, "claude", turns[next++], generation, false, ++now);
            check(written.has_value(), "tail");
            // Each write hands back the generation that the next one has to pass in, which chains
            // the whole series together.
            generation = written->generation;
        }, tail_warm_up);
    };
    // The floor reads what a tail write must check before it writes (the legacy row's time
    // against the stored one, generation, head and tail, and the newest chunk and metadata
    // that the write's page read decodes) and writes the metadata it must write.
    auto tail_floor = [&](const std::string& id) {
        // Packed once and outside the clock, so the floor holds only the database work, and each
        // of its writes stores the same chunks.
        auto chunks = pack_local_transcript_chunks(one_turn(id, random, 3)).value();
        std::string key = "zelk.claudeThread." + id;
        // Together with the insert this replaces the end of the thread: the rows from the tail
        // number on are dropped and the new chunks take their numbers.
        auto* remove = bare.prepare("DELETE FROM local_transcript_chunks WHERE provider = 'claude' AND thread_id = ?1 AND seq >= ?2");
        auto* insert = bare.prepare("INSERT INTO local_transcript_chunks VALUES ('claude', ?1, ?2, ?3, ?4)");
        // MAX keeps updated_at rising even when the given time is not later than the stored one:
        // stored 100 and given 90 become 101.
        auto* meta = bare.prepare("UPDATE local_transcript_meta SET thread_json = ?3, cursor_session_id = NULL, head_seq = ?2, generation = generation + 1, "
                                  "updated_at = MAX(?4, updated_at + 1) WHERE provider = 'claude' AND thread_id = ?1");
        // All the checks are read in one step. INDEXED BY makes the prepare fail if that index is
        // gone, instead of quietly falling back to a slower plan.
        auto* state = bare.prepare("SELECT (SELECT updated_at FROM app_state INDEXED BY app_state_key_updated_at WHERE key = ?2), "
                                   "meta.legacy_updated_at, meta.generation, meta.head_seq, tail.tail_seq, meta.thread_json, "
                                   "(SELECT chunk.entries_json FROM local_transcript_chunks chunk WHERE chunk.provider = 'claude' AND chunk.thread_id = ?1 "
                                   "AND chunk.seq <= meta.head_seq ORDER BY chunk.seq DESC LIMIT 1) "
                                   "FROM local_transcript_meta meta JOIN local_transcript_tail_state tail USING (provider, thread_id) "
                                   "WHERE provider = 'claude' AND thread_id = ?1");
        std::string thread_json = json { { "id", id } }.dump();
        auto figures = measure(tail_writes, [&] {
            // IMMEDIATE takes the write lock before the first read, so the tail number read next
            // still holds when the rows are deleted and inserted.
            bare.exec("BEGIN IMMEDIATE");
            // SQLITE_STATIC means that SQLite keeps the pointer and does not copy the text. The
            // id, the key and the chunks must therefore stay alive and unchanged while the
            // statements run.
            sqlite3_bind_text(state, 1, id.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(state, 2, key.c_str(), -1, SQLITE_STATIC);
            sqlite3_step(state);
            // Must be read before the reset below, which ends the row. The two text columns after
            // it are fetched only for the cost of reading them.
            auto tail = sqlite3_column_int64(state, 4);
            (void)sqlite3_column_text(state, 5);
            (void)sqlite3_column_text(state, 6);
            sqlite3_reset(state);
            sqlite3_bind_text(remove, 1, id.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int64(remove, 2, tail);
            sqlite3_step(remove);
            sqlite3_reset(remove);
            for (std::size_t i = 0; i < chunks.size(); ++i) {
                sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_STATIC);
                // Numbering goes on from the tail: with a tail of 10 and two chunks, rows 10 and
                // 11 are written and the head becomes 11.
                sqlite3_bind_int64(insert, 2, tail + static_cast<std::int64_t>(i));
                sqlite3_bind_text(insert, 3, chunks[i].c_str(), static_cast<int>(chunks[i].size()), SQLITE_STATIC);
                sqlite3_bind_int64(insert, 4, static_cast<std::int64_t>(chunks[i].size()));
                sqlite3_step(insert);
                sqlite3_reset(insert);
            }
            sqlite3_bind_text(meta, 1, id.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int64(meta, 2, tail + static_cast<std::int64_t>(chunks.size()) - 1);
            sqlite3_bind_text(meta, 3, thread_json.c_str(), static_cast<int>(thread_json.size()), SQLITE_STATIC);
            sqlite3_bind_int64(meta, 4, ++now);
            sqlite3_step(meta);
            sqlite3_reset(meta);
            bare.exec("COMMIT");
        }, tail_warm_up);
        for (auto* statement : { remove, insert, meta, state })
            sqlite3_finalize(statement);
        return figures;
    };
    // Chosen by its place in the list, not by its size: with 1,000 threads it is thread-500. The
    // full read further down uses the same thread.
    auto small_id = small_threads[small_threads.size() / 2];
    // Kept in a variable because the last measurement compares the writes under load with these
    // idle ones.
    auto idle_tail = tail_store(small_id);
    report("tail write, small thread", idle_tail, "bare statements of the same write", tail_floor(small_id), 1.1);
    report("tail write, 50 MB thread", tail_store("big-50mb"), "bare statements of the same write", tail_floor("big-50mb"), 1.1);

    // Snapshots of the long thread.
    {
        json whole;
        {
            // Locked in a block of its own, so that the lock is free again when the measured
            // snapshots ask for it.
            auto writer = db.lock_writer();
            whole = read_local_transcript_full(*writer, "claude", "big-50mb").value().value();
        }
        // The content stays the same and only the time moves on, so what is measured is the cost
        // of finding out that nothing changed. With 5 runs, p50 is the third fastest and p99 the
        // slowest.
        auto unchanged = measure(5, [&] {
            auto writer = db.lock_writer();
            check(write_local_transcript_snapshot(*writer, "claude", whole, ++now).has_value(), "unchanged snapshot");
        });
        // A snapshot is given a value: whatever stores it must encode every entry to have
        // bytes to compare. The floor encodes them with the plain encoder, then reads every
        // stored chunk.
        std::size_t encoded_bytes = 0;
        // Adding up the sizes gives the encoded text a use, so the work cannot be dropped; the
        // check at the end of the block reads the sum.
        auto encode_entries = [&] {
            for (const char* list : { "messages", "activities" })
                for (const auto& entry : whole[list])
                    encoded_bytes += entry.dump().size();
        };
        // Shared by the floors of both snapshot measurements and reset after each pass, so it is
        // finalized only after the second one.
        auto* compare = bare.prepare("SELECT entries_json FROM local_transcript_chunks WHERE provider = 'claude' AND thread_id = 'big-50mb' ORDER BY seq");
        auto compare_floor = measure(5, [&] {
            encode_entries();
            bare.exec("BEGIN IMMEDIATE");
            while (sqlite3_step(compare) == SQLITE_ROW)
                (void)sqlite3_column_text(compare, 0);
            sqlite3_reset(compare);
            bare.exec("COMMIT");
        });
        report("snapshot, unchanged 50 MB thread", unchanged, "encode entries, read every chunk", compare_floor, 1.5);
        auto changed = measure(5, [&] {
            // New random words on each run, so the last message differs from the stored one every
            // time. The check that at least one chunk was rewritten shows that the change was
            // seen.
            whole["messages"].back()["text"] = words(random, 300);
            auto writer = db.lock_writer();
            auto written = write_local_transcript_snapshot(*writer, "claude", whole, ++now);
            check(written.has_value() && written->rewritten_chunks >= 1, "changed snapshot");
        });
        auto last_chunk = bare.prepare("SELECT MAX(seq) FROM local_transcript_chunks WHERE provider = 'claude' AND thread_id = 'big-50mb'");
        sqlite3_step(last_chunk);
        // Read before the finalize, after which the row is gone. The number of the last chunk
        // tells the floor which row to rewrite.
        auto head = sqlite3_column_int64(last_chunk, 0);
        sqlite3_finalize(last_chunk);
        // Setting the column to itself leaves the transcript as it was, so the floor does not
        // disturb the measurements that follow.
        auto* replace = bare.prepare("UPDATE local_transcript_chunks SET entries_json = entries_json WHERE provider = 'claude' AND thread_id = 'big-50mb' AND seq = ?1");
        auto changed_floor = measure(5, [&] {
            encode_entries();
            bare.exec("BEGIN IMMEDIATE");
            while (sqlite3_step(compare) == SQLITE_ROW)
                (void)sqlite3_column_text(compare, 0);
            sqlite3_reset(compare);
            sqlite3_bind_int64(replace, 1, head);
            sqlite3_step(replace);
            sqlite3_reset(replace);
            bare.exec("COMMIT");
        });
        report("snapshot, one chunk changed, 50 MB thread", changed, "encode entries, read chunks, rewrite one", changed_floor, 1.5);
        sqlite3_finalize(compare);
        sqlite3_finalize(replace);
        check(encoded_bytes > 0, "encoded entries");
    }

    // Reads.
    // The store's figure includes writing the command's answer text.
    auto page_store = measure(300, [&] {
        auto writer = db.lock_writer();
        auto page = read_local_transcript_page(*writer, "claude", "big-50mb", std::nullopt, std::nullopt);
        // Two levels to check: the read can fail, or it can succeed and find no such transcript.
        check(page.has_value() && page->has_value(), "page");
        check(!encode_local_transcript_page(**page).empty(), "page text");
    });
    // The floor reads the legacy row's time too: the page read must compare it with the
    // stored one before it reads.
    auto* page_meta = bare.prepare("SELECT (SELECT updated_at FROM app_state INDEXED BY app_state_key_updated_at WHERE key = 'zelk.claudeThread.big-50mb'), "
                                   "meta.legacy_updated_at, meta.thread_json, meta.head_seq, meta.generation, tail.tail_seq FROM local_transcript_meta meta "
                                   "JOIN local_transcript_tail_state tail USING (provider, thread_id) WHERE provider = 'claude' AND thread_id = 'big-50mb'");
    // Newest chunk first and without a LIMIT, since the number of rows depends on their sizes; the
    // loop below decides when to stop.
    auto* page_chunks = bare.prepare("SELECT seq, entries_json, byte_len FROM local_transcript_chunks WHERE provider = 'claude' AND thread_id = 'big-50mb' "
                                     "AND seq <= ?1 ORDER BY seq DESC");
    auto page_floor = measure(300, [&] {
        sqlite3_step(page_meta);
        (void)sqlite3_column_text(page_meta, 2);
        // The head is copied out before the reset ends the row. It then bounds the chunk query.
        auto head = sqlite3_column_int64(page_meta, 3);
        sqlite3_reset(page_meta);
        sqlite3_bind_int64(page_chunks, 1, head);
        std::int64_t total = 0;
        bool first = true;
        while (sqlite3_step(page_chunks) == SQLITE_ROW) {
            auto size = sqlite3_column_int64(page_chunks, 2);
            // The first chunk is taken whatever its size, so a page is not empty. After that the
            // loop stops before the sum would pass 40,960: chunks of 30,000, 8,000 and 5,000 bytes
            // give a page of two, 38,000 bytes, as the third would make 43,000.
            if (!first && total + size > 40'960)
                break;
            (void)sqlite3_column_text(page_chunks, 1);
            total += size;
            first = false;
        }
        // Needed because the loop can break off with rows left; an open statement would keep its
        // read transaction alive and be in the way of the next binding.
        sqlite3_reset(page_chunks);
    });
    report("page read, default budget", page_store, "bare page statements", page_floor, 1.1);
    // Full reads as the command answers them: the whole transcript's text.
    auto full_store = measure(100, [&] {
        auto writer = db.lock_writer();
        check(read_local_transcript_full_text(*writer, "claude", small_id).has_value(), "full");
    });
    // One statement serves the floors of both full reads, with the thread bound anew in each run.
    auto* all_chunks = bare.prepare("SELECT entries_json FROM local_transcript_chunks WHERE provider = 'claude' AND thread_id = ?1 ORDER BY seq");
    auto full_floor = measure(100, [&] {
        sqlite3_bind_text(all_chunks, 1, small_id.c_str(), -1, SQLITE_STATIC);
        while (sqlite3_step(all_chunks) == SQLITE_ROW)
            (void)sqlite3_column_text(all_chunks, 0);
        sqlite3_reset(all_chunks);
    });
    report("full read, median thread", full_store, "bare read of the chunks", full_floor, 1.5);
    // Only three runs, as each reads the whole long thread: p50 is the middle one and p99 the
    // slowest.
    auto full_big = measure(3, [&] {
        auto writer = db.lock_writer();
        check(read_local_transcript_full_text(*writer, "claude", "big-50mb").has_value(), "full big");
    });
    auto full_big_floor = measure(3, [&] {
        sqlite3_bind_text(all_chunks, 1, "big-50mb", -1, SQLITE_STATIC);
        while (sqlite3_step(all_chunks) == SQLITE_ROW)
            (void)sqlite3_column_text(all_chunks, 0);
        sqlite3_reset(all_chunks);
    });
    report("full read, 50 MB thread", full_big, "bare read of the chunks", full_big_floor, 2.0);
    for (auto* statement : { page_meta, page_chunks, all_chunks })
        sqlite3_finalize(statement);

    auto list_store = measure(10, [&] {
        auto reader = db.lock_reader();
        check(read_local_transcript_threads(*reader, {}).has_value(), "list");
    });
    // The floor reads the two sources one after the other, each sorted by itself, and does not
    // merge them. From the legacy records it extracts only the thread object.
    auto* list_meta = bare.prepare("SELECT updated_at, provider, thread_id, thread_json FROM local_transcript_meta ORDER BY updated_at DESC");
    auto* list_legacy = bare.prepare("SELECT updated_at, key, json_extract(value, '$.thread') FROM app_state WHERE key LIKE 'zelk.cursorThread.%' "
                                     "OR key LIKE 'zelk.claudeThread.%' ORDER BY updated_at DESC");
    auto list_floor = measure(10, [&] {
        for (auto* statement : { list_meta, list_legacy }) {
            // The thread's JSON is column 3 in the first statement and column 2 in the second,
            // which has one column fewer.
            while (sqlite3_step(statement) == SQLITE_ROW)
                (void)sqlite3_column_text(statement, 3 - (statement == list_legacy ? 1 : 0));
            sqlite3_reset(statement);
        }
    });
    report("thread list", list_store, "bare list statements", list_floor, 1.5);
    sqlite3_finalize(list_meta);
    sqlite3_finalize(list_legacy);

    // Searches over every thread: for a word that is nowhere, and for a word that occurs in
    // almost every message, where the search ends at its limit of 50 threads.
    std::vector<LocalTranscriptSearchThread> everything;
    // The order counts, as a scan that stops at its limit sees only the front of the list. If each
    // thread matches, 50 hits are the three long threads and the first 47 small ones.
    everything.push_back({ "claude", "big-50mb" });
    everything.push_back({ "claude", "big-30k" });
    everything.push_back({ "claude", "big-20k" });
    for (const auto& id : small_threads)
        everything.push_back({ "claude", id });
    for (std::size_t i = 0; i < threads; ++i)
        everything.push_back({ "cursor", fmt::format("legacy-{}", i) });
    constexpr std::size_t hit_limit = 50;
    // Two floors, each run in this process beside the search, so that their ratios can be
    // read off one run. The first: SQLite alone reads every stored chunk's message texts
    // with its JSON functions, lower-cases them and looks for the word, with no deadline.
    Bare scan(path, true);
    auto* bare_scan = scan.prepare("SELECT COUNT(*) FROM local_transcript_chunks chunk, json_each(chunk.entries_json) element "
                                   "WHERE json_extract(element.value, '$.kind') = 'message' AND instr(lower(json_extract(element.value, '$.entry.text')), 'zebra') > 0");
    // The query counts, so it has a single result row and one step does all of its work. It covers
    // the stored chunks, not the legacy records.
    auto json_floor = measure(3, [&] {
        sqlite3_step(bare_scan);
        sqlite3_reset(bare_scan);
    });
    sqlite3_finalize(bare_scan);
    // The second: a plain scan of the stored texts. Bare statements read the same threads in
    // the same order (a thread's chunks, or its legacy record) in one read transaction, and
    // each text is lower-cased and searched as bytes, with no JSON read and no deadline; a
    // thread ends at its first match and the scan at the search's limit of threads.
    auto* plain_chunks = scan.prepare("SELECT entries_json FROM local_transcript_chunks WHERE provider = ?1 AND thread_id = ?2 ORDER BY seq");
    auto* plain_legacy = scan.prepare("SELECT value FROM app_state WHERE key = ?1");
    // Kept outside the lambda so that its memory is reused from one text to the next and
    // allocation does not weigh on the floor.
    std::string lowered;
    auto plain_scan = [&](std::string_view word) {
        std::size_t hits = 0;
        // One transaction around the whole loop gives every thread the same view of the database
        // and saves starting a new one for each statement.
        scan.exec("BEGIN");
        for (const auto& thread : everything) {
            if (hits >= hit_limit)
                break;
            // In this list the provider "cursor" marks exactly the legacy threads, which are one
            // record in app_state and have no chunks.
            bool legacy = thread.provider == "cursor";
            auto* statement = legacy ? plain_legacy : plain_chunks;
            // Bound without a copy, so it must live until the statement is reset at the end of
            // this round of the loop.
            std::string key = "zelk.cursorThread." + thread.thread_id;
            if (legacy) {
                sqlite3_bind_text(statement, 1, key.c_str(), -1, SQLITE_STATIC);
            } else {
                sqlite3_bind_text(statement, 1, thread.provider.c_str(), -1, SQLITE_STATIC);
                sqlite3_bind_text(statement, 2, thread.thread_id.c_str(), -1, SQLITE_STATIC);
            }
            while (sqlite3_step(statement) == SQLITE_ROW) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
                // Asked for after the text, so that the count is that of the UTF-8 bytes just
                // returned.
                auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, 0));
                lowered.resize(size);
                // Changes only the letters A to Z. Other bytes, including those of multi-byte
                // characters, pass through as they are, so the length stays the same.
                std::transform(text, text + size, lowered.begin(),
                    [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
                if (memmem(lowered.data(), lowered.size(), word.data(), word.size()) != nullptr) {
                    ++hits;
                    // A thread counts once, however often the word occurs, and its remaining
                    // chunks are not read.
                    break;
                }
            }
            // Also ends a statement that was left early by the break, so it can be bound for the
            // next thread.
            sqlite3_reset(statement);
        }
        scan.exec("COMMIT");
        return hits;
    };
    std::size_t plain_hits = 0;
    auto plain_floor = measure(3, [&] { plain_hits = plain_scan("zebra-not-there"); });
    check(plain_hits == 0, "plain scan finds nothing");
    bool incomplete = false;
    auto search_store = measure(3, [&] {
        auto result = run_local_transcript_search(path, "zebra-not-there", everything, hit_limit);
        check(result.has_value(), "search");
        // A search that stopped before the end would look fast, so the flag of the last run is
        // printed under the figures.
        incomplete = result->incomplete;
    });
    report("search, whole store, no match", search_store, "SQLite JSON functions", json_floor, 1.5);
    report("search, whole store, no match", search_store, "plain scan of the stored texts", plain_floor, 1.5);
    fmt::print("{:<44} incomplete = {}\n", "", incomplete);
    auto often_floor = measure(20, [&] { plain_hits = plain_scan("parser"); }, 2);
    // Both the floor and the search must reach exactly the limit, or their times would stand for
    // different amounts of work. A store too small to hold 50 matching threads ends the run here.
    check(plain_hits == hit_limit, "plain scan finds the frequent word");
    std::size_t often_hits = 0;
    auto often_store = measure(20, [&] {
        auto result = run_local_transcript_search(path, "parser", everything, hit_limit);
        check(result.has_value(), "frequent search");
        often_hits = result->hits.size();
    }, 2);
    check(often_hits == hit_limit, "search finds the frequent word");
    report("search, frequent word, first 50 threads", often_store, "plain scan of the stored texts", often_floor, 1.5);
    sqlite3_finalize(plain_chunks);
    sqlite3_finalize(plain_legacy);

    // Tail writes while searches and page reads run beside them.
    std::atomic<bool> stop { false };
    std::vector<std::thread> load;
    for (int i = 0; i < 2; ++i) {
        // Two threads search without pause for the absent word, so that no match lets them end
        // early. They share path and everything by reference and only read them; their results are
        // thrown away, as they serve only as load.
        load.emplace_back([&] {
            while (!stop)
                (void)run_local_transcript_search(path, "zebra-not-there", everything, 50);
        });
    }
    load.emplace_back([&] {
        while (!stop) {
            // The reader is taken and given back in each round, so the load comes as many short
            // reads and not as one long hold.
            auto reader = db.lock_reader();
            (void)read_local_transcript_threads(*reader, {});
        }
    });
    // The same series as the idle one, with its own warm-up, on the same thread, so that only the
    // load differs.
    auto busy_tail = tail_store(small_id);
    // Set before the joins, or the loops would not end. A search already under way is finished
    // first.
    stop = true;
    for (auto& thread : load)
        thread.join();
    // Compares p99 and not the medians, because waiting for others shows in the slowest writes.
    // 0.4 ms idle and 0.7 ms under load give 1.75, which meets the goal.
    double busy_ratio = busy_tail.p99_ms / idle_tail.p99_ms;
    fmt::print("{:<44} store p99 {:9.3f} ms | floor (the same writes idle) p99 {:9.3f} ms | ratio p99 {:5.2f} (goal <= 2.0) {}\n",
        "tail write, small thread, under searches", busy_tail.p99_ms, idle_tail.p99_ms, busy_ratio, busy_ratio <= 2.0 ? "met" : "MISSED");
    return 0;
}
