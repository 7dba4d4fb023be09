/*
 * Implements the stores' shared owner, the path check and the working file identity on which both
 * reverts rely. The identity is taken in two halves around a Git hash: the first checks the path
 * and records the file's status, the second checks both again and accepts the hash only if the
 * status is unchanged. Absent files and symlinks need no hash, so the first half answers them
 * completely. Splitting it this way lets a caller hash one file, as `working_file_identity` does,
 * or run the hashing itself between the halves. Failures come back as sentences in the `expected`,
 * except for a failing random source, which throws.
 */
#include "git/git_workspace/revert_confirmation.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "git/git_workspace/revert.hpp"
#include "git/git_workspace/revert_all.hpp"
#include "git/git_workspace/workspace_frame.hpp"
#include "ipc/shared_state.hpp"

namespace tavrin_vazi_lib::git_workspace {

namespace {

namespace fs = std::filesystem;

// Issuing a 65th live token evicts the oldest one, whose revert is then refused as expired or
// already used.
constexpr std::size_t single_path_capacity = 64;
constexpr std::size_t revert_all_capacity = 8;
constexpr std::size_t longest_revert_path = 4096;

// Folds only ASCII letters, so ".GIT" and ".Git" match while ".gitignore" fails on its length.
bool is_git_folder_name(std::string_view piece)
{
    if (piece.size() != 4)
        return false;
    constexpr std::string_view git = ".git";
    for (std::size_t at = 0; at < 4; ++at) {
        char c = piece[at];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != git[at])
            return false;
    }
    return true;
}

// Keeps empty pieces, which the path check needs in order to refuse them: "a//b" gives "a", "",
// "b", and "a/" gives "a", "". The pieces are views into `path` and must not outlive it.
std::vector<std::string_view> slash_pieces(std::string_view path)
{
    std::vector<std::string_view> pieces;
    while (true) {
        auto slash = path.find('/');
        pieces.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos)
            return pieces;
        path.remove_prefix(slash + 1);
    }
}

std::string inspect_failure(int error)
{
    return fmt::format("Could not inspect the file to revert: {}", std::generic_category().message(error));
}

/// A link target as path pieces: empty and "." pieces after the first dropped, a leading slash kept.
std::vector<std::string_view> target_pieces(std::string_view target)
{
    std::vector<std::string_view> pieces;
    if (target.starts_with('/'))
        pieces.emplace_back("/");
    for (auto piece : slash_pieces(target)) {
        // "./a//b/" becomes ".", "a", "b", and "/./a" becomes "/", "a". A ".." piece stays,
        // because dropping it together with its parent could name another place when that parent
        // is a link.
        if (piece.empty() || (piece == "." && !pieces.empty()))
            continue;
        pieces.push_back(piece);
    }
    return pieces;
}

bool is_hex_object_id(std::string_view text)
{
    // Git object ids have 40 hex digits with SHA-1 and 64 with SHA-256; an abbreviated id is
    // refused.
    if (text.size() != 40 && text.size() != 64)
        return false;
    for (char c : text) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex)
            return false;
    }
    return true;
}

}

std::vector<std::string_view> nul_separated(std::string_view text)
{
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
        auto end = text.find('\0');
        auto piece = text.substr(0, end);
        if (!piece.empty())
            pieces.push_back(piece);
        // The last piece may lack its closing NUL, so "a\0b" still gives both "a" and "b". The
        // views point into the caller's text.
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return pieces;
}

// Both stores get a copy of the same clock. The constructor and destructor are defined here
// because the header only forward-declares the two record types, which must be complete to create
// and destroy the stores.
RevertConfirmations::RevertConfirmations(ConfirmationClock clock, ConfirmationRandom random)
    : m_random(std::move(random))
    , m_single_path(std::make_unique<RevertConfirmationStore<RevertInspection>>(single_path_capacity, clock))
    , m_revert_all(std::make_unique<RevertConfirmationStore<BulkRevertInspection>>(revert_all_capacity, clock))
{
}

RevertConfirmations::~RevertConfirmations() = default;

std::string RevertConfirmations::new_token() const
{
    auto uuid = m_random();
    if (!uuid)
        throw std::runtime_error(uuid.error());
    return release_qa::uuid_text(*uuid);
}

std::shared_ptr<RevertConfirmations> revert_confirmations(SharedState& state)
{
    if (auto found = state.try_get<RevertConfirmations>())
        return found;
    // Two first callers may race: the first object registered wins and both use it.
    state.manage(std::make_shared<RevertConfirmations>());
    // Reads the registered object back instead of returning the one just made, which may have lost
    // the race; tokens issued into a losing object could never be redeemed.
    return state.try_get<RevertConfirmations>();
}

bool SymlinkIdentity::operator==(const SymlinkIdentity& other) const
{
    return target_pieces(target) == target_pieces(other.target);
}

