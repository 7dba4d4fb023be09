#pragma once

// Checkpoints: the project's files saved as a parentless commit under a private reference,
// without touching the branch, HEAD, the user's index or the working files. Everything here
// blocks: call it on a blocking worker.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::project_git {

/// What a capture (and a restore) answers.
struct CheckpointSnapshot {
    std::string commit;
    std::string repo_root;
    std::uint64_t file_count = 0;
    std::optional<std::string> branch;
    std::optional<std::string> head;
};

/// Members in their documented order; absent values are null.
nlohmann::ordered_json to_json(const CheckpointSnapshot& snapshot);

/// "refs/brenvolt/checkpoints/{identity}/{phase}"; the identity is checked first.
std::expected<std::string, std::string> checkpoint_ref(std::string_view identity, std::string_view phase);

/// The canonical repository root, which the project folder must be.
std::expected<std::filesystem::path, std::string> checkpoint_repo(const std::string& folder);

/// A checked repository root and its shared Git folder (canonical; absent when the run that
/// found the root could not also say it).
struct CheckpointRepo {
    std::filesystem::path root;
    std::optional<std::filesystem::path> common_dir;
};

/// `checkpoint_repo` that also reads the shared Git folder in the same run.
std::expected<CheckpointRepo, std::string> checkpoint_repo_with_common_dir(const std::string& folder);

/// What writing a work tree's files needs of its HEAD: HEAD's tree, the user's index file and
/// the work tree's own Git folder; HEAD's commit and branch too when the run that found them
/// read them.
struct CheckpointHead {
    std::optional<std::string> tree;
    std::optional<std::filesystem::path> index_file;
    std::optional<std::filesystem::path> git_dir;
    bool head_read = false;
    std::optional<std::string> commit;
    std::optional<std::string> branch;
};

/// A checked repository root with its shared Git folder and its HEAD.
struct OpenedCheckpointRepo {
    CheckpointRepo repo;
    CheckpointHead head;
};

/// `checkpoint_repo_with_common_dir` that also reads HEAD, in the same run when it can.
std::expected<OpenedCheckpointRepo, std::string> open_checkpoint_repo(const std::string& folder);

/// A private index file for one operation: "brenvolt-checkpoint-{uuid}.index" inside a fresh
/// 0700 folder of the system's temporary folder. The index, Git's lock file beside it and
/// the folder go when this goes.
class TemporaryIndex {
public:
    TemporaryIndex(TemporaryIndex&& other) noexcept;
    TemporaryIndex& operator=(TemporaryIndex&& other) noexcept;
    TemporaryIndex(const TemporaryIndex&) = delete;
    TemporaryIndex& operator=(const TemporaryIndex&) = delete;
    ~TemporaryIndex();

    const std::filesystem::path& path() const { return m_path; }
    /// Git's lock file for this index (its extension replaced by "index.lock").
    std::filesystem::path lock_path() const;

private:
    friend std::expected<TemporaryIndex, std::string> temporary_index_path();
    explicit TemporaryIndex(std::filesystem::path folder, std::filesystem::path path);
    void remove() noexcept;

    std::filesystem::path m_folder;
    std::filesystem::path m_path;
};

/// A fresh private index path. Fails only when the system has no random bytes or no room
/// for the folder.
std::expected<TemporaryIndex, std::string> temporary_index_path();

/// The tree of HEAD updated with everything "git add -A" would record for the whole folder,
/// written through a private index.
std::expected<std::string, std::string> write_project_tree(const std::filesystem::path& root);

/// One entry of a tree as an index file holds it: its path (Git's bytes), its mode as Git
/// stores it (0100644, 0100755, 0120000, 0160000) and its object id in hexadecimal.
struct IndexEntry {
    std::string path;
    std::uint32_t mode = 0;
    std::string id;

    bool operator==(const IndexEntry&) const = default;
};

/// The entries of the tree an index file forms, in Git's order (ids of `hash_size` bytes);
/// nothing when it holds anything but plain entries of a tree.
std::optional<std::vector<IndexEntry>> index_tree_entries(const std::filesystem::path& index, std::size_t hash_size);

/// A written project tree with the number of its file entries when it came for free.
struct ProjectTree {
    std::string tree;
    std::optional<std::uint64_t> file_count;
};

/// `write_project_tree` that also counts the tree's entries from the private index when the
/// index can be read.
std::expected<ProjectTree, std::string> write_project_tree_counted(const std::filesystem::path& root);

/// A project tree written through a private index that stays with the caller: its entries
/// are the tree's, with the status data of the files they were read from.
struct IndexedProjectTree {
    std::string tree;
    TemporaryIndex index;
    /// The tree's paths in Git's order (Git's bytes, not checked), read from the index when
    /// it could be.
    std::optional<std::vector<std::string>> paths;
    /// False when the id came from the index's cached tree data without the tree being
    /// written (its objects may be gone).
    bool stored = true;
    /// The index's entries, when it could be read.
    std::optional<std::vector<IndexEntry>> entries;
    /// Whether its paths are exactly those of HEAD's tree (false when not known).
    bool head_paths = false;
};

/// `write_project_tree` for a root whose HEAD was read already, keeping its private index.
/// When the files still form `expected` (a stored tree), Git is not asked to write it again;
/// `expected_entries`, the entries `expected` is known to hold, spare writing it when the
/// index's cached tree data no longer names the whole tree.
std::expected<IndexedProjectTree, std::string> write_project_tree_indexed(const std::filesystem::path& root,
    const CheckpointHead& head, const std::optional<std::string>& expected = std::nullopt,
    const std::vector<IndexEntry>* expected_entries = nullptr);

/// Keeps `index`, whose entries are the project's files as they now stand, as the private
/// index the work tree's next checkpoint starts from; `head_paths` when its paths are exactly
/// those of HEAD's tree. A failure only costs the next checkpoint time.
void keep_project_index(const CheckpointHead& head, const std::filesystem::path& index, bool head_paths,
    const std::optional<std::string>& tree = std::nullopt);

/// HEAD's tree, the index file and the Git folder of a repository root, read in one run
/// (nothing of them when that run fails).
CheckpointHead checkpoint_head(const std::filesystem::path& root);

/// The paths of the tree the index file was just written to, in Git's order, read from the
/// index itself (ids of `hash_size` bytes); nothing when it holds anything else.
std::optional<std::vector<std::string>> index_tree_paths(const std::filesystem::path& index, std::size_t hash_size);

/// Refuses a path of a tree listing that is not a plain relative path.
std::expected<void, std::string> check_checkpoint_path(std::string_view path);

/// Records the folder's files as a checkpoint commit under the identity and phase.
std::expected<CheckpointSnapshot, std::string> capture_checkpoint_snapshot(
    std::string_view identity, const std::string& folder, std::string_view phase, const std::string& label);

/// The file paths of a tree (or commit) in Git's order, as Git's bytes (not necessarily
/// UTF-8); refused when one is not a plain relative path.
std::expected<std::vector<std::string>, std::string> list_checkpoint_files(
    const std::filesystem::path& root, const std::string& tree);

}
