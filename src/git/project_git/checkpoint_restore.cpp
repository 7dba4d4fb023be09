/*
 * Turns a project folder from one known Git tree into another, refusing beforehand where that
 * would take files outside the two trees. The public restores first write the folder's present
 * state as a tree and compare its id with the expected one. They then collect both path lists and
 * the differing entries and hand them to replace_listed_files, which checks, deletes, checks again
 * and finally writes through Git. The ways in differ in where the lists come from and which
 * private index does the writing. Errors travel back as text, and one raised after the deletions
 * have begun does not bring deleted files back.
 */
#include "git/project_git/checkpoint_restore.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <unordered_map>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "git/git_workspace/bounded_git.hpp"
#include "git/project_git/git_command.hpp"
#include "git/project_git/git_read.hpp"
#include "git/project_git/path_bytes.hpp"

namespace tavrin_vazi_lib::project_git {

namespace {

namespace fs = std::filesystem;

// A year, in effect no limit. In a restore the commands given it run after the removals are gone,
// so stopping one midway would leave the project between two states.
constexpr std::chrono::hours restore_write_time_limit { 24 * 365 };
constexpr std::size_t restore_write_output_cap = 1u << 20;
// Used where the caller names the expected tree; the next message is used where the tree comes
// from a safety checkpoint.
constexpr const char* project_changed_before_write = "The project changed after its safety checkpoint was created; no files were applied";
constexpr const char* project_changed_since_safety
    = "The project changed after its safety checkpoint was created; save a new safety checkpoint and try again";

/// The names of a relative path, without empty or "." components.
std::vector<std::string_view> path_names(std::string_view path)
{
    // The views point into the argument's storage and must not outlive it. "./a//b/" gives "a" and
    // "b"; a ".." component is kept as a name like the others.
    std::vector<std::string_view> names;
    while (!path.empty()) {
        auto slash = path.find('/');
        auto name = path.substr(0, slash);
        // Without a further slash the rest is the last name, so it is all consumed and the loop
        // ends; adding 1 to npos would wrap to 0 and consume nothing.
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
        if (!name.empty() && name != ".")
            names.push_back(name);
    }
    return names;
}

/// The plain forms of the path's parent folders, from the top down ("a", then "a/b" for a/b/c).
std::vector<std::string> parent_folders(std::string_view path)
{
    auto names = path_names(path);
    std::vector<std::string> parents;
    std::string folder;
    // The last name is the entry itself and is left out. Writing the bound as index + 1 keeps an
    // empty path from wrapping size() - 1 round to a huge number.
    for (std::size_t index = 0; index + 1 < names.size(); ++index) {
        if (!folder.empty())
            folder += '/';
        folder.append(names[index]);
        parents.push_back(folder);
    }
    return parents;
}

/// The link's own status under the root; nothing when it does not exist or cannot be read.
std::optional<fs::file_type> own_type(const fs::path& root, std::string_view relative)
{
    std::error_code error;
    // symlink_status does not follow a link in the last component, so a link to a folder is
    // reported as a link and not as a directory. Links higher up in the path are still followed,
    // which is why the callers look at the parents separately.
    auto status = fs::symlink_status(root / fs::path(std::string(relative)), error);
    if (error || status.type() == fs::file_type::not_found || status.type() == fs::file_type::none)
        return std::nullopt;
    return status.type();
}

/// The parent walk of the deletion: symbolic links and non-folders stop it.
std::expected<void, std::string> check_deletion_parents(const fs::path& root, std::string_view path)
{
    for (const auto& parent : parent_folders(path)) {
        // A missing parent passes, because then there is nothing below it to delete. A link has to
        // stop the walk: a deletion through it would land in the folder it points to, possibly
        // outside the project.
        auto type = own_type(root, parent);
        if (!type || *type == fs::file_type::directory)
            continue;
        if (*type == fs::file_type::symlink)
            return std::unexpected(
                fmt::format("Checkpoint restore stopped because {} is a symbolic-link directory", display_path(parent)));
        return std::unexpected(fmt::format("Checkpoint restore stopped because {} is not a directory", display_path(parent)));
    }
    return {};
}

std::string nested_refusal(std::string_view path)
{
    return fmt::format("Checkpoint restore cannot replace the nested repository or directory at {}", display_path(path));
}

/// One path the write-out changes: a file, link or submodule of the target tree.
struct WrittenEntry {
    // The path as Git spells it, relative to the root; plain_path is applied only for comparisons.
    std::string path;
    // Six octal digits such as "100644", the form in which --index-info reads it back.
    std::string mode;
    std::string id;
    // True for mode 160000, where the id names a commit of another repository and not file
    // content.
    bool submodule = false;
};

/// The target's entries that differ from the current tree by mode or content.
std::expected<std::vector<WrittenEntry>, std::string> changed_target_entries(
    const fs::path& root, const std::string& current_tree, const std::string& target_tree)
{
    // With -r files are listed in place of their folders, and -z leaves paths unquoted.
    // --no-renames turns a rename into a deletion plus an addition, so each record carries exactly
    // one path; a rename record would carry two and throw the parser out of step.
    auto run = run_git(root, { "diff-tree", "-r", "-z", "--no-renames", current_tree, target_tree });
    if (!run)
        return std::unexpected(run.error());
    if (!run->status.success()) {
        auto error = trimmed_git_text(run->stderr);
        if (error.empty())
            return std::unexpected(fmt::format("Git command failed: git diff-tree -r -z --no-renames {} {}",
                current_tree, target_tree));
        return std::unexpected(std::move(error));
    }
    // Records: ":old-mode new-mode old-id new-id status" NUL path NUL.
    std::vector<WrittenEntry> entries;
    std::string_view rest = run->stdout;
    while (!rest.empty()) {
        auto meta_end = rest.find('\0');
        if (meta_end == std::string_view::npos)
            break;
        auto meta = rest.substr(0, meta_end);
        rest.remove_prefix(meta_end + 1);
        auto path_end = rest.find('\0');
        auto path = rest.substr(0, path_end);
        rest.remove_prefix(path_end == std::string_view::npos ? rest.size() : path_end + 1);
        // 14 characters are the colon, two six-digit modes and the space between them, the least
        // that the substr below needs. Deleted paths have no target entry to write; the restore
        // finds its removals by comparing path lists instead.
        if (meta.size() < 14 || meta.front() != ':' || meta.back() == 'D')
            continue;
        // ":old-mode SP new-mode SP old-id SP new-id SP status"
        auto new_mode = meta.substr(8, 6);
        // The colon is at 0, the old mode at 1 to 6, the new mode at 8 to 13, and the old id
        // starts at 15. With 40-digit ids this search finds the space at 55, so the new id runs
        // from 56 to 95 and the next search finds the space at 96.
        auto new_id_start = meta.find(' ', 15);
        auto new_id_end = meta.find(' ', new_id_start + 1);
        if (new_id_start == std::string_view::npos || new_id_end == std::string_view::npos)
            continue;
        auto new_id = meta.substr(new_id_start + 1, new_id_end - new_id_start - 1);
        entries.push_back(
            WrittenEntry { std::string(path), std::string(new_mode), std::string(new_id), new_mode == "160000" });
    }
    return entries;
}

/// A file or submodule the write-out puts where a folder stands would take the folder and
/// everything in it: refused unless all its files are deleted first.
std::expected<void, std::string> check_replaced_folders(
    const fs::path& root, const std::vector<WrittenEntry>& written, const ProjectPathSet& removals)
{
    for (const auto& entry : written) {
        // own_type gives no value for a missing path, which compares unequal to directory and so
        // passes too.
        if (entry.submodule || own_type(root, entry.path) != fs::file_type::directory)
            continue;
        std::error_code error;
        fs::recursive_directory_iterator walk(root / entry.path, error);
        if (error)
            return std::unexpected(nested_refusal(entry.path));
        // A failed increment makes the iterator equal to the end, so the loop stops without
        // reaching the test in its body. The test after the loop catches that case; without it a
        // half-read folder would count as fully checked.
        for (auto end = fs::recursive_directory_iterator(); walk != end; walk.increment(error)) {
            if (error)
                return std::unexpected(nested_refusal(entry.path));
            // Folders are passed over because only what they contain matters. is_directory follows
            // links, so a link to a folder is singled out and has to be among the removals like a
            // file.
            if (walk->is_directory(error) && !walk->is_symlink(error))
                continue;
            // If the target has a file "docs" while the folder holds docs/a.md and docs/notes.txt,
            // and only docs/a.md is being removed, docs/notes.txt causes the refusal.
            auto relative = walk->path().lexically_relative(root).string();
            if (!removals.contains(plain_path(relative)))
                return std::unexpected(nested_refusal(entry.path));
        }
        if (error)
            return std::unexpected(nested_refusal(entry.path));
    }
    return {};
}

/// Deletes the removal paths, sorted by their bytes, and the folders they leave empty.
std::expected<void, std::string> delete_removals(const fs::path& root, const std::vector<std::string>& sorted)
{
    for (const auto& path : sorted) {
        // Repeats the test of check_removals for each path right before its deletion, since the
        // folder may have changed after the first look. An error here leaves the paths earlier in
        // the list deleted.
        if (auto parents = check_deletion_parents(root, path); !parents)
            return parents;
        auto type = own_type(root, path);
        // A file that is already gone counts as done, and its folders are then not tidied up.
        if (!type)
            continue;
        if (*type == fs::file_type::directory)
            return std::unexpected(nested_refusal(path));
        std::error_code error;
        auto full = root / fs::path(path);
        fs::remove(full, error);
        if (error)
            return std::unexpected(fmt::format("Could not restore {}: {}", display_path(path), error.message()));
        // Climbs from the deleted file towards the root: for a/b/c it tries a/b, then a.
        // fs::remove refuses a folder that still has content, which ends the climb and is not
        // reported as an error. The root itself is never removed, and has_relative_path stops the
        // loop at the top of the file system, where parent_path returns the same path again.
        for (auto folder = full.parent_path(); folder != root && folder.has_relative_path();
             folder = folder.parent_path()) {
            if (!fs::remove(folder, error) || error)
                break;
        }
    }
    return {};
}

/// Puts NUL-ended `--index-info` records into `index`.
std::expected<void, std::string> stage_records(const fs::path& root, const fs::path& index, std::string records)
{
    // The records go in through standard input, so their number is not bound by the length of a
    // command line. GIT_INDEX_FILE directs the change to the private index and leaves the user's
    // own staging area alone.
    auto command = git_command(root);
    command.arg("update-index").arg("-z").arg("--index-info");
    command.env("GIT_INDEX_FILE", index.string());
    auto staged = git_workspace::run_bounded_git_command(
        std::move(command), restore_write_time_limit, restore_write_output_cap, std::move(records));
    if (!staged)
        return std::unexpected(staged.error());
    if (!staged->status.success()) {
        // Git's own message is preferred; the command line stands in when Git failed without
        // printing one.
        auto error = trimmed_git_text(staged->stderr);
        if (error.empty())
            return std::unexpected("Git command failed: git update-index -z --index-info");
        return std::unexpected(std::move(error));
    }
    return {};
}

/// Writes the given entries through `index`, which is made to hold exactly them: the
/// write-out then costs what changed, not the size of the project.
std::expected<void, std::string> write_entries(
    const fs::path& root, const fs::path& index, const std::vector<WrittenEntry>& entries)
{
    if (entries.empty())
        return {};
    // Each record reads mode, space, id, tab, path, NUL. The NUL ending lets a path contain tabs
    // or newlines.
    std::string records;
    for (const auto& entry : entries) {
        records += entry.mode;
        records += ' ';
        records += entry.id;
        records += '\t';
        records += entry.path;
        records += '\0';
    }
    if (auto staged = stage_records(root, index, std::move(records)); !staged)
        return staged;
    // --all writes whatever the index holds, so the index must be new or empty before the records
    // are staged; entries already in it would be written out as well. --force replaces files that
    // exist.
    if (auto written = git_stdout(root, { "checkout-index", "--all", "--force" }, index); !written)
        return std::unexpected(written.error());
    return {};
}

/// The paths of `tree`: `known` when given (checked as a listing is), else listed by Git.
std::expected<std::vector<std::string>, std::string> tree_paths(
    const fs::path& root, const std::string& tree, std::optional<std::vector<std::string>> known)
{
    if (!known)
        return list_checkpoint_files(root, tree);
    // Paths supplied by a caller pass the same check as listed ones, and the first one refused
    // fails the whole list before a file is touched.
    for (const auto& path : *known) {
        if (auto plain = check_checkpoint_path(path); !plain)
            return std::unexpected(plain.error());
    }
    return std::move(*known);
}

/// How the changed entries reach the working folder once nothing stands in their way.
using EntryWriter = std::function<std::expected<void, std::string>(
    const std::vector<WrittenEntry>& written, const std::vector<std::string>& removed)>;

/// Makes the project's files, the paths `current` of the expected tree, those of the
/// target's paths `target`: `written` are the target's entries that differ from the
/// expected tree's, written by `write`.
std::expected<std::uint64_t, std::string> replace_listed_files(const fs::path& root,
    const std::vector<std::string>& current, const std::vector<std::string>& target,
    const std::vector<WrittenEntry>& written, const EntryWriter& write)
{
    // Take current files a and b/c and target files a and b. The only removal is b/c; the folder b
    // passes check_replaced_folders because all its files go; deleting b/c also removes the
    // emptied b; then the file b is written and 2 is returned.
    auto known = project_path_set(current);
    auto target_set = project_path_set(target);
    std::vector<std::string> removals;
    for (const auto& path : current) {
        // Compared in plain form but kept as spelled in the list, since that spelling is what gets
        // deleted and handed to the writer.
        if (!target_set.contains(plain_path(path)))
            removals.push_back(path);
    }
    // Lets the first round of checks excuse what the deletion will clear away: when file b gives
    // way to b/c, b is a non-folder parent of a target path but is on its way out.
    auto removal_set = project_path_set(removals);
    std::sort(removals.begin(), removals.end());

    // Everything that could stop the restore is looked at before the first file goes.
    if (auto checked = check_replaceable_parents(root, target, removal_set); !checked)
        return std::unexpected(checked.error());
    if (auto checked = check_ignored_overwrites(root, target, known, removal_set); !checked)
        return std::unexpected(checked.error());
    if (auto checked = check_removals(root, removals); !checked)
        return std::unexpected(checked.error());
    if (auto checked = check_replaced_folders(root, written, removal_set); !checked)
        return std::unexpected(checked.error());

    // The first step that changes the project. Errors above this line leave the files as they
    // were.
    if (auto deleted = delete_removals(root, removals); !deleted)
        return std::unexpected(deleted.error());

    // The same checks with nothing excused: the removals must really be gone by now, and a link or
    // unknown file that turned up meanwhile stops the restore before the writer runs.
    if (auto checked = check_replaceable_parents(root, target, {}); !checked)
        return std::unexpected(checked.error());
    if (auto checked = check_ignored_overwrites(root, target, known, {}); !checked)
        return std::unexpected(checked.error());

    if (auto wrote = write(written, removals); !wrote)
        return std::unexpected(wrote.error());
    // Counts all files of the target, including those that were already right and were not
    // rewritten.
    return target.size();
}

/// Writes entries through a fresh private index holding exactly them.
std::expected<void, std::string> write_through_fresh_index(const fs::path& root, const std::vector<WrittenEntry>& written)
{
    auto index = temporary_index_path();
    if (!index)
        return std::unexpected(index.error());
    return write_entries(root, index->path(), written);
}

/// The replacement once the current tree is known to be `expected_tree`; the paths of either
/// tree, when known, spare listing it.
std::expected<std::uint64_t, std::string> replace_project_files(const fs::path& root, const std::string& expected_tree,
    const std::string& target_tree, std::optional<std::vector<std::string>> current_paths = std::nullopt,
    std::optional<std::vector<std::string>> target_paths = std::nullopt)
{
    // Both path lists and the differing entries are complete before the replacement starts, so a
    // failing Git query leaves the project untouched. Callers must have compared the project with
    // expected_tree first, because the differences are worked out from that tree and not from the
    // files on disk.
    auto current = tree_paths(root, expected_tree, std::move(current_paths));
    if (!current)
        return std::unexpected(current.error());
    auto target = tree_paths(root, target_tree, std::move(target_paths));
    if (!target)
        return std::unexpected(target.error());
    auto written = changed_target_entries(root, expected_tree, target_tree);
    if (!written)
        return std::unexpected(written.error());
    // The removed paths are ignored here because a fresh index never contained them.
    return replace_listed_files(root, *current, *target, *written,
        [&](const std::vector<WrittenEntry>& entries, const std::vector<std::string>&) {
            return write_through_fresh_index(root, entries);
        });
}

/// The entries of `target` that differ from those of `current` by mode or content, as the
/// write-out takes them.
std::vector<WrittenEntry> changed_index_entries(const std::vector<IndexEntry>& current, const std::vector<IndexEntry>& target)
{
    // Keys and pointers refer into `current`, which must stay unchanged while the map is in use.
    std::unordered_map<std::string_view, const IndexEntry*> by_path;
    by_path.reserve(current.size());
    for (const auto& entry : current)
        by_path.emplace(entry.path, &entry);
    std::vector<WrittenEntry> written;
    // Paths found only in `current` produce nothing here; they are the caller's removals. A
    // numeric mode of 0100644 becomes "100644", and one whose type bits are 0160000 marks a
    // submodule.
    for (const auto& entry : target) {
        auto found = by_path.find(entry.path);
        if (found != by_path.end() && *found->second == entry)
            continue;
        // Git keeps the mode's type bits; trees name it by its six octal digits.
        written.push_back(WrittenEntry { entry.path, fmt::format("{:06o}", entry.mode), entry.id, (entry.mode & 0170000) == 0160000 });
    }
    return written;
}

std::expected<void, std::string> write_from_index(
    const fs::path& root, const fs::path& index, const std::vector<WrittenEntry>& entries);

/// Brings `index` from the current tree's entries to the target's (`entries` written, the
/// `removed` paths dropped; `tree` names the target's id size), then writes the entries'
/// files from it.
std::expected<void, std::string> write_through_index(const fs::path& root, const fs::path& index,
    const std::vector<WrittenEntry>& entries, const std::vector<std::string>& removed, const std::string& tree)
{
    // Only when both lists are empty is the index already right. With removals alone it still has
    // to lose those paths, and write_from_index then returns at once.
    if (entries.empty() && removed.empty())
        return {};
    std::string records;
    // A record with mode 0 takes its path out of the index, but Git still expects an id of full
    // length in it: 40 digits for SHA-1 repositories, 64 for SHA-256. The tree's id has the right
    // length for this repository.
    std::string zero_id(tree.size(), '0');
    for (const auto& path : removed)
        records.append("0 ").append(zero_id).append("\t").append(path).append(1, '\0');
    for (const auto& entry : entries)
        records.append(entry.mode).append(" ").append(entry.id).append("\t").append(entry.path).append(1, '\0');
    if (auto staged = stage_records(root, index, std::move(records)); !staged)
        return staged;
    return write_from_index(root, index, entries);
}

/// The paths of `entries`, checked as a listing is.
std::expected<std::vector<std::string>, std::string> checked_entry_paths(const std::vector<IndexEntry>& entries)
{
    // The order of the entries is kept, so two results can be compared directly to see whether two
    // states have the same paths.
    std::vector<std::string> paths;
    paths.reserve(entries.size());
    for (const auto& entry : entries) {
        if (auto plain = check_checkpoint_path(entry.path); !plain)
            return std::unexpected(plain.error());
        paths.push_back(entry.path);
    }
    return paths;
}

/// Writes the entries' files from `index`, which holds them among others, and records their
/// file status there.
std::expected<void, std::string> write_from_index(
    const fs::path& root, const fs::path& index, const std::vector<WrittenEntry>& entries)
{
    if (entries.empty())
        return {};
    std::string paths;
    for (const auto& entry : entries)
        paths.append(entry.path).append(1, '\0');
    // The index also holds unchanged files, so the wanted paths are named on standard input
    // instead of using --all. --index stores the status of each written file in the index, which
    // lets Git later recognise it as unchanged without reading it.
    auto command = git_command(root);
    command.arg("checkout-index").arg("--force").arg("--index").arg("-z").arg("--stdin");
    command.env("GIT_INDEX_FILE", index.string());
    auto written = git_workspace::run_bounded_git_command(
        std::move(command), restore_write_time_limit, restore_write_output_cap, std::move(paths));
    if (!written)
        return std::unexpected(written.error());
    if (!written->status.success()) {
        auto error = trimmed_git_text(written->stderr);
        if (error.empty())
            return std::unexpected("Git command failed: git checkout-index --force --index -z --stdin");
        return std::unexpected(std::move(error));
    }
    return {};
}

}

// The common key for comparing paths from different sources: "./src//a.txt" and "src/a.txt" both
// become "src/a.txt". It works on the text alone, without resolving ".." or links, and a path of
// only "." components becomes empty.
std::string plain_path(std::string_view path)
{
    std::string plain;
    for (auto name : path_names(path)) {
        if (!plain.empty())
            plain += '/';
        plain.append(name);
    }
    return plain;
}

// Spellings of the same plain path collapse into one element, so the set can be smaller than the
// list. Lookups must use the plain form as well.
ProjectPathSet project_path_set(const std::vector<std::string>& paths)
{
    ProjectPathSet set;
    set.reserve(paths.size());
    for (const auto& path : paths)
        set.insert(plain_path(path));
    return set;
}

// A parent passes when it is missing, is a real folder, or is in `replaceable`. A link to a folder
// does not count as a folder, since writing below it would reach whatever it points to.
std::expected<void, std::string> check_replaceable_parents(
    const fs::path& root, const std::vector<std::string>& paths, const ProjectPathSet& replaceable)
{
    // Many paths share their folders; each folder's answer does not change within one check.
    ProjectPathSet passed;
    for (const auto& path : paths) {
        for (auto& parent : parent_folders(path)) {
            if (passed.contains(parent))
                continue;
            auto type = own_type(root, parent);
            if (type && *type != fs::file_type::directory && !replaceable.contains(parent))
                return std::unexpected(fmt::format(
                    "Checkpoint restore cannot safely replace {} because it may contain ignored or external files",
                    display_path(parent)));
            // Moved only after the last use of `parent`; just parents that passed are remembered,
            // as a failing one has already ended the check.
            passed.insert(std::move(parent));
        }
    }
    return {};
}

std::expected<void, std::string> check_ignored_overwrites(const fs::path& root,
    const std::vector<std::string>& paths, const ProjectPathSet& known, const ProjectPathSet& skip)
{
    for (const auto& path : paths) {
        // A path below something about to be removed is not looked up: if b is a link to be
        // deleted, b/c would be searched for in the link's target and could find an unrelated file
        // there.
        if (!skip.empty()) {
            auto parents = parent_folders(path);
            if (std::any_of(parents.begin(), parents.end(), [&](const auto& parent) { return skip.contains(parent); }))
                continue;
        }
        // The project's own files may be overwritten whatever stands there now.
        if (known.contains(plain_path(path)))
            continue;
        auto type = own_type(root, path);
        // A folder standing at the path is not judged here; replace_listed_files leaves that to
        // check_replaced_folders, which looks at its contents.
        if (!type || *type == fs::file_type::directory)
            continue;
        return std::unexpected(fmt::format("Checkpoint restore cannot overwrite the ignored file at {}", display_path(path)));
    }
    return {};
}

// Looks for the same obstacles as delete_removals without changing anything, so a nested folder
// late in the list is found before the first file is gone. Missing paths pass.
std::expected<void, std::string> check_removals(const fs::path& root, const std::vector<std::string>& sorted_removals)
{
    for (const auto& path : sorted_removals) {
        if (auto parents = check_deletion_parents(root, path); !parents)
            return parents;
        if (own_type(root, path) == fs::file_type::directory)
            return std::unexpected(nested_refusal(path));
    }
    return {};
}

// Only writes: files absent from `tree` are not deleted, and none of the overwrite checks run
// here. `index` must hold no entries yet, because write_entries checks out everything in it.
// `count` is handed back as given once the writing succeeds.
std::expected<std::uint64_t, std::string> checkout_tree_files(const fs::path& root, const std::string& current_tree,
    const std::string& tree, const fs::path& index, std::uint64_t count)
{
    auto entries = changed_target_entries(root, current_tree, tree);
    if (!entries)
        return std::unexpected(entries.error());
    if (auto written = write_entries(root, index, *entries); !written)
        return std::unexpected(written.error());
    return count;
}

std::expected<IndexedProjectTree, std::string> require_safety_tree(
    const fs::path& root, const CheckpointHead& head, const std::string& safety_tree)
{
    auto current = write_project_tree_indexed(root, head, safety_tree);
    if (!current)
        return std::unexpected(current.error());
    // A tree id is computed from the paths, modes and contents beneath it, so comparing two ids
    // compares the whole recorded state.
    if (current->tree != safety_tree)
        return std::unexpected(project_changed_since_safety);
    return current;
}

std::expected<std::string, std::string> require_current_safety_checkpoint(
    const fs::path& root, std::string_view safety_identity)
{
    auto ref = checkpoint_ref(safety_identity, "after");
    if (!ref)
        return std::unexpected(ref.error());
    // The suffix leads from the checkpoint's commit to its tree. A failed lookup is reported as a
    // missing safety checkpoint, not with Git's own text.
    auto safety_tree = git_stdout(root, { "rev-parse", "--verify", *ref + "^{tree}" });
    if (!safety_tree)
        return std::unexpected("A current safety checkpoint is required before changing the project");
    auto current = write_project_tree(root);
    if (!current)
        return std::unexpected(current.error());
    if (*current != *safety_tree)
        return std::unexpected(project_changed_since_safety);
    return std::move(*safety_tree);
}

std::expected<std::uint64_t, std::string> restore_project_tree(
    const fs::path& root, const std::string& expected_tree, const std::string& target_tree)
{
    auto current = write_project_tree(root);
    if (!current)
        return std::unexpected(current.error());
    if (*current != expected_tree)
        return std::unexpected(project_changed_before_write);
    // No path lists are passed, so both trees are listed through Git; restore_project_tree_listed
    // reuses the paths it gets from writing the current tree.
    return replace_project_files(root, expected_tree, target_tree);
}

std::expected<std::uint64_t, std::string> restore_project_tree_listed(const fs::path& root,
    const CheckpointHead& head, const std::string& expected_tree, const std::string& target_tree,
    std::optional<std::vector<std::string>> target_paths)
{
    auto current = write_project_tree_indexed(root, head, expected_tree);
    if (!current)
        return std::unexpected(current.error());
    if (current->tree != expected_tree)
        return std::unexpected(project_changed_before_write);
    return replace_project_files(root, expected_tree, target_tree, std::move(current->paths), std::move(target_paths));
}

std::expected<std::uint64_t, std::string> restore_project_index(const fs::path& root, const CheckpointHead& head,
    const std::string& expected_tree, const std::vector<IndexEntry>& expected_entries, const fs::path& target_index,
    const std::vector<IndexEntry>& target_entries)
{
    auto current = write_project_tree_indexed(root, head, expected_tree, &expected_entries);
    if (!current)
        return std::unexpected(current.error());
    if (current->tree != expected_tree)
        return std::unexpected(project_changed_before_write);
    // When the result brings no entry list of its own, the expected entries stand in for it; the
    // trees have just been found equal.
    auto current_paths = checked_entry_paths(current->entries ? *current->entries : expected_entries);
    if (!current_paths)
        return std::unexpected(current_paths.error());
    auto target_paths = checked_entry_paths(target_entries);
    if (!target_paths)
        return std::unexpected(target_paths.error());
    // Both states are at hand as entry lists, so the differences are found in memory without
    // running diff-tree.
    auto written = changed_index_entries(expected_entries, target_entries);
    // target_index must already hold the target's entries, because the writer only names paths and
    // Git takes mode and content from that index.
    auto count = replace_listed_files(root, *current_paths, *target_paths, written,
        [&](const std::vector<WrittenEntry>& entries, const std::vector<std::string>&) {
            return write_from_index(root, target_index, entries);
        });
    // A failed replacement returns before target_index is kept, as its entries would not match the
    // files on disk.
    if (!count)
        return count;
    // The index now holds the project's files as they stand, their status data included.
    keep_project_index(head, target_index, current->head_paths && *current_paths == *target_paths);
    return count;
}

std::expected<CheckpointSnapshot, std::string> restore_checkpoint_snapshot(
    std::string_view identity, const std::string& folder, std::string_view target, std::string_view safety_identity)
{
    auto target_ref = checkpoint_ref(identity, target);
    if (!target_ref)
        return std::unexpected(target_ref.error());
    auto safety_ref = checkpoint_ref(safety_identity, "after");
    if (!safety_ref)
        return std::unexpected(safety_ref.error());
    auto root = checkpoint_repo(folder);
    if (!root)
        return std::unexpected(root.error());
    auto commit = git_stdout(*root, { "rev-parse", "--verify", *target_ref + "^{commit}" });
    if (!commit)
        return std::unexpected("That checkpoint snapshot is no longer available");
    // Resolved from the commit id just read and not from the ref again, so the returned commit and
    // the restored tree belong together even if the ref moves in between.
    auto target_tree = git_stdout(*root, { "rev-parse", "--verify", *commit + "^{tree}" });
    if (!target_tree)
        return std::unexpected(target_tree.error());
    auto safety_tree = git_stdout(*root, { "rev-parse", "--verify", *safety_ref + "^{tree}" });
    if (!safety_tree)
        return std::unexpected("A current safety checkpoint is required before restoring");
    auto head = checkpoint_head(*root);
    auto current = write_project_tree_indexed(*root, head, *safety_tree);
    if (!current)
        return std::unexpected(current.error());
    if (current->tree != *safety_tree)
        return std::unexpected(project_changed_since_safety);
    // The tree just written is the replacement's starting point: writing it once more
    // would only prove again what the line above proved. Its private index is brought to the
    // target and writes the changed files, so that it then holds the project as it stands.
    auto current_paths = tree_paths(*root, *safety_tree, std::move(current->paths));
    // From here to the replacement only data is gathered; an error still leaves the files as they
    // were.
    if (!current_paths)
        return std::unexpected(current_paths.error());
    auto target_paths = list_checkpoint_files(*root, *target_tree);
    if (!target_paths)
        return std::unexpected(target_paths.error());
    auto written = changed_target_entries(*root, *safety_tree, *target_tree);
    if (!written)
        return std::unexpected(written.error());
    const auto& index = current->index.path();
    // This index starts with the current project's entries, so unlike a fresh one it must also
    // drop the removed paths. Otherwise it would go on listing files that no longer exist.
    auto count = replace_listed_files(*root, *current_paths, *target_paths, *written,
        [&](const std::vector<WrittenEntry>& entries, const std::vector<std::string>& removed) {
            return write_through_index(*root, index, entries, removed, *target_tree);
        });
    if (!count)
        return std::unexpected(count.error());
    // True when the target is the very tree of `head`. Otherwise an earlier true is carried over
    // only if the path lists are identical, as when the restore changes the content of a file but
    // adds and removes none.
    bool head_paths = (head.tree && *head.tree == *target_tree) || (current->head_paths && *current_paths == *target_paths);
    keep_project_index(head, index, head_paths, *target_tree);
    CheckpointSnapshot snapshot;
    // The commit id can be moved out now because its last use was the tree lookup above.
    snapshot.commit = std::move(*commit);
    snapshot.repo_root = utf8::path_text(*root);
    snapshot.file_count = *count;
    // On a detached HEAD symbolic-ref finds no branch, and in a repository without commits
    // rev-parse finds no HEAD. Neither is tested here, so neither turns a finished restore into an
    // error.
    snapshot.branch = optional_git_stdout(*root, { "symbolic-ref", "--short", "-q", "HEAD" });
    snapshot.head = optional_git_stdout(*root, { "rev-parse", "--verify", "HEAD" });
    return snapshot;
}

}
