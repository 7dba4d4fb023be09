/*
 * Puts every changed path of a checkout back to the commit HEAD names, after a preview and a
 * confirmation token. An inspection finds the root, commit and branch, lists the changes, looks
 * those paths up in the index and in HEAD, walks them on disk, and repeats the listing to see that
 * nothing moved meanwhile. The revert redeems the token, inspects again, compares the two results,
 * then resets the index and rewrites the paths HEAD has. The listings and the hashing of one
 * inspection share a single deadline. New files stay on disk and only leave the index.
 */
#include "git/git_workspace/revert_all.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace tavrin_vazi_lib::git_workspace {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* timed_out_sentence
    = "Bulk revert inspection timed out. Nothing was reverted; use per-file actions after inspecting the checkout.";
constexpr const char* unicode_sentence = "Revert all needs Unicode paths. Use Git manually for this checkout.";
constexpr const char* conflict_sentence = "Resolve Git conflicts before using Revert all. Nothing was reverted.";
constexpr const char* files_changed_during_confirmation_sentence
    = "The repository or files changed during confirmation. Nothing was reverted; refresh and confirm again.";

// Zero or negative once the deadline has passed, so callers test it before handing it on as a time
// limit. The steady clock keeps a changed wall clock from stretching or cutting the allowance.
std::chrono::nanoseconds bulk_time_left(Clock::time_point deadline)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
}

// The second form of the listing names, for each changed path, its modes and object ids in
// HEAD and in the index, and begins with HEAD's commit and branch: read once more at the end,
// it alone says whether the checkout, the index entries of the changed paths or the changes
// moved on. Ahead and behind counts would only cost time.
const std::vector<std::string> status_arguments { "-c", "core.fsmonitor=false", "status", "--porcelain=v2", "-z",
    "--branch", "--no-ahead-behind", "--untracked-files=all" };

/// The index entries of the changed paths only: the whole index of a large checkout would pass
/// the read cap, and every other entry already equals HEAD (status would name it otherwise).
std::vector<std::string> index_arguments(const std::vector<std::string>& changed)
{
    // `-c` and `--literal-pathspecs` are global options and come before the subcommand; the last
    // `--` keeps a path that begins with a dash from being read as an option.
    std::vector<std::string> arguments { "-c", "core.fsmonitor=false", "--literal-pathspecs", "ls-files", "--stage", "-z", "--" };
    arguments.insert(arguments.end(), changed.begin(), changed.end());
    return arguments;
}

// `refs/heads/feature/x` gives `feature/x`. A detached HEAD, which Git names just `HEAD`, gives
// nothing, as does a ref outside that prefix.
std::optional<std::string> branch_of(std::string_view full_name)
{
    constexpr std::string_view heads = "refs/heads/";
    if (!full_name.starts_with(heads))
        return std::nullopt;
    return std::string(full_name.substr(heads.size()));
}

