// Runs random store writes against a state database until killed, printing one line on
// standard output after each write has committed:
//   kv KEY N | snap THREAD COUNT | intent THREAD | del THREAD | audit KIND | tail GENERATION
// Usage: store_crash_child DATABASE PREFIX SEED
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "persistence/app_state.hpp"
#include "persistence/audit.hpp"
#include "persistence/state_db.hpp"
#include "persistence/transcript_read.hpp"
#include "persistence/transcript_write.hpp"

using namespace tavrin_vazi_lib::persistence;
using nlohmann::json;

namespace {

// Sends the line and its newline in a single write call. A short or failed write ends the process
// at once with status 3 through _Exit, which runs no destructors and flushes no stdio buffers.
void acknowledge(const std::string& line)
{
    std::string out = line + "\n";
    // One write per line, unbuffered: a line in the pipe means the write had committed.
    if (::write(1, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
        std::_Exit(3);
}

// Builds a thread document whose roles alternate from "user" and whose texts repeat one letter for
// 0 to 2999 characters. Without a turn, three messages in a row share an id: entries 0 to 2 get
// turn0, entry 3 starts turn1. A count of 0 gives an empty message array. Each message uses one
// random draw, so the count also shifts every later choice of the run.
json transcript(const std::string& id, std::size_t count, std::mt19937_64& random, const std::string& turn = "")
{
    json messages = json::array();
    for (std::size_t i = 0; i < count; ++i) {
        json entry = { { "role", i % 2 ? "assistant" : "user" }, { "text", std::string(random() % 3000, static_cast<char>('a' + i % 26)) } };
        if (!turn.empty())
            entry["turnId"] = turn;
        else
            entry["turnId"] = fmt::format("turn{}", i / 3);
        messages.push_back(std::move(entry));
    }
    return { { "thread", { { "id", id } } }, { "messages", std::move(messages) }, { "activities", json::array() } };
}

}

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    std::string prefix = argv[2];
    // The same seed replays the same sequence of operations, so a failing run can be repeated up
    // to the moment of the kill.
    std::mt19937_64 random(std::stoull(argv[3]));
    auto handle = open_state_db_handle(argv[1]);
    if (!handle) {
        fmt::print(stderr, "{}\n", handle.error().message);
        return 1;
    }
    auto& db = **handle;
    std::vector<std::string> snapshots;
    std::string live = prefix + "live";
    // Generation reported by the last write of the live thread; each tail write has to pass it on.
    std::int64_t generation = 0;
    {
        // The inner block destroys this writer before the loop asks for its own.
        auto writer = db.lock_writer();
        auto stored = write_local_transcript_snapshot(*writer, "claude", transcript(live, 4, random), 1);
        if (!stored)
            return 1;
        generation = stored->generation;
        acknowledge(fmt::format("snap {} 4", live));
    }
    // The counter also advances on rounds that write nothing, so keys, ids and kinds built from it
    // never repeat within a run.
    for (std::uint64_t n = 0;; ++n) {
        auto writer = db.lock_writer();
        switch (random() % 5) {
        case 0: {
            auto key = fmt::format("zelk.{}k{}", prefix, n);
            if (!write_state_value(*writer, key, json(n), static_cast<std::int64_t>(n)))
                return 1;
            acknowledge(fmt::format("kv {} {}", key, n));
            break;
        }
        case 1: {
            auto id = fmt::format("{}s{}", prefix, n);
            std::size_t count = random() % 40;
            if (!write_local_transcript_snapshot(*writer, "claude", transcript(id, count, random), static_cast<std::int64_t>(n)))
                return 1;
            snapshots.push_back(id);
            acknowledge(fmt::format("snap {} {}", id, count));
            break;
        }
        case 2: {
            // With nothing left to delete, the round prints no line.
            if (snapshots.empty())
                break;
            auto id = snapshots[random() % snapshots.size()];
            // Printed before the delete, unlike the other lines. After a kill between the delete
            // and its "del" line, the last word on this thread is "intent", which tells the reader
            // that it may be present or gone.
            acknowledge(fmt::format("intent {}", id));
            if (!delete_state_value(*writer, "zelk.claudeThread." + id))
                return 1;
            // Forgotten here so that a later round can't pick a thread that is already deleted.
            std::erase(snapshots, id);
            acknowledge(fmt::format("del {}", id));
            break;
        }
        case 3: {
            auto kind = fmt::format("crash.{}.{}", prefix, n);
            if (!append_audit_event_locked(*writer, kind, std::nullopt, json { { "n", n } }, 1))
                return 1;
            acknowledge(fmt::format("audit {}", kind));
            break;
        }
        default: {
            // Tails go only to the live thread, whose id is never put in snapshots, so the delete
            // case can't remove it. About one tail in three is sealed, and a tail holds 0 to 19
            // messages that share the turn id "t" plus n.
            bool seal = random() % 3 == 0;
            auto written = write_local_transcript_tail(*writer, "claude", transcript(live, random() % 20, random, fmt::format("t{}", n)), generation, seal, 1);
            if (!written) {
                fmt::print(stderr, "{}\n", written.error());
                return 1;
            }
            generation = written->generation;
            acknowledge(fmt::format("tail {}", generation));
            break;
        }
        }
    }
}
