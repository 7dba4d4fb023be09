// The instruction files and the preference registry beside the plainest work on the same files:
//   (a) what a turn start reads: instruction_files_read_project of two 16 KiB files, and
//       preference_learning_list of two scopes of 8,000 characters, beside a bare program that
//       opens and reads the same files, registry.json and its mirrors;
//   (b) instruction_files_save_global of 32 KiB and preference_learning_save, beside a bare
//       temporary write, fsync, rename and folder fsync.
// Commands go through the command handler, as the page's calls do. A third argument "reads"
// takes only (a).
// Usage: instructions_bench <scratch folder> [rounds] [reads]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include "base/async_runtime.hpp"
#include "instructions/commands.hpp"
#include "instructions/instruction_files.hpp"
#include "base/json_text.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "instructions/preference_learning_state.hpp"
#include "instructions/preference_registry.hpp"
#include "instructions/preference_values.hpp"
#include "ipc/command_handler.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/shared_state.hpp"
#include "release_qa/release_qa.hpp"

namespace fs = std::filesystem;
using namespace tavrin_vazi_lib;
using Clock = std::chrono::steady_clock;

namespace {

// Times the reading and saving of instruction files and preferences against hand-written system
// calls in one scratch folder, and prints each pair at p50 and p99 with its ratio. The timing
// helpers return sorted lists of milliseconds, which the reporting code indexes by share. The main
// function first points the environment into the scratch folder, then writes the input files and
// creates two preference scopes. Later blocks depend on the files and revisions that earlier ones
// leave behind, so their order matters. A command that fails aborts the run, so its time cannot
// enter a figure.
void write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Calls `work` once untimed, so that first-use costs such as cold caches stay out, then times each
// further call by itself. With 200 rounds the work runs 201 times and 200 samples come back,
// sorted because `at` picks percentiles by position.
template<typename Work>
std::vector<double> times(int rounds, Work work)
{
    std::vector<double> taken;
    work();
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        work();
        taken.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(taken.begin(), taken.end());
    return taken;
}

/// Rounds of `ours` and `floor` taken in turn, so that both meet the same state of a shared
/// disk (a flush's time swings tenfold with other writers).
template<typename Ours, typename Floor>
std::pair<std::vector<double>, std::vector<double>> paired_times(int rounds, Ours ours, Floor floor)
{
    std::vector<double> first;
    std::vector<double> second;
    // One untimed call of each side, for the same reason as in `times`. Any counter that `ours`
    // advances therefore moves once more than there are rounds.
    ours();
    floor();
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        ours();
        // One clock reading ends the first side and starts the second, so nothing runs untimed
        // between them.
        auto middle = Clock::now();
        floor();
        auto end = Clock::now();
        first.push_back(std::chrono::duration<double, std::milli>(middle - start).count());
        second.push_back(std::chrono::duration<double, std::milli>(end - middle).count());
    }
    // Sorting each list by itself gives up the pairing by round: the reported ratio is one
    // percentile over the other, not a percentile of the ratios of single rounds.
    std::sort(first.begin(), first.end());
    std::sort(second.begin(), second.end());
    return { first, second };
}

// Expects a sorted list with at least one value. Of 200 samples, share 0.5 takes index 100; of 10
// samples, share 0.99 gives 9.9, cut to index 9. The `min` holds a share of 1 to the last index.
double at(const std::vector<double>& values, double share)
{
    return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

// Both lists must come from `times` or `paired_times`, which sort them. A ratio above 1 means that
// the first side took longer than its floor.
void report(const char* what, const std::vector<double>& ours, const std::vector<double>& floor)
{
    fmt::print("{}: p50 {:.3f} ms vs {:.3f} ms = {:.2f}x; p99 {:.3f} ms vs {:.3f} ms = {:.2f}x\n", what, at(ours, 0.5),
        at(floor, 0.5), at(ours, 0.5) / at(floor, 0.5), at(ours, 0.99), at(floor, 0.99), at(ours, 0.99) / at(floor, 0.99));
}

// One open, one read and one close, the least a reader can do. The buffer takes 40,000 bytes, so a
// file handed to it must stay below that: the 16,384-byte files fit, and so does a registry with
// two scopes of 8,000 characters.
std::string slurp(const fs::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string text(40000, '\0');
    auto count = ::read(fd, text.data(), text.size());
    ::close(fd);
    // A failed read gives -1 and an empty file 0; both come back as an empty string.
    text.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    return text;
}

// The temporary file lies in the target's own folder, so the rename stays on one file system and
// swaps the name in a single step. The bytes are flushed before the rename and the folder after
// it, so that the new name also reaches the disk. The folder must exist beforehand.
void bare_replace(const fs::path& folder, const std::string& bytes)
{
    auto temporary = folder / "bare.tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (::write(fd, bytes.data(), bytes.size()) < 0)
        std::abort();
    ::fsync(fd);
    ::close(fd);
    ::rename(temporary.c_str(), (folder / "bare.md").c_str());
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dir);
    ::close(dir);
}

}

