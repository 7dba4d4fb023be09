// Checkpoints on a 20,000-file repository (about 200 MB, warm cache) against plain Git doing
// the same work: the snapshot of a turn with 10 changed and 5 new files and of an unchanged
// project, the restore of the turn's "before" state, and snapshots beside a 200 MB untracked
// file. Also counts the Git processes
// started, the files whose modification time moved and the loose objects written.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "git/project_git/checkpoint.hpp"
#include "git/project_git/checkpoint_commands.hpp"
#include "git/project_git/checkpoint_restore.hpp"

// Each comparison is a pair of clock spans: the same job done with bare Git commands, then through
// the checkpoint calls, summed over the rounds and judged by the ratio of the averages. The
// floor's snapshots work on a private copy of the index and leave their commits under refs/floor,
// so they never touch the user's index. Rounds depend on order: a round starts from the base
// contents, applies the turn, restores it twice (once per side) and so hands the base contents to
// the next round. Process and object counts come later, outside the timings, because counting puts
// a logging Git in the way. The section with the big untracked file runs last and removes that
// file again.
extern char** environ;

namespace {

using namespace tavrin_vazi_lib;
using namespace bench_support;

// 200 folders of 100 files make 20,000 files; at 10,000 bytes each that is 200 MB of working tree.
constexpr int folders = 200;
constexpr int files_per_folder = 100;

/// The floor's Git: spawn, collect standard output, wait; an optional private index.
std::string bare_git(const fs::path& folder, const std::vector<std::string>& arguments, const std::string& index = {})
{
    // The strings own the text and envp only points into them, so the index entry has to be added
    // before the pointers are taken: a later push_back could reallocate the vector and leave them
    // dangling.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
        environment.emplace_back(*entry);
    // An empty index means no override, so Git uses the repository's own index. The variable
    // reaches this one child only; the benchmark's environment stays as it was.
    if (!index.empty())
        environment.push_back("GIT_INDEX_FILE=" + index);
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    // The environment array has no length, so its end is marked by a null pointer.
    envp.push_back(nullptr);
    auto child = spawn_git(folder, arguments, { .environment = envp.data() });
    // The pipe is drained before the wait. The other way round, a child with more output than the
    // pipe holds would block on writing while the parent waited for it to exit.
    auto kept = read_all(child.output);
    int status = wait_child(child.pid);
    // Death by a signal counts as failure just like a non-zero exit, so a broken floor run ends
    // the benchmark and is not timed as a fast one.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("git " + arguments.front());
    // Git ends an id with a newline; without it the answer can be passed straight on as an
    // argument, as floor_snapshot does with the tree and the commit.
    while (!kept.empty() && kept.back() == '\n')
        kept.pop_back();
    return kept;
}

/// The plain snapshot: the user's index copied with its times, "add -A", "write-tree",
/// "commit-tree", "update-ref". Answers the commit.
std::string floor_snapshot(const fs::path& repository, const fs::path& scratch, const std::string& ref)
{
    auto index = (scratch / "floor.index").string();
    // copy_file throws when its target exists, so an index left by an interrupted run has to go
    // first.
    fs::remove(index);
    fs::copy_file(repository / ".git/index", index);
    // Git compares a file's modification time with that of the index to spot files edited in the
    // same instant the index was written, and rereads those. A copy with a fresh time would look
    // newer than such edits and they could be missed, so the copy gets the original's times.
    struct stat status {};
    ::stat((repository / ".git/index").c_str(), &status);
    struct timespec stamps[2] = { status.st_atim, status.st_mtim };
    ::utimensat(AT_FDCWD, index.c_str(), stamps, 0);
    // The blobs go into the repository's real object store; only the index is private. Entries
    // whose stat data still match are not read again, which is what makes copying the user's index
    // cheaper than starting from an empty one.
    bare_git(repository, { "add", "-A", "--", "." }, index);
    auto tree = bare_git(repository, { "write-tree" }, index);
    // The tree is named outright, so no index is needed from here on. No parent is given, which
    // makes each snapshot a root commit.
    auto commit = bare_git(repository, { "commit-tree", tree, "-m", "floor" });
    // The ref keeps the commit reachable and gives the later diff a name for each side.
    bare_git(repository, { "update-ref", ref, commit });
    fs::remove(index);
    return commit;
}

// Paths relative to the repository, kept in two lists because undoing them differs: changed files
// are written back, added ones are deleted.
struct Turn {
    std::vector<std::string> changed;
    std::vector<std::string> added;
};

// The same paths come back on each call. The steps of 17 folders and 7 files spread the edits: i =
// 9 gives folder 153, file 63, still inside the 200 by 100 grid.
Turn make_turn()
{
    Turn turn;
    for (int i = 0; i < 10; ++i)
        turn.changed.push_back(file_name(i * 17, i * 7));
    for (int i = 0; i < 5; ++i)
        turn.added.push_back("new/added-" + std::to_string(i) + ".txt");
    return turn;
}

// Appending changes a file's size as well as its time, so Git notices the edit even where
// timestamps are coarse: 10,000 bytes become 10,007 with "turn 0" and its newline. Added files are
// truncated and rewritten, so calling this again never piles up text in them. The folder is made
// first because ofstream does not create parents.
void apply_turn(const fs::path& repository, const Turn& turn, int round)
{
    for (const auto& path : turn.changed) {
        std::ofstream(repository / path, std::ios::app) << "turn " << round << "\n";
    }
    fs::create_directories(repository / "new");
    for (const auto& path : turn.added)
        std::ofstream(repository / path) << "added in round " << round << "\n";
}

// Loose objects lie in folders named by the first two digits of their id. The length test leaves
// out "pack" and "info", so packed objects are not counted.
std::size_t loose_objects(const fs::path& repository)
{
    std::size_t count = 0;
    for (const auto& folder : fs::directory_iterator(repository / ".git/objects")) {
        auto name = folder.path().filename().string();
        if (name.size() == 2 && folder.is_directory())
            count += static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }
    return count;
}

// Converting to a floating-point duration keeps the fractions that an integer millisecond cast
// would drop.
double milliseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

// Takes averages per round in milliseconds. A floor of 100 and a checkpoint of 140 give a ratio of
// 1.40, which is "ok" against a goal of 1.5; a miss is only printed and does not change the exit
// status.
void report(const char* what, double floor, double ours, double goal)
{
    double ratio = ours / floor;
    std::printf("%-46s floor %8.1f ms  checkpoint %8.1f ms  ratio %.2f (goal <= %.1f) %s\n", what, floor, ours, ratio,
        goal, ratio <= goal ? "ok" : "MISSED");
}

}

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: checkpoint_bench FOLDER [ROUNDS]\n");
        return 2;
    }
    fs::path root = argv[1];
    // atoi answers 0 for text that is no number; the lower bound of 1 keeps the later divisions by
    // rounds from dividing by zero.
    int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    fs::create_directories(root / "scratch");
    // Home and identity go into the process environment, which the children inherit, so both must
    // be set before the first Git run.
    git_home(root / "home");
    git_identity("bench@bench.invalid");
    ::setenv("TMPDIR", (root / "scratch").c_str(), 1);
    fs::path repository = root / "repository";
    fs::path scratch = root / "scratch";
    fs::create_directories(repository);

    std::printf("Checkpoint benchmark: %d files of 10 kB, %d rounds each\n", folders * files_per_folder, rounds);
    // The fixed seed gives the same file contents on each run, so results from two runs compare
    // the same data.
    std::mt19937_64 random(7);
    std::string content(10000, ' ');
    for (int folder = 0; folder < folders; ++folder) {
        for (int file = 0; file < files_per_folder; ++file) {
            auto path = repository / file_name(folder, file);
            fs::create_directories(path.parent_path());
            for (auto& c : content)
                c = "0123456789abcdef"[random() & 15];
            std::ofstream(path) << content;
        }
    }
    // Automatic collection is off because it could start in the middle of a timed command and
    // would pack loose objects while they are being counted. The closing gc packs the base commit,
    // so later loose objects come from the snapshots.
    shell("cd '" + repository.string() + "' && git init -q -b main && git config gc.auto 0 && git add -A && git commit -q -m base && git gc -q");
    // Reads the tree's stat data into the cache and lets Git refresh its index before the first
    // timed snapshot.
    bare_git(repository, { "status", "--porcelain" });
    auto project = repository.string();
    auto turn = make_turn();

    Clock::duration floor_create {}, ours_create {}, floor_complete {}, ours_complete {};
    Clock::duration floor_idle {}, ours_idle {};
    Clock::duration floor_restore {}, ours_restore {};
    std::size_t moved = 0;
    for (int round = 0; round < rounds; ++round) {
        // A new id per round gives each round its own refs on both sides.
        auto id = "turn-" + std::to_string(round);
        // Unchanged project: create and complete.
        auto start = Clock::now();
        floor_snapshot(repository, scratch, "refs/floor/" + id + "/before");
        auto middle = Clock::now();
        must(project_git::create_checkpoint(id, project, "before"), "create");
        auto end = Clock::now();
        floor_idle += middle - start;
        ours_idle += end - middle;

        apply_turn(repository, turn, round);
        start = Clock::now();
        floor_snapshot(repository, scratch, "refs/floor/" + id + "/after");
        // The diff belongs to the floor because completing a checkpoint also answers change
        // statistics.
        bare_git(repository, { "diff", "--numstat", "refs/floor/" + id + "/before", "refs/floor/" + id + "/after", "--" });
        middle = Clock::now();
        auto completion = must(project_git::complete_checkpoint(id, project, "after"), "complete");
        end = Clock::now();
        // 10 changed plus 5 added files. Any other number means the round did not start from the
        // base contents, and its times would compare the wrong work.
        if (completion.stats.changed_files != 15)
            fail("unexpected change count");
        floor_complete += middle - start;
        ours_complete += end - middle;

        // A second turn's start on the changed project.
        start = Clock::now();
        // Nothing changed since the "after" snapshot, but the user's index still describes the
        // base commit, so the turn's files have to be hashed again.
        floor_snapshot(repository, scratch, "refs/floor/next-" + id + "/before");
        middle = Clock::now();
        must(project_git::create_checkpoint("next-" + id, project, "before"), "create");
        end = Clock::now();
        floor_create += middle - start;
        ours_create += end - middle;

        // Restore the turn's "before" behind a safety checkpoint (saved outside the clock).
        must(project_git::create_checkpoint("safety-" + id, project, "safety"), "safety");
        must(project_git::complete_checkpoint("safety-" + id, project, "safety"), "safety");
        // Taken after the safety checkpoint and right before the restore, so only the restore's
        // own writes can show up as moved.
        auto times = modification_times(repository, ".git");
        start = Clock::now();
        must(project_git::restore_checkpoint_snapshot(id, project, "before", "safety-" + id), "restore");
        end = Clock::now();
        ours_restore += end - start;
        // Overwritten each round, so the figure printed at the end is the last round's. Removed
        // files are not counted, which is why 10 is expected and not 15.
        moved = moved_times(times, repository, ".git");

        // The floor: the same snapshot, then the changed paths written and the added removed.
        apply_turn(repository, turn, round);
        // Resolved before the clock starts. Both sides thereby restore the same tree, the one the
        // checkpoint itself saved.
        auto before_tree = bare_git(repository, { "rev-parse", "refs/brenvolt/checkpoints/" + id + "/before^{tree}" });
        start = Clock::now();
        floor_snapshot(repository, scratch, "refs/floor/safety-" + id + "/after");
        auto index = (scratch / "floor-restore.index").string();
        // Fills a private index from the tree without touching the working files; checkout-index
        // then takes the contents from it.
        bare_git(repository, { "read-tree", before_tree }, index);
        // Without "--force", checkout-index leaves existing files alone, and the ten changed files
        // do exist.
        std::vector<std::string> checkout { "checkout-index", "--force", "--" };
        checkout.insert(checkout.end(), turn.changed.begin(), turn.changed.end());
        bare_git(repository, checkout, index);
        for (const auto& path : turn.added)
            fs::remove(repository / path);
        // Removes the folder only once it is empty, which it is after the five added files are
        // gone. The repository is then back at the base contents for the next round.
        fs::remove(repository / "new");
        end = Clock::now();
        fs::remove(index);
        floor_restore += end - start;
    }

    report("checkpoint_create, 10 changed and 5 new files", milliseconds(floor_create) / rounds,
        milliseconds(ours_create) / rounds, 1.5);
    report("checkpoint_complete, 10 changed and 5 new", milliseconds(floor_complete) / rounds,
        milliseconds(ours_complete) / rounds, 1.5);
    report("checkpoint_create, no change", milliseconds(floor_idle) / rounds, milliseconds(ours_idle) / rounds, 1.5);
    report("checkpoint_restore of the turn's before state", milliseconds(floor_restore) / rounds,
        milliseconds(ours_restore) / rounds, 2.0);
    // For comparison: the literal method, HEAD read into an empty index, on the changed project.
    apply_turn(repository, turn, rounds + 1);
    Clock::duration literal {};
    for (int round = 0; round < rounds; ++round) {
        auto index = (scratch / "literal.index").string();
        auto start = Clock::now();
        // An index read from a tree carries no stat data, so the "add" that follows must read and
        // hash the whole working tree.
        bare_git(repository, { "read-tree", "HEAD" }, index);
        bare_git(repository, { "add", "-A", "--", "." }, index);
        bare_git(repository, { "write-tree" }, index);
        literal += Clock::now() - start;
        // Deleted each round; a kept index would hold stat data and make the next round cheaper.
        fs::remove(index);
    }
    // Both totals cover the same number of rounds, so their quotient needs no division by rounds.
    std::printf("literal method (HEAD into an empty index, add -A, write-tree): %.1f ms, %.1fx the floor's snapshot\n",
        milliseconds(literal) / rounds, milliseconds(literal) / milliseconds(floor_create));
    std::printf("files whose modification time moved in a restore: %zu (the 10 changed files; 5 added ones removed)\n", moved);

    // Counts, outside the clock.
    apply_turn(repository, turn, rounds);
    auto objects = loose_objects(repository);
    auto create_runs = git_runs(scratch, [&] { must(project_git::create_checkpoint("count", project, "c"), "create"); });
    // One logged create serves for both the list of runs and their number, so the checkpoint is
    // not made twice.
    auto create_starts = create_runs.size();
    auto create_objects = loose_objects(repository) - objects;
    // A new baseline, so that complete is not charged with the objects create has just written.
    objects = loose_objects(repository);
    auto complete_starts
        = git_starts(scratch, [&] { must(project_git::complete_checkpoint("count", project, "c"), "complete"); });
    auto complete_objects = loose_objects(repository) - objects;
    must(project_git::create_checkpoint("count-safety", project, "s"), "safety");
    must(project_git::complete_checkpoint("count-safety", project, "s"), "safety");
    auto restore_starts = git_starts(scratch, [&] {
        must(project_git::restore_checkpoint_snapshot("turn-0", project, "before", "count-safety"), "restore");
    });
    // The floor's snapshot is add, write-tree, commit-tree and update-ref; its restore adds
    // read-tree and checkout-index, which makes 6.
    std::printf("Git processes started: create %zu, complete %zu, restore %zu (floor: snapshot 4, restore 6)\n",
        create_starts, complete_starts, restore_starts);
    std::printf("Git runs of a create (ms): %s\n", joined_runs(create_runs).c_str());
    std::printf("loose objects written: create %zu, complete %zu (on a changed project)\n", create_objects,
        complete_objects);

    // A 200 MB untracked file: the first checkpoint reads it once; later ones, after 10
    // changed files, against plain "git add -A" and "write-tree" on an index kept between
    // rounds (as Git's own index is).
    {
        auto big = repository / "big" / "untracked.bin";
        fs::create_directories(big.parent_path());
        {
            // The inner scope closes the stream, so the file is complete on disk before anything
            // reads it.
            std::ofstream out(big, std::ios::binary);
            // 131,072 words of 8 bytes are 1 MiB, and 200 such blocks give 209,715,200 bytes.
            // Random words do not compress, so the stored object is about as large as the file.
            std::vector<std::uint64_t> chunk(1 << 17);
            for (int block = 0; block < 200; ++block) {
                for (auto& word : chunk)
                    word = random();
                out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 8));
            }
        }
        // Sums loose objects and packs alike, so growth is seen whichever form the big file is
        // stored in.
        auto objects_size = [&] {
            std::uintmax_t total = 0;
            for (const auto& entry : fs::recursive_directory_iterator(repository / ".git/objects"))
                if (entry.is_regular_file())
                    total += entry.file_size();
            return total;
        };
        // The first add's floor runs in a copy made before anything stored the big file, so
        // it writes the object too; its index is refreshed first, as the copy moved every
        // file's inode.
        auto fresh = scratch / "floor-fresh";
        fs::remove_all(fresh);
        shell("cp -a '" + repository.string() + "' '" + fresh.string() + "'");
        bare_git(fresh, { "update-index", "-q", "--refresh" });
        auto grown_from = objects_size();
        auto start = Clock::now();
        must(project_git::create_checkpoint("big-first", project, "big"), "create");
        auto first = milliseconds(Clock::now() - start);
        auto grown = objects_size() - grown_from;
        start = Clock::now();
        bare_git(fresh, { "add", "-A", "--", "." });
        bare_git(fresh, { "write-tree" });
        auto floor_first = milliseconds(Clock::now() - start);
        fs::remove_all(fresh);
        auto floor_index = (scratch / "floor-kept.index").string();
        fs::remove(floor_index);
        fs::copy_file(repository / ".git/index", floor_index);
        // Untimed: this add stores the big file's stat data in the kept index, so the timed adds
        // below can skip reading it.
        bare_git(repository, { "add", "-A", "--", "." }, floor_index);
        std::printf("first checkpoint with a 200 MB untracked file: %.1f ms (plain add -A + write-tree in a fresh "
                    "copy: %.1f ms, ratio %.2f), %.1f MB added to .git/objects\n",
            first, floor_first, first / floor_first, static_cast<double>(grown) / 1e6);
        Clock::duration floor_big {}, ours_big {};
        for (int round = 0; round < rounds; ++round) {
            // Only the ten tracked files change; the big file keeps its size and time.
            for (const auto& path : turn.changed)
                std::ofstream(repository / path, std::ios::app) << "big round " << round << "\n";
            auto floor = [&] {
                auto begin = Clock::now();
                bare_git(repository, { "add", "-A", "--", "." }, floor_index);
                bare_git(repository, { "write-tree" }, floor_index);
                floor_big += Clock::now() - begin;
            };
            auto ours = [&] {
                auto begin = Clock::now();
                must(project_git::create_checkpoint("big-" + std::to_string(round), project, "big"), "create");
                ours_big += Clock::now() - begin;
            };
            // Each side goes first in turn, so neither always meets a cold cache.
            if (round % 2 == 0) {
                floor();
                ours();
            } else {
                ours();
                floor();
            }
        }
        report("checkpoint_create, 10 changed, 200 MB untracked", milliseconds(floor_big) / rounds,
            milliseconds(ours_big) / rounds, 1.5);
        fs::remove(floor_index);
        fs::remove_all(big.parent_path());
    }
    return 0;
}