bool is_object_id(std::string_view text)
{
    return (text.size() == 40 || text.size() == 64)
        && std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

/// Exactly `count` lines, each ended by a line feed, and then the "--" that rev-parse repeats
/// from its arguments; nothing otherwise.
std::optional<std::vector<std::string_view>> rev_parse_lines(std::string_view text, std::size_t count)
{
    // The views point into `text`, so the caller's string must outlive them.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        if (end == std::string_view::npos)
            return std::nullopt;
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    // With a `count` of 4, five lines are wanted. A folder name holding one line break makes it
    // six, and the answer is turned down instead of being read one line off.
    if (lines.size() != count + 1 || lines.back() != "--")
        return std::nullopt;
    lines.pop_back();
    return lines;
}

/// Where an inspection starts: the repository, its shared Git folder, HEAD's commit and branch.
struct CheckoutStart {
    fs::path root;
    fs::path common_dir;
    std::string head;
    std::optional<std::string> branch;
};

/// The four short reads at once, in one Git run in the project folder. Nothing when that run
/// does not plainly answer all four (not a repository, not its top folder, no commit, a folder
/// name holding a line break): the reads one by one then give the refusal.
std::optional<CheckoutStart> read_checkout_start(
    const fs::path& cwd, Clock::time_point deadline, const BulkRevertLimits& bounds)
{
    if (!refuse_nul_in_folder(cwd))
        return std::nullopt;
    std::error_code error;
    auto folder = fs::canonical(cwd, error);
    if (error)
        return std::nullopt;
    // "--" after the last name: HEAD is read only as a revision, never as a file of that name.
    auto read = bulk_revert_read(folder,
        { "rev-parse", "--path-format=absolute", "--show-toplevel", "--git-common-dir", "HEAD", "--symbolic-full-name",
            "HEAD", "--" },
        deadline, bounds);
    if (!read)
        return std::nullopt;
    // In the order of the arguments: 0 is the top folder, 1 the common folder, 2 HEAD's commit id,
    // 3 its full ref name.
    auto lines = rev_parse_lines(*read, 4);
    if (!lines || !is_object_id((*lines)[2]) || !(*lines)[0].starts_with('/') || !(*lines)[1].starts_with('/'))
        return std::nullopt;
    auto root = fs::canonical(fs::path((*lines)[0]), error);
    // A project folder below the top folder is left to the stepwise reads, which open the root
    // themselves.
    if (error || !same_folder(folder, root))
        return std::nullopt;
    auto common_dir = fs::canonical(fs::path((*lines)[1]), error);
    if (error)
        return std::nullopt;
    auto full_name = std::string(utf8::trim_white_space(utf8::lossy_text((*lines)[3])));
    return CheckoutStart { std::move(root), std::move(common_dir), std::string((*lines)[2]), branch_of(full_name) };
}

/// The same reads one by one, each with its own refusal.
std::expected<CheckoutStart, std::string> read_checkout_start_by_steps(
    const fs::path& cwd, Clock::time_point deadline, const BulkRevertLimits& bounds, const GitWorkspaceLimits& limits)
{
    auto root = open_mutation_root(cwd, limits);
    if (!root)
        return std::unexpected(root.error());
    auto head_read = bulk_revert_read(*root, { "rev-parse", "--verify", "HEAD" }, deadline, bounds);
    if (!head_read)
        return std::unexpected("This repository has no readable saved commit. Use Unstage to keep its initial files.");
    auto head = std::string(utf8::trim_white_space(utf8::lossy_text(*head_read)));
    auto branch_read = bulk_revert_read(*root, { "rev-parse", "--symbolic-full-name", "HEAD" }, deadline, bounds);
    if (!branch_read)
        return std::unexpected(branch_read.error());
    auto full_name = std::string(utf8::trim_white_space(utf8::lossy_text(*branch_read)));
    auto common = project_git::git_common_dir_with_read(project_git::GitReadBudget::fresh(), *root);
    if (!common)
        return std::unexpected(common.error());
    std::error_code error;
    auto common_dir = fs::canonical(*common, error);
    if (error)
        return std::unexpected(fmt::format("Could not resolve the Git common directory: {}", error.message()));
    return CheckoutStart { std::move(*root), std::move(common_dir), std::move(head), branch_of(full_name) };
}

// Reads the path after the tab of each staged entry. The set removes repeats and answers the
// walk's lookups.
std::expected<std::set<std::string>, std::string> bulk_index_set(std::string_view listing)
{
    std::set<std::string> paths;
    for (auto piece : nul_separated(listing)) {
        auto tab = piece.find('\t');
        if (tab == std::string_view::npos)
            return std::unexpected("Git returned an unreadable index. Nothing was reverted.");
        // The stage stands right before the tab: 0 is an ordinary entry, while 1 to 3 mark the
        // sides of an unmerged path. Testing `tab < 2` first keeps the subtraction from wrapping
        // around.
        if (tab < 2 || piece.substr(tab - 2, 2) != " 0")
            return std::unexpected(conflict_sentence);
        auto name = piece.substr(tab + 1);
        if (!utf8::is_valid(name))
            return std::unexpected(unicode_sentence);
        paths.emplace(name);
    }
    return paths;
}

/// The bytes of `record` after its first `fields` space-separated fields; nothing when it has
/// fewer.
std::optional<std::string_view> after_fields(std::string_view record, std::size_t fields)
{
    // Only the leading fields are cut, so spaces in the path survive: two fields off `a b c d`
    // leave `c d`. An empty field is refused. A record that ends at the last counted space gives
    // an empty view, which the caller rejects.
    for (std::size_t field = 0; field < fields; ++field) {
        auto space = record.find(' ');
        if (space == std::string_view::npos || space == 0)
            return std::nullopt;
        record.remove_prefix(space + 1);
    }
    return record;
}

// Turns the status listing into one sorted list of distinct paths. A record of unknown form is
// refused and not skipped, as skipping it would hide a change from the user who confirms.
std::expected<std::vector<std::string>, std::string> bulk_changed_paths(std::string_view listing)
{
    constexpr const char* unreadable = "Git returned an unreadable changes list. Nothing was reverted.";
    std::vector<std::string> paths;
    auto pieces = nul_separated(listing);
    for (std::size_t at = 0; at < pieces.size(); ++at) {
        auto piece = pieces[at];
        if (piece.starts_with("# "))
            continue;
        if (piece.size() < 3 || piece[1] != ' ')
            return std::unexpected(unreadable);
        std::optional<std::string_view> name;
        bool moved = false;
        switch (piece[0]) {
        case 'u':
            return std::unexpected(conflict_sentence);
        case '?':
            name = piece.substr(2);
            break;
        case '1':
            // "1 XY sub mH mI mW hH hI path"
            name = after_fields(piece, 8);
            break;
        case '2':
            // "2 XY sub mH mI mW hH hI score path", then the source path.
            name = after_fields(piece, 9);
            moved = true;
            break;
        default:
            return std::unexpected(unreadable);
        }
        if (!name || name->empty())
            return std::unexpected(unreadable);
        if (!utf8::is_valid(*name))
            return std::unexpected(unicode_sentence);
        paths.emplace_back(*name);
        if (moved) {
            if (at + 1 >= pieces.size())
                return std::unexpected("Git returned an unreadable rename. Nothing was reverted.");
            // A rename's source is a NUL-ended piece of its own, so the index moves past it;
            // otherwise the next round would try to read a bare path as a record. Both ends are
            // listed, because each is sorted into restored or preserved on its own.
            auto source = pieces[++at];
            if (!utf8::is_valid(source))
                return std::unexpected(unicode_sentence);
            paths.emplace_back(source);
        }
    }
    // A path can come up twice: after `a` is renamed to `b` and a new `a` is written, `a` is both
    // the rename's source and an untracked file. The order set here is also the order of the walk
    // and of the identities.
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

/// HEAD's commit and branch as the listing's first lines give them ("(detached)" for none).
bool listing_names_checkout(std::string_view listing, const std::string& head, const std::optional<std::string>& branch)
{
    // Both stay empty until their header is found, and an empty optional equals no string, so a
    // listing that lacks either header does not match.
    std::optional<std::string_view> oid;
    std::optional<std::string_view> named;
    for (auto piece : nul_separated(listing)) {
        if (!piece.starts_with("# "))
            break;
        // The prefix `# branch.oid ` is 13 characters long and `# branch.head ` is 14, which gives
        // the offsets.
        if (piece.starts_with("# branch.oid "))
            oid = piece.substr(13);
        else if (piece.starts_with("# branch.head "))
            named = piece.substr(14);
    }
    // The temporary string behind the view lives until the end of this expression, which is as
    // long as the comparison needs it.
    return oid == std::string_view(head) && named == std::string_view(branch ? *branch : std::string("(detached)"));
}

/// A refusal found while the changed paths are walked, and whether it follows that path's
/// own identity (so the path is hashed and checked first, as a walk path by path would).
struct WalkStop {
    std::size_t at = 0;
    std::string sentence;
    bool after_identity = false;
};

/// A regular file waiting for its hash: where it is in the walk and its status before.
struct PendingHash {
    std::size_t at = 0;
    WorkingFileStatus before;
};

/// The identities of the changed paths, their split into restored and preserved paths, or
/// the first refusal in path order. Regular files are hashed together in one Git run, after
/// every check a path-by-path walk makes before hashing, and checked one by one after it.
struct WalkResult {
    std::vector<std::string> restore_paths;
    std::vector<std::string> preserved_paths;
    std::vector<WorkingFileIdentity> identities;
};

std::expected<WalkResult, std::string> walk_changed_paths(const fs::path& root, const std::vector<std::string>& changed,
    const std::set<std::string>& saved, const std::set<std::string>& indexed, Clock::time_point deadline,
    const BulkRevertLimits& bounds)
{
    std::vector<std::optional<WorkingFileIdentity>> identities(changed.size());
    std::vector<PendingHash> pending;
    std::optional<WalkStop> stop;
    WalkResult result;
    std::uint64_t total = 0;
    for (std::size_t at = 0; at < changed.size() && !stop; ++at) {
        const auto& path = changed[at];
        auto full = check_revert_path(root, path);
        if (!full) {
            stop = WalkStop { at, full.error() };
            break;
        }
        struct stat status { };
        // `lstat` measures a symbolic link itself and not what it points to. A missing file adds
        // nothing to the total.
        if (::lstat(full->c_str(), &status) == 0) {
            auto size = static_cast<std::uint64_t>(status.st_size);
            // The sum stops at the largest value instead of wrapping: with 10 left before the
            // maximum, a size of 20 gives the maximum. A wrapped total could fall below the bound
            // and pass.
            total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                              : total + size;
            if (total > bounds.most_file_bytes) {
                stop = WalkStop { at, "The changed files are too large to safely confirm Revert all. Nothing was "
                                      "reverted; use per-file actions." };
                break;
            }
        }
        // Checked for each path, since a long list can outlast the deadline before the next Git
        // run would notice.
        if (bulk_time_left(deadline) <= std::chrono::nanoseconds::zero()) {
            stop = WalkStop { at, timed_out_sentence };
            break;
        }
        auto before = identity_before_hashing(root, path);
        if (!before) {
            stop = WalkStop { at, before.error() };
            break;
        }
        bool absent = false;
        // A complete identity, such as that of an absent file, needs no hash; otherwise only the
        // status is known and the file joins the batch.
        if (auto* whole = std::get_if<WorkingFileIdentity>(&*before)) {
            absent = std::holds_alternative<AbsentFile>(*whole);
            identities[at] = *whole;
        } else {
            pending.push_back({ at, std::get<WorkingFileStatus>(*before) });
        }
        // A path in HEAD is restored when it is still in the index, or when it is gone from both
        // index and disk, as after `git rm`. In HEAD and on disk but not in the index, it was
        // recreated, and restoring would overwrite it. A path HEAD lacks is preserved, be it
        // untracked or staged with a working copy; staged without one, its contents would be lost,
        // so the walk stops.
        if (saved.contains(path)) {
            if (indexed.contains(path) || absent)
                result.restore_paths.push_back(path);
            else
                stop = WalkStop { at,
                    fmt::format("The deleted or renamed source {} has been recreated. Revert all would overwrite a new "
                                "file; preserve it before trying again.",
                        path),
                    true };
        } else if (indexed.contains(path) && absent) {
            stop = WalkStop { at,
                fmt::format("The newly staged file {} has no working copy. Restore or unstage it manually before Revert "
                            "all so its staged contents are not lost.",
                    path),
                true };
        } else {
            result.preserved_paths.push_back(path);
        }
    }

    // Runs even when the walk has stopped. The waiting files come no later in path order than the
    // stop, so a refusal found while hashing them is reported ahead of it.
    if (!pending.empty()) {
        auto left = bulk_time_left(deadline);
        if (left <= std::chrono::nanoseconds::zero())
            return std::unexpected(timed_out_sentence);
        std::string lines;
        // One path per line, quoted so that a line break inside a name does not split it in two.
        for (const auto& file : pending) {
            lines += c_quoted_path(changed[file.at]);
            lines += '\n';
        }
        // Hashes the bytes as they lie on disk. With filters on, an edit that line-ending
        // conversion evens out would leave the hash unchanged.
        std::vector<std::string> arguments { "hash-object", "--no-filters", "--stdin-paths" };
        auto run = run_bounded_git(root, arguments, left, bounds.read_cap, DisablePrompts::No, ClearAskpass::No, lines);
        if (!run)
            return std::unexpected(run.error());
        if (!run->status.success()) {
            auto both = utf8::lossy_text(run->stdout + run->stderr);
            auto sentence = std::string(utf8::trim_white_space(both));
            return std::unexpected(sentence.empty() ? git_command_failed(arguments) : sentence);
        }
        std::string_view output = run->stdout;
        // Hashes come back in the order the paths went in, so lines and files are paired by
        // position. When the output runs out early, the remaining files get an empty line, which
        // is passed on to `identity_after_hashing` like any other.
        for (const auto& file : pending) {
            auto end = output.find('\n');
            auto line = output.substr(0, end);
            output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
            auto identity = identity_after_hashing(root, changed[file.at], line, file.before);
            if (!identity)
                return std::unexpected(identity.error());
            identities[file.at] = std::move(*identity);
        }
    }
    if (stop)
        return std::unexpected(std::move(stop->sentence));
    // Without a stop the loop reached every index, and each slot was filled either there or after
    // hashing, so every optional holds a value here.
    for (auto& identity : identities)
        result.identities.push_back(std::move(*identity));
    return result;
}

}

// Git undoes this quoting when it reads a path line that begins with a double quote. The name
// `a\b` becomes `"a\\b"`.
std::string c_quoted_path(std::string_view path)
{
    std::string quoted = "\"";
    // Unsigned, so bytes of 0x80 and above, as in UTF-8 names, pass through unchanged; as negative
    // `char` values they would fall under the `c < 0x20` test.
    for (unsigned char c : path) {
        switch (c) {
        case '"': quoted += "\\\""; break;
        case '\\': quoted += "\\\\"; break;
        case '\n': quoted += "\\n"; break;
        case '\t': quoted += "\\t"; break;
        default:
            // Three octal digits, padded with zeros: byte 0x1b becomes `\033`, and a digit that
            // follows in the name is not taken into the escape.
            if (c < 0x20 || c == 0x7f)
                quoted += fmt::format("\\{:03o}", c);
            else
                quoted += static_cast<char>(c);
        }
    }
    quoted += '"';
    return quoted;
}

// The status listing tells that a file is modified but holds no hash of its working contents, so a
// second edit to the same file shows in the identities.
bool BulkRevertInspection::same_as(const BulkRevertInspection& other) const
{
    return same_folder(root, other.root) && same_folder(common_dir, other.common_dir) && head_oid == other.head_oid
        && branch == other.branch && index_listing == other.index_listing && status_listing == other.status_listing
        && changed_paths == other.changed_paths && restore_paths == other.restore_paths
        && preserved_paths == other.preserved_paths && identities == other.identities;
}

nlohmann::ordered_json to_json(const RevertAllPreview& preview)
{
    nlohmann::ordered_json json;
    json["token"] = preview.token;
    json["restorePaths"] = preview.restore_paths;
    json["preservedPaths"] = preview.preserved_paths;
    json["headOid"] = preview.head_oid;
    json["branch"] = preview.branch ? nlohmann::ordered_json(*preview.branch) : nlohmann::ordered_json(nullptr);
    return json;
}

std::expected<std::string, std::string> bulk_revert_read(const fs::path& root, const std::vector<std::string>& arguments,
    Clock::time_point deadline, const BulkRevertLimits& bounds)
{
    // Each read gets what is left of the shared deadline: if 30 seconds were allowed and earlier
    // work took 12, this one gets 18.
    auto left = bulk_time_left(deadline);
    if (left <= std::chrono::nanoseconds::zero())
        return std::unexpected(timed_out_sentence);
    auto run = run_bounded_git(root, arguments, left, bounds.read_cap, DisablePrompts::No, ClearAskpass::No);
    if (!run)
        return std::unexpected(run.error());
    // Tested before the exit status, so output that reached the cap is reported as too large even
    // when the run also failed.
    if (run->truncated || run->stdout.size() >= bounds.read_cap)
        return std::unexpected("This checkout is too large to safely confirm Revert all. Nothing was reverted; use per-file actions.");
    if (!run->status.success())
        return std::unexpected(fmt::format("Could not inspect Revert all: {}", utf8::trim_white_space(utf8::lossy_text(run->stderr))));
    return std::move(run->stdout);
}

std::expected<BulkRevertInspection, std::string> inspect_revert_all(
    const fs::path& cwd, const BulkRevertLimits& bounds, const GitWorkspaceLimits& limits)
{
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(bounds.time);
    auto start = read_checkout_start(cwd, deadline, bounds);
    if (!start) {
        auto by_steps = read_checkout_start_by_steps(cwd, deadline, bounds, limits);
        if (!by_steps)
            return std::unexpected(by_steps.error());
        start = std::move(*by_steps);
    }
    // These names refer to the members of `start`, and the lambda uses `root` through them, so
    // nothing may be moved out before the last read.
    auto& [root, common_dir, head, branch] = *start;
    auto read = [&](const std::vector<std::string>& arguments) { return bulk_revert_read(root, arguments, deadline, bounds); };

    auto status_listing = read(status_arguments);
    if (!status_listing)
        return std::unexpected(status_listing.error());
    auto changed = bulk_changed_paths(*status_listing);
    if (!changed)
        return std::unexpected(changed.error());
    if (changed->empty())
        return std::unexpected("There are no changes to revert.");
    std::size_t path_bytes = 0;
    for (const auto& path : *changed)
        path_bytes += path.size();
    // The changed paths go onto the command lines of `ls-files` and `ls-tree`, and the restored
    // ones onto that of the final `restore`; the system limits how long those can be.
    if (changed->size() > bounds.most_paths || path_bytes > bounds.most_path_bytes)
        return std::unexpected("This checkout has too many changed paths to safely confirm Revert all. Nothing was "
                               "reverted; use per-file actions.");
    auto index_listing = read(index_arguments(*changed));
    if (!index_listing)
        return std::unexpected(index_listing.error());
    auto indexed = bulk_index_set(*index_listing);
    if (!indexed)
        return std::unexpected(indexed.error());

    // `-r` lists files inside folders by their full path, the form the changes list uses. Changed
    // paths that HEAD lacks give no entry.
    std::vector<std::string> tree_arguments { "--literal-pathspecs", "ls-tree", "-r", "--name-only", "-z", head, "--" };
    tree_arguments.insert(tree_arguments.end(), changed->begin(), changed->end());
    auto tree = read(tree_arguments);
    if (!tree)
        return std::unexpected(tree.error());
    std::set<std::string> saved;
    for (auto piece : nul_separated(*tree)) {
        if (!utf8::is_valid(piece))
            return std::unexpected(unicode_sentence);
        saved.emplace(piece);
    }

    auto walked = walk_changed_paths(root, *changed, saved, *indexed, deadline, bounds);
    if (!walked)
        return std::unexpected(walked.error());
    // One more listing: HEAD and its branch first, then the changes and the index entries of
    // the changed paths, all as they were.
    auto status_again = read(status_arguments);
    if (!status_again)
        return std::unexpected(status_again.error());
    // Looked at ahead of the full comparison so that a moved HEAD or branch gets its own sentence.
    if (!listing_names_checkout(*status_again, head, branch))
        return std::unexpected(repository_changed_sentence);
    if (*status_again != *status_listing)
        return std::unexpected("The repository changed while Revert all was inspected. Nothing was reverted; refresh and try again.");

    return BulkRevertInspection { std::move(root), std::move(common_dir), std::move(head), std::move(*index_listing),
        std::move(*status_listing), std::move(*changed), std::move(walked->restore_paths),
        std::move(walked->preserved_paths), std::move(walked->identities), std::move(branch) };
}

std::expected<RevertAllPreview, std::string> revert_all_preview_sync(RevertConfirmations& confirmations,
    const fs::path& cwd, const BulkRevertLimits& bounds, const GitWorkspaceLimits& limits)
{
    auto inspection = inspect_revert_all(cwd, bounds, limits);
    if (!inspection)
        return std::unexpected(inspection.error());
    // Copied before the next step moves the inspection into the confirmations; the token is filled
    // in once issued.
    RevertAllPreview preview { {}, inspection->restore_paths, inspection->preserved_paths, inspection->head_oid,
        inspection->branch };
    auto token = confirmations.revert_all().issue(confirmations.new_token(), std::move(*inspection));
    if (!token)
        return std::unexpected(token.error());
    preview.token = std::move(*token);
    return preview;
}

std::expected<GitCommandOutput, std::string> revert_all_sync(RevertConfirmations& confirmations, const fs::path& cwd,
    const std::string& token, const BulkRevertLimits& bounds, const GitWorkspaceLimits& limits)
{
    auto redeemed = confirmations.revert_all().redeem(token);
    if (!redeemed)
        return std::unexpected(redeemed.error());
    auto* kept = std::get_if<BulkRevertInspection>(&*redeemed);
    if (!kept)
        return std::unexpected(files_changed_during_confirmation_sentence);
    // The deadline starts anew and the bounds apply again, so a revert can be refused for time or
    // size although its preview passed; the sentence below covers that case too.
    auto fresh = inspect_revert_all(cwd, bounds, limits);
    if (!fresh)
        return std::unexpected(fmt::format("The repository or files changed during confirmation, or could not be safely "
                                           "rechecked. Nothing was reverted; refresh and confirm again.\n{}",
            fresh.error()));
    if (!fresh->same_as(*kept))
        return std::unexpected(files_changed_during_confirmation_sentence);

    // The commit is given by id, so both restore steps use the one that was compared, even if HEAD
    // moves in between.
    auto source = "--source=" + fresh->head_oid;
    // The dot stands for the whole tree under the root, which spares a long path list. Entries of
    // unchanged paths already equal the commit; staged new files lose their entry and become
    // untracked.
    auto index = run_workspace_git(fresh->root, { "--literal-pathspecs", "restore", source, "--staged", "--", "." }, limits);
    if (!index)
        return std::unexpected(fmt::format("Revert all did not finish resetting the index: {}\nGit may have changed "
                                           "staging, but this step does not remove working files. Refresh and inspect "
                                           "before trying again.",
            index.error()));
    // None of the changed paths is in HEAD. Git refuses a `restore` without paths, so the index
    // step's output is the whole answer.
    if (fresh->restore_paths.empty())
        return std::move(*index);
    // The paths are named one by one here, unlike in the index step, so that this step covers just
    // the list the user confirmed.
    std::vector<std::string> working_step { "--literal-pathspecs", "restore", source, "--worktree", "--" };
    working_step.insert(working_step.end(), fresh->restore_paths.begin(), fresh->restore_paths.end());
    auto working = run_workspace_git(fresh->root, working_step, limits);
    if (!working)
        return std::unexpected(fmt::format("Revert all reset the index, but restoring committed working files did not "
                                           "finish: {}\nSome tracked paths may have changed. Newly added and untracked "
                                           "files were not selected for removal. Refresh and inspect staged and working "
                                           "changes before trying again.",
            working.error()));
    return GitCommandOutput { index->stdout + working->stdout, index->stderr + working->stderr };
}

}