// The environment is set before any library call, since the home and data folders are looked up
// from it. Without that the saves below would land in the real home folder of whoever runs the
// bench.
int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: instructions_bench <scratch folder> [rounds]\n");
        return 2;
    }
    // Throws if the folder does not exist, and resolves links, so that every path built from it
    // below is absolute.
    fs::path scratch = fs::canonical(argv[1]);
    int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
    ::setenv("HOME", (scratch / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    ::unsetenv("CLAUDE_CONFIG_DIR");
    auto project = scratch / "project";
    write(project / "AGENTS.md", std::string(16384, 'a'));
    write(project / "CLAUDE.md", std::string(16384, 'c'));

    // The commands are registered before the handler is used, because it finds them by name. The
    // registry is also kept here for the block that starts a task without the handler.
    auto registry = std::make_shared<CommandRegistry>();
    preference_learning::register_commands(*registry);
    auto state = std::make_shared<SharedState>();
    state->manage(std::make_shared<preference_learning::PreferenceLearningState>());
    CommandHandler handler(state, registry, nullptr);
    // Turns a command into a blocking call: the responder fills the promise and this thread waits
    // on the future, so a timed call includes every hand-over between threads. The responder may
    // hold the promise by reference because this function does not return before the answer has
    // come.
    auto run = [&](std::string_view name, nlohmann::json arguments) {
        std::promise<CommandResult> answer;
        auto future = answer.get_future();
        handler.handle_or_not_found(CommandCall { std::string(name), "main", std::move(arguments),
            CommandResponder([&answer](CommandResult result) { answer.set_value(std::move(result)); }) });
        auto result = future.get();
        if (!result) {
            fmt::print(stderr, "{} failed: {}\n", name, result.error());
            std::abort();
        }
    };
    // Only `updatedAt` differs from one value to the next. The markdown stays the same 8,000
    // characters, so repeated saves change the registry but not the mirror's text.
    auto value = [](std::uint64_t updated) {
        return nlohmann::json { { "enabled", true }, { "provider", "claude" }, { "model", "m" }, { "enabledAt", 1 },
            { "markdown", std::string(8000, 'p') }, { "updatedAt", updated }, { "checkpoints", nlohmann::json::object() } };
    };
    // Both scopes are new, hence an expected revision of 0. The expected creation revision goes
    // from 0 to 1 between the two calls, because the first save has already moved that counter;
    // swapping or dropping a line breaks the numbers.
    run("preference_learning_save", { { "scopeKey", "app" }, { "expectedRevision", 0 }, { "expectedCreationRevision", 0 }, { "value", value(1) } });
    run("preference_learning_save", { { "scopeKey", "project:p" }, { "expectedRevision", 0 }, { "expectedCreationRevision", 1 }, { "value", value(1) } });
    // The floors open files here directly, so this path must name the same folder that the
    // commands derive from `XDG_DATA_HOME`.
    auto root = scratch / "data" / "dev.tavrin.zedi" / "private-preferences";

    // This calls the reading function on the calling thread and not through the handler, so no
    // hand-over between threads is part of its time.
    auto project_read = times(rounds, [&] {
        if (!instruction_files::read_project_sync(project.string(), true, true))
            std::abort();
    });
    auto project_floor = times(rounds, [&] {
        (void)slurp(project / "AGENTS.md");
        (void)slurp(project / "CLAUDE.md");
    });
    report("(a) instruction_files_read_project, two 16 KiB files", project_read, project_floor);
    // Each file's revision is a SHA-256 over its path, status and content, which the floor does not
    // compute; it is computed once per change of the file and found again after.
    auto agents_text = slurp(project / "AGENTS.md");
    auto claude_text = slurp(project / "CLAUDE.md");
    // The texts were loaded before the timer, so only the hashing counts. It is set against the
    // file reads of `project_floor`, and the ratio therefore tells how large this step is beside
    // plain reading.
    auto hashing = times(rounds, [&] {
        (void)sha256_hex(agents_text);
        (void)sha256_hex(claude_text);
    });
    report("    hashing the two contents for their revisions (once per change)", hashing, project_floor);
    auto checking = times(rounds, [&] {
        if (!utf8::is_valid(agents_text) || !utf8::is_valid(claude_text))
            std::abort();
    });
    report("    of which checking the two contents are UTF-8", checking, project_floor);
    // The same system calls as the command, without its checks and records.
    auto calls = times(rounds, [&] {
        // The folder is opened once as a mere handle, and the names below are looked up relative
        // to it instead of walking the full path each time.
        int folder = ::open(project.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat status {};
        (void)::fstatat(folder, "AGENTS.override.md", &status, AT_SYMLINK_NOFOLLOW);
        for (const char* name : { "AGENTS.md", "CLAUDE.md" }) {
            (void)::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW);
            // `O_NOFOLLOW` refuses a symbolic link as the last part of the path, and `O_NONBLOCK`
            // keeps the open from hanging on a named pipe.
            int fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
            // One byte more than the reported size lets a single read show that a file has grown
            // since: for 16,384 bytes the buffer holds 16,385, and a full buffer would mean
            // growth.
            std::string text(static_cast<std::size_t>(status.st_size) + 1, '\0');
            (void)!::read(fd, text.data(), text.size());
            (void)::fstat(fd, &status);
            ::close(fd);
        }
        ::close(folder);
    });
    report("    of which its system calls alone", calls, project_floor);
    auto list = times(rounds, [&] { run("preference_learning_list", nlohmann::json::object()); });
    // Parses the registry because the mirrors' file names stand only in there, then reads one
    // mirror for each scope.
    auto list_floor = times(rounds, [&] {
        auto text = slurp(root / "registry.json");
        auto parsed = nlohmann::json::parse(text);
        for (const auto& entry : parsed["scopes"])
            (void)slurp(root / entry["markdownFile"].get<std::string>());
    });
    report("(a) preference_learning_list, two scopes of 8,000 characters", list, list_floor);
    // The list's own work on the calling thread: what is left of the command is its hand-offs
    // between threads.
    auto list_work = times(rounds, [&] {
        // This `root` is the library's own handle and hides the path of the same name outside,
        // which `slurp` uses.
        auto root = preference_learning::prepare_root(*release_qa::app_data_dir());
        auto stored = preference_learning::read_registry(*root);
        auto scopes = nlohmann::ordered_json::array();
        for (const auto& entry : stored->scopes)
            scopes.push_back(preference_learning::scope_to_json(entry.state));
        (void)compact_json(nlohmann::ordered_json { { "scopes", std::move(scopes) }, { "creationRevision", stored->last_revision } });
    });
    report("    of which its work, without the command's hand-offs", list_work, list_floor);
    // The same command started on the runtime, which hands its body to the pool and back.
    auto list_on_runtime = times(rounds, [&] {
        CommandInvocation invocation("preference_learning_list", "main", nlohmann::json::object(), *state);
        // Goes past the handler and starts the task found in the registry. The future's `get`
        // blocks this thread until the coroutine has ended, and the command must be registered, as
        // the lookup is dereferenced unchecked.
        auto answer = boost::asio::co_spawn(AsyncRuntime::shared().executor(),
            (*registry->task("preference_learning_list"))(std::move(invocation)), boost::asio::use_future);
        if (!answer.get())
            std::abort();
    });
    report("    the same started on the runtime", list_on_runtime, list_floor);
    // The flag is read from the third place, so the number of rounds must be given before it.
    if (argc > 3 && std::string_view(argv[3]) == "reads")
        return 0;

    auto global = scratch / "home" / ".claude" / "CLAUDE.md";
    // Also creates the `.claude` folder, which the bare replacement of the floor needs in order to
    // open its temporary file.
    write(global, std::string(32768, 'g'));
    std::optional<instruction_files::SelectedGlobalSource> remembered;
    int last_step = -1;
    // Notes each step that a save reaches, so that the message of a failed save can name the last
    // one. It returns 0 every time.
    instruction_files::set_save_fault([&](instruction_files::SaveStep step) {
        last_step = static_cast<int>(step);
        return 0;
    });
    auto revision = instruction_files::read_instruction_file(global.string(), std::nullopt)->revision;
    auto [save, save_floor] = paired_times(
        rounds,
        [&] {
            auto saved = instruction_files::save_global_sync("claude", global.string(), std::string(32768, 'g'), revision, remembered);
            if (!saved) {
                fmt::print(stderr, "save failed after step {}: {}\n", last_step, saved.error());
                std::abort();
            }
            // Each save names the revision it expects to replace, so the result of one round is
            // the input of the next, the warm-up included.
            revision = *saved->revision;
        },
        [&] { bare_replace(scratch / "home" / ".claude", std::string(32768, 'g')); });
    report("(b) instruction_files_save_global, 32 KiB", save, save_floor);
    // The revision that `project:p` holds after the two saves at the start: the first scope took 1
    // and this one 2, from a counter that both share.
    std::uint64_t stored = 2;
    std::uint64_t updated = 2;
    fs::create_directories(scratch / "bare");
    // The floor writes as many bytes as the registry holds.
    auto registry_bytes = std::string(fs::file_size(root / "registry.json"), 'p');
    auto [preference_save, preference_floor] = paired_times(
        rounds,
        [&] {
            run("preference_learning_save", { { "scopeKey", "project:p" }, { "expectedRevision", stored }, { "value", value(++updated) } });
            // Moved on only after `run` has come back, which means that the save succeeded. The
            // first call expects 2, the next 3.
            ++stored;
        },
        [&] { bare_replace(scratch / "bare", registry_bytes); });
    report("(b) preference_learning_save (mirror unchanged)", preference_save, preference_floor);
    // The same save's work on the calling thread: what is left of the command is its hand-offs
    // between threads.
    auto [save_work, save_work_floor] = paired_times(
        rounds,
        [&] {
            auto prepared = preference_learning::prepare_root(*release_qa::app_data_dir());
            // The lock is held to the end of this function body, so that the read, the pruning and
            // the commit form one step for other users of the registry.
            auto lock = preference_learning::lock_registry(*prepared);
            auto stored_registry = preference_learning::read_registry_unlocked(*prepared);
            if (!lock || !stored_registry || !preference_learning::prune_generated(*prepared, *stored_registry))
                std::abort();
            auto& entry = stored_registry->scopes.back();
            entry.state.revision += 1;
            entry.state.value.updated_at += 1;
            // The counter must not fall behind a scope's revision: with the counter at 5 and a
            // revision raised to 6 it becomes 6, while a counter already at 9 stays. The `stored`
            // variable above does not follow these commits, so a handler save added after this
            // block would expect an outdated revision.
            stored_registry->last_revision = std::max(stored_registry->last_revision, entry.state.revision);
            if (!preference_learning::commit_registry(*prepared, preference_learning::serialize(*stored_registry), *stored_registry))
                std::abort();
        },
        [&] { bare_replace(scratch / "bare", registry_bytes); });
    report("    of which its work, without the command's hand-offs", save_work, save_work_floor);
    // The commit's own disk steps with the floor's bytes: a new file flushed, the folder flushed
    // before and after the rename.
    auto [commit_steps, commit_floor] = paired_times(
        rounds,
        [&] {
            auto temporary = scratch / "bare" / "registry-next.tmp";
            // `O_EXCL` demands that the file not exist. The rename below frees the name in each
            // round; a leftover from a broken-off run in the same folder makes the open fail and
            // the bench abort.
            int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0 || ::write(fd, registry_bytes.data(), registry_bytes.size()) < 0)
                std::abort();
            ::fsync(fd);
            ::close(fd);
            int dir = ::open((scratch / "bare").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::fsync(dir);
            ::rename(temporary.c_str(), (scratch / "bare" / "registry.json").c_str());
            ::fsync(dir);
            ::close(dir);
        },
        [&] { bare_replace(scratch / "bare", registry_bytes); });
    report("    of which the commit's disk steps alone", commit_steps, commit_floor);
    return 0;
}