std::expected<fs::path, std::string> check_revert_path(const fs::path& root, std::string_view path)
{
    // These tests come before any file system call: a NUL would cut the path short in `lstat`,
    // which would then inspect a different file from the one named.
    if (path.empty() || path.size() > longest_revert_path || path.find('\0') != std::string_view::npos)
        return std::unexpected(outside_revert_sentence);
    auto pieces = slash_pieces(path);
    for (auto piece : pieces) {
        if (piece.empty() || piece == "." || piece == ".." || is_git_folder_name(piece))
            return std::unexpected(outside_revert_sentence);
    }
    // Walks down one piece at a time: for root "/r" and path "a/b" it inspects "/r/a", then
    // "/r/a/b". Since `lstat` doesn't follow links, a parent that is a symlink to a folder is not
    // a directory here and is refused, which keeps the path from leading out of the repository
    // through a link.
    std::string walked = root.native();
    for (std::size_t at = 0; at < pieces.size(); ++at) {
        walked += '/';
        walked += pieces[at];
        struct stat status { };
        if (::lstat(walked.c_str(), &status) != 0) {
            // Nothing there: the rest of the path is checked only as text.
            if (errno == ENOENT)
                break;
            return std::unexpected(inspect_failure(errno));
        }
        bool last = at + 1 == pieces.size();
        if (!last && !S_ISDIR(status.st_mode))
            return std::unexpected(revert_parent_sentence);
        // A symlink as the last piece passes, even one that points to a folder, because the link
        // itself is what gets reverted.
        if (last && S_ISDIR(status.st_mode))
            return std::unexpected(revert_folder_sentence);
    }
    return fs::path(root.native() + "/" + std::string(path));
}

std::expected<WorkingFileStatus, std::string> read_working_status(const fs::path& full_path)
{
    struct stat status { };
    if (::lstat(full_path.c_str(), &status) != 0) {
        // A missing parent (ENOTDIR only past a non-folder, which the path check refuses) is
        // nothing there, as a missing file is.
        if (errno == ENOENT || errno == ENOTDIR)
            return WorkingFileStatus {};
        return std::unexpected(inspect_failure(errno));
    }
    // `mode` keeps the full bits, type included, so comparing two statuses also notices a
    // permission change. The nanoseconds tell apart two writes within the same second.
    return WorkingFileStatus { true, static_cast<unsigned>(status.st_mode & S_IFMT), static_cast<unsigned>(status.st_mode),
        static_cast<std::int64_t>(status.st_size), static_cast<std::int64_t>(status.st_mtim.tv_sec),
        static_cast<std::int64_t>(status.st_mtim.tv_nsec) };
}

// The variant tells the caller what is left to do: an identity is final, while a status means that
// the contents must be hashed and the status handed to `identity_after_hashing`.
std::expected<std::variant<WorkingFileIdentity, WorkingFileStatus>, std::string> identity_before_hashing(
    const fs::path& root, std::string_view path)
{
    auto full = check_revert_path(root, path);
    if (!full)
        return std::unexpected(full.error());
    auto status = read_working_status(*full);
    if (!status)
        return std::unexpected(status.error());
    if (!status->exists)
        return WorkingFileIdentity { AbsentFile {} };
    if (status->type == S_IFLNK) {
        std::error_code error;
        auto target = fs::read_symlink(*full, error);
        if (error)
            return std::unexpected(fmt::format("Could not inspect the symlink to revert: {}", error.message()));
        return WorkingFileIdentity { SymlinkIdentity { target.native() } };
    }
    // Sockets, pipes and devices stop here, before anything tries to read their contents.
    if (status->type != S_IFREG)
        return std::unexpected(not_regular_sentence);
    return *status;
}

std::expected<WorkingFileIdentity, std::string> identity_after_hashing(
    const fs::path& root, std::string_view path, std::string_view git_output, const WorkingFileStatus& before)
{
    auto object_id = std::string(utf8::trim_white_space(git_output));
    if (!is_hex_object_id(object_id))
        return std::unexpected(unidentified_contents_sentence);
    // The whole path is checked again because a parent may have been replaced by a link while Git
    // was reading.
    auto full = check_revert_path(root, path);
    if (!full)
        return std::unexpected(full.error());
    auto after = read_working_status(*full);
    // A file that vanished, changed its type or can't be inspected any more gets the same answer
    // as an edited one. Without this comparison the object id could belong to other bytes than the
    // recorded status.
    if (!after || !after->exists || after->type != S_IFREG || *after != before)
        return std::unexpected(changed_while_inspected_sentence);
    // Only the nine permission bits are kept: mode 0100644 gives 0644.
    return WorkingFileIdentity { RegularFileIdentity { std::move(object_id), before.mode & 0777U } };
}

std::expected<WorkingFileIdentity, std::string> working_file_identity(
    const fs::path& root, std::string_view path, std::chrono::nanoseconds time_limit)
{
    auto before = identity_before_hashing(root, path);
    if (!before)
        return std::unexpected(before.error());
    // Absent files and symlinks return without starting Git.
    if (auto* whole = std::get_if<WorkingFileIdentity>(&*before))
        return *whole;
    GitWorkspaceLimits limits;
    limits.mutation_time = time_limit;
    // `--no-filters` hashes the bytes as they are on disk, without line-ending or other attribute
    // conversion, so an edit that a filter would hide still changes the id. The `--` keeps a file
    // name that begins with a dash from being read as an option.
    auto hashed = run_workspace_git(root, { "hash-object", "--no-filters", "--", std::string(path) }, limits);
    if (!hashed)
        return std::unexpected(hashed.error());
    return identity_after_hashing(root, path, hashed->stdout, std::get<WorkingFileStatus>(*before));
}

}
