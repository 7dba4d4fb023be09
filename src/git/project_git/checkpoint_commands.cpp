/*
 * Registers the checkpoint commands and holds the work behind them, joining Git runs with the
 * answers sent back as JSON. A checkpoint identity owns two references, one for the phase "before"
 * and one for "after": creating writes the first, completing writes the second and counts the
 * lines changed between them, and the diff text and deletion address the same pair. Commands that
 * write or restore first wait for the repository's lock as coroutines, then carry the guard into a
 * blocking job. The functions beneath them block and take no lock themselves, so a direct caller
 * has to arrange both.
 */
#include "git/project_git/checkpoint_commands.hpp"

#include <charconv>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "git/git_workspace/bounded_git.hpp"
#include "git/git_workspace/repository_lock.hpp"
#include "git/project_git/checkpoint_restore.hpp"
#include "git/project_git/git_command.hpp"
#include "git/project_git/git_read.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"

namespace tavrin_vazi_lib::project_git {

namespace {

using namespace command_helpers;

/// Checkpoint runs have no deadline of their own; the runner needs one, so it gets a year.
constexpr std::chrono::hours diff_time_limit { 24 * 365 };

/// A "--numstat" count: decimal digits after an optional "+"; anything else counts 0.
std::uint64_t numstat_number(std::string_view field)
{
    // std::from_chars does not accept a leading plus, so one is taken off here: "+12" gives 12,
    // while "++12" still gives 0.
    if (field.starts_with('+'))
        field.remove_prefix(1);
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    // The whole field must be digits. "-", which Git prints for binary files, fails to parse,
    // "12a" stops before the end, and a number too large for 64 bits reports an error; each of
    // them counts 0.
    if (field.empty() || error != std::errc() || end != field.data() + field.size())
        return 0;
    return value;
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b)
{
    // The room left is computed by subtraction because a + b could wrap before it was compared.
    // With a two below the maximum and b = 5, the room is 2, so the result is the maximum.
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool blank_line(std::string_view line)
{
    // An empty line is blank too, since the search then finds nothing.
    return line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

/// The repository's mutation lock for `folder`, held, so that checkpoint writes and restores
/// of one repository run one after another (two restores at once would race in writing the
/// same files). A folder whose lock cannot be resolved gets none: the job then answers its
/// own refusal for it.
boost::asio::awaitable<git_workspace::RepositoryLockGuard> hold_repository_if_any(std::string folder)
{
    auto finding = git_workspace::lock_repository(std::move(folder));
    auto lock = co_await std::move(finding);
    if (!lock)
        co_return git_workspace::RepositoryLockGuard {};
    // The lock object is a local of this coroutine, so it stays alive in the frame while the wait
    // for the guard is suspended.
    auto locking = lock->lock();
    co_return co_await std::move(locking);
}

}

nlohmann::ordered_json to_json(const CheckpointCompletion& completion)
{
    // The ordered type writes members in the order they are assigned, so moving these lines
    // changes the JSON's member order.
    nlohmann::ordered_json json;
    json["snapshot"] = to_json(completion.snapshot);
    json["changedFiles"] = completion.stats.changed_files;
    json["additions"] = completion.stats.additions;
    json["deletions"] = completion.stats.deletions;
    return json;
}

// Sums the rows of "--numstat" output, which have the form additions, tab, deletions, tab, path.
// For example "3\t1\ta.txt" followed by "-\t-\tb.png" gives 2 changed files, 3 additions and 1
// deletion: a binary file counts as changed but adds no lines. Rows with fewer than two tabs are
// skipped, and the path is never examined.
CheckpointDiffStats numstat_counts(std::string_view text)
{
    CheckpointDiffStats stats;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        // A last line without a newline consumes the rest. Without that case npos + 1 would wrap
        // to 0, nothing would be removed and the loop would never end.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (blank_line(line))
            continue;
        auto first_tab = line.find('\t');
        if (first_tab == std::string_view::npos)
            continue;
        auto second_tab = line.find('\t', first_tab + 1);
        if (second_tab == std::string_view::npos)
            continue;
        stats.changed_files = saturating_sum(stats.changed_files, 1);
        stats.additions = saturating_sum(stats.additions, numstat_number(line.substr(0, first_tab)));
        stats.deletions
            = saturating_sum(stats.deletions, numstat_number(line.substr(first_tab + 1, second_tab - first_tab - 1)));
    }
    return stats;
}

std::expected<CheckpointDiffStats, std::string> checkpoint_diff_stats(
    const std::filesystem::path& folder, const std::string& from, const std::string& to)
{
    // The closing "--" makes Git read both names as revisions, never as paths.
    auto output = git_stdout(folder, { "diff", "--numstat", from, to, "--" });
    if (!output)
        return std::unexpected(output.error());
    return numstat_counts(*output);
}

std::expected<CheckpointDiffStats, std::string> checkpoint_index_diff_stats(
    const std::filesystem::path& folder, const std::string& from, const std::filesystem::path& index)
{
    // With "--cached", Git compares `from` with the index handed over here, not with the files in
    // the work tree.
    auto output = git_stdout(folder, { "diff", "--cached", "--numstat", from, "--" }, index);
    if (!output)
        return std::unexpected(output.error());
    return numstat_counts(*output);
}

// Records the starting point of a pair; complete_checkpoint later measures against the reference
// this leaves, so it must run first with the same identity.
std::expected<CheckpointSnapshot, std::string> create_checkpoint(
    const std::string& identity, const std::string& folder, const std::string& label)
{
    return capture_checkpoint_snapshot(identity, folder, "before", label);
}

std::expected<CheckpointCompletion, std::string> complete_checkpoint(
    const std::string& identity, const std::string& folder, const std::string& label)
{
    // The capture comes first because the diff below reads the reference it writes. If a later
    // step fails, the caller gets the error but the "after" checkpoint stays recorded.
    auto snapshot = capture_checkpoint_snapshot(identity, folder, "after", label);
    if (!snapshot)
        return std::unexpected(snapshot.error());
    auto before = checkpoint_ref(identity, "before");
    if (!before)
        return std::unexpected(before.error());
    auto after = checkpoint_ref(identity, "after");
    if (!after)
        return std::unexpected(after.error());
    // Runs in the root that the capture resolved, so the folder need not be checked a second time.
    auto stats = checkpoint_diff_stats(std::filesystem::path(snapshot->repo_root), *before, *after);
    if (!stats)
        return std::unexpected(stats.error());
    return CheckpointCompletion { std::move(*snapshot), *stats };
}

std::expected<std::string, std::string> checkpoint_diff_text(const std::string& identity, const std::string& folder)
{
    auto root = checkpoint_repo(folder);
    if (!root)
        return std::unexpected(root.error());
    auto before = checkpoint_ref(identity, "before");
    if (!before)
        return std::unexpected(before.error());
    auto after = checkpoint_ref(identity, "after");
    if (!after)
        return std::unexpected(after.error());
    // Built by hand because this run needs an output limit. "--no-ext-diff" keeps a configured
    // external diff program from replacing Git's own patch text.
    auto command = git_command(*root);
    // Text for people to read in the window: the user's colour settings would put terminal
    // escapes into it.
    for (const auto& argument : { std::string("diff"), std::string("--no-ext-diff"), std::string("--no-color"), *before, *after, std::string("--") })
        command.arg(argument);
    // One generated file can make a diff of any size: keep what a person can review.
    auto output = git_workspace::run_bounded_git_command(std::move(command), diff_time_limit, checkpoint_diff_max_bytes);
    if (!output)
        return std::unexpected(output.error());
    // A run that finished with a failing status is separate from one that returned no output
    // object above. Git's own message is preferred; the command line stands in when stderr is
    // blank.
    if (!output->status.success()) {
        auto error = trimmed_git_text(output->stderr);
        if (error.empty())
            return std::unexpected(fmt::format("Git command failed: git diff --no-ext-diff --no-color {} {} --", *before, *after));
        return std::unexpected(std::move(error));
    }
    // The note is added only when the run is marked truncated and stdout also reached the limit;
    // otherwise the text is returned without it.
    if (!output->truncated || output->stdout.size() < checkpoint_diff_max_bytes)
        return trimmed_git_text(output->stdout);
    // Cut at the last whole line, so no character is split.
    std::string_view kept = output->stdout;
    // For "a\nb\nhal" the last newline is at 3, which keeps "a\nb". Text with no newline at all is
    // kept uncut.
    if (auto last_line = kept.rfind('\n'); last_line != std::string_view::npos)
        kept = kept.substr(0, last_line);
    return fmt::format("{}\n{}", trimmed_git_text(kept), checkpoint_diff_truncation_note);
}

// Removes only the references. The commits they named stay in the object store until Git prunes
// them as unreachable.
std::expected<void, std::string> delete_checkpoint(const std::string& identity, const std::string& folder)
{
    auto root = checkpoint_repo(folder);
    if (!root)
        return std::unexpected(root.error());
    auto before = checkpoint_ref(identity, "before");
    if (!before)
        return std::unexpected(before.error());
    // "before" goes first, and an error here returns at once, leaving "after" in place.
    if (auto deleted = git_stdout(*root, { "update-ref", "-d", *before }); !deleted)
        return std::unexpected(deleted.error());
    auto after = checkpoint_ref(identity, "after");
    if (!after)
        return std::unexpected(after.error());
    if (auto deleted = git_stdout(*root, { "update-ref", "-d", *after }); !deleted)
        return std::unexpected(deleted.error());
    return {};
}

void register_checkpoint_commands(CommandRegistry& registry)
{
    registry.add_task("checkpoint_create", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(id, call.required<std::string>("id"));
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        TAVRIN_DECODE(label, call.required<std::string>("label"));
        // Passes a copy of the folder, because `cwd` itself is moved into the job below. The wait
        // happens in the coroutine, before the blocking job starts, so a queued command does not
        // occupy a worker.
        auto holding = hold_repository_if_any(*cwd);
        auto guard = co_await std::move(holding);
        TAVRIN_RUN_BLOCKING("Checkpoint task failed: {}",
            [id = std::move(*id), cwd = std::move(*cwd), label = std::move(*label), guard = std::move(guard)]() mutable {
                // Moving the guard into a local releases the lock when the job's body ends, after
                // the answer is built, whatever the lifetime of the lambda object. The lambda is
                // mutable because a captured value cannot be moved from otherwise.
                auto held = std::move(guard);
                return answer(create_checkpoint(id, cwd, label));
            });
    });
    registry.add_task("checkpoint_complete", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(id, call.required<std::string>("id"));
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        TAVRIN_DECODE(label, call.required<std::string>("label"));
        auto holding = hold_repository_if_any(*cwd);
        auto guard = co_await std::move(holding);
        TAVRIN_RUN_BLOCKING("Checkpoint completion task failed: {}",
            [id = std::move(*id), cwd = std::move(*cwd), label = std::move(*label), guard = std::move(guard)]() mutable {
                // The guard covers both the capture and the diff, so no other command holding this
                // lock can replace either reference in between.
                auto held = std::move(guard);
                return answer(complete_checkpoint(id, cwd, label));
            });
    });
    registry.add_task("checkpoint_diff", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(id, call.required<std::string>("id"));
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        // Takes no lock, as it only reads; it can therefore run while another command is changing
        // the same references.
        TAVRIN_RUN_BLOCKING("Checkpoint diff task failed: {}", [id = std::move(*id), cwd = std::move(*cwd)] {
            auto text = checkpoint_diff_text(id, cwd);
            if (!text)
                return fail(std::move(text).error());
            return CommandResult(nlohmann::json(std::move(*text)));
        });
    });
    registry.add_task("checkpoint_delete", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(id, call.required<std::string>("id"));
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        auto holding = hold_repository_if_any(*cwd);
        auto guard = co_await std::move(holding);
        TAVRIN_RUN_BLOCKING("Checkpoint deletion task failed: {}",
            [id = std::move(*id), cwd = std::move(*cwd), guard = std::move(guard)]() mutable {
                auto held = std::move(guard);
                // Success carries no value, so it is answered through answer_null rather than
                // answer.
                return answer_null(delete_checkpoint(id, cwd));
            });
    });
    registry.add_task("checkpoint_restore", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(id, call.required<std::string>("id"));
        TAVRIN_DECODE(cwd, call.required<std::string>("cwd"));
        TAVRIN_DECODE(target, call.required<std::string>("target"));
        // The argument's key is "safetyId" in camel case, unlike the local name.
        TAVRIN_DECODE(safety_id, call.required<std::string>("safetyId"));
        auto holding = hold_repository_if_any(*cwd);
        auto guard = co_await std::move(holding);
        TAVRIN_RUN_BLOCKING("Checkpoint restore task failed: {}",
            [id = std::move(*id), cwd = std::move(*cwd), target = std::move(*target),
                safety_id = std::move(*safety_id), guard = std::move(guard)]() mutable {
                auto held = std::move(guard);
                return answer(restore_checkpoint_snapshot(id, cwd, target, safety_id));
            });
    });
}

}
