#include "git/project_git/checkpoint.hpp"

#include <algorithm>
#include <span>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "base/file_handle.hpp"
#include "base/utf8.hpp"
#include "git/git_workspace/bounded_git.hpp"
#include "git/project_git/git_command.hpp"
#include "git/project_git/git_identity.hpp"
#include "git/project_git/git_read.hpp"
#include "release_qa/uuid.hpp"

namespace tavrin_vazi_lib::project_git {

namespace {

namespace fs = std::filesystem;

constexpr const char* checkpoint_author = "Tavrin Zedi Checkpoints";
constexpr std::size_t identity_max_bytes = 80;

bool identity_byte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

/// The number of non-empty lines of `text` (a "\r" before "\n" is not part of a line).
std::uint64_t count_lines(std::string_view text)
{
    std::uint64_t count = 0;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (!line.empty())
            ++count;
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return count;
}

/// Whether every component of `inner` continues the components of `outer`.
bool path_within(const fs::path& inner, const fs::path& outer)
{
    auto in = inner.begin();
    for (auto out = outer.begin(); out != outer.end(); ++out, ++in) {
        if (in == inner.end() || *in != *out)
            return false;
    }
    return true;
}

// ---- The user's index, read only to reuse its file status data ----------------------------

/// What a capture needs to know of an index file.
struct IndexFacts {
    std::uint64_t entries = 0;
    /// Stage-0 entries that are not merely intended to be added: the entries of its tree.
    std::uint64_t tree_entries = 0;
    bool unmerged = false;
    bool assume_unchanged = false;
    bool skip_worktree = false;
    bool intent_to_add = false;
    /// An extension whose effect on a copied index is not known here (split or sparse
    /// index, file-system monitor data, anything newer).
    bool foreign_extension = false;
    /// The tree the index's cached tree data says its entries form, when valid at the top.
    std::optional<std::string> root_tree;
};

std::uint32_t big_endian32(std::string_view bytes, std::size_t at)
{
    return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16)
        | (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
}

std::uint16_t big_endian16(std::string_view bytes, std::size_t at)
{
    return std::uint16_t((std::uint16_t(std::uint8_t(bytes[at])) << 8) | std::uint8_t(bytes[at + 1]));
}

std::string hex_of(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

/// Reads the cached tree data's top entry: "" NUL, entry count, " ", subtree count, "\n",
/// then the tree id when the count is not negative.
std::optional<std::string> cached_root_tree(std::string_view data, std::size_t hash_size)
{
    if (data.empty() || data[0] != '\0')
        return std::nullopt;
    auto line_end = data.find('\n');
    if (line_end == std::string_view::npos)
        return std::nullopt;
    auto counts = data.substr(1, line_end - 1);
    if (counts.empty() || counts[0] == '-')
        return std::nullopt;
    if (data.size() < line_end + 1 + hash_size)
        return std::nullopt;
    return hex_of(data.substr(line_end + 1, hash_size));
}

/// The facts of an index file of version 2, 3 or 4 with ids of `hash_size` bytes; nothing
/// when the bytes are not such an index. With `names`, the names of the entries of its tree
/// (stage 0, not intended to be added) are collected there in the index's order; with
/// `entries`, those entries whole.
std::optional<IndexFacts> read_index_facts(std::string_view bytes, std::size_t hash_size,
    std::vector<std::string>* names = nullptr, std::vector<IndexEntry>* entries = nullptr)
{
    if (bytes.size() < 12 + hash_size || bytes.substr(0, 4) != "DIRC")
        return std::nullopt;
    auto version = big_endian32(bytes, 4);
    if (version < 2 || version > 4)
        return std::nullopt;
    IndexFacts facts;
    facts.entries = big_endian32(bytes, 8);
    std::size_t end = bytes.size() - hash_size;
    std::size_t at = 12;
    // ctime, mtime, dev, ino, mode, uid, gid, size, then the id and the flags.
    const std::size_t fixed = 40 + hash_size + 2;
    std::size_t previous_name = 0;
    std::string previous;
    std::string_view name;
    if (names)
        names->reserve(facts.entries);
    if (entries)
        entries->reserve(facts.entries);
    bool want_names = names || entries;
    for (std::uint64_t entry = 0; entry < facts.entries; ++entry) {
        std::size_t start = at;
        if (end - at < fixed)
            return std::nullopt;
        auto flags = big_endian16(bytes, at + 40 + hash_size);
        at += fixed;
        std::uint16_t extended = 0;
        if (flags & 0x4000) {
            if (version < 3 || end - at < 2)
                return std::nullopt;
            extended = big_endian16(bytes, at);
            at += 2;
        }
        if (version == 4) {
            // The name: a number of bytes dropped from the previous name, then the rest.
            std::uint64_t strip = 0;
            for (bool first = true;; first = false) {
                if (at >= end)
                    return std::nullopt;
                auto c = std::uint8_t(bytes[at++]);
                if (!first)
                    strip += 1;
                if (strip > (std::uint64_t(1) << 50))
                    return std::nullopt;
                strip = (strip << 7) | (c & 127);
                if (!(c & 128))
                    break;
            }
            auto nul = bytes.find('\0', at);
            if (nul == std::string_view::npos || nul >= end || strip > previous_name)
                return std::nullopt;
            previous_name = previous_name - strip + (nul - at);
            if (want_names) {
                previous.resize(previous.size() - strip);
                previous.append(bytes.substr(at, nul - at));
                name = previous;
            }
            at = nul + 1;
        } else {
            auto nul = bytes.find('\0', at);
            if (nul == std::string_view::npos || nul >= end)
                return std::nullopt;
            // Entries are padded with NUL bytes to a multiple of eight.
            std::size_t length = ((nul - start) + 8) & ~std::size_t(7);
            if (length > end - start)
                return std::nullopt;
            name = bytes.substr(at, nul - at);
            at = start + length;
        }
        unsigned stage = (flags >> 12) & 3;
        bool ita = extended & 0x2000;
        facts.unmerged = facts.unmerged || stage != 0;
        facts.assume_unchanged = facts.assume_unchanged || (flags & 0x8000);
        facts.skip_worktree = facts.skip_worktree || (extended & 0x4000);
        facts.intent_to_add = facts.intent_to_add || ita;
        if (stage == 0 && !ita) {
            ++facts.tree_entries;
            if (names)
                names->emplace_back(name);
            if (entries)
                entries->push_back(IndexEntry { std::string(name), big_endian32(bytes, start + 24),
                    hex_of(bytes.substr(start + 40, hash_size)) });
        }
    }
    while (at < end) {
        if (end - at < 8)
            return std::nullopt;
        auto signature = bytes.substr(at, 4);
        std::size_t size = big_endian32(bytes, at + 4);
        at += 8;
        if (size > end - at)
            return std::nullopt;
        if (signature == "TREE")
            facts.root_tree = cached_root_tree(bytes.substr(at, size), hash_size);
        else if (signature != "REUC" && signature != "UNTR" && signature != "EOIE" && signature != "IEOT")
            facts.foreign_extension = true;
        at += size;
    }
    return facts;
}

/// The whole file and its status, read through one descriptor.
std::optional<std::pair<std::string, struct stat>> read_whole_file(const fs::path& path)
{
    FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file)
        return std::nullopt;
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(status.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t read = ::read(file.get(), bytes.data() + got, bytes.size() - got);
        if (read < 0 && errno == EINTR)
            continue;
        if (read <= 0)
            return std::nullopt;
        got += static_cast<std::size_t>(read);
    }
    return std::pair { std::move(bytes), status };
}

/// Writes `bytes` as a new file carrying the times of `times`: Git then judges entries
/// written in the index's last second exactly as it does for the original.
bool write_index_copy(const fs::path& path, const std::string& bytes, const struct stat& times)
{
    FileHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file)
        return false;
    if (!write_all(file.get(), bytes.data(), bytes.size()))
        return false;
    struct timespec stamps[2] = { times.st_atim, times.st_mtim };
    return ::futimens(file.get(), stamps) == 0;
}

using HeadFacts = CheckpointHead;

/// The lines of a Git answer, the last line break dropped.
std::vector<std::string_view> answer_lines(std::string_view out)
{
    if (out.ends_with('\n'))
        out.remove_suffix(1);
    std::vector<std::string_view> lines;
    while (true) {
        auto end = out.find('\n');
        lines.push_back(out.substr(0, end));
        if (end == std::string_view::npos)
            break;
        out.remove_prefix(end + 1);
    }
    return lines;
}

bool object_id_text(std::string_view text)
{
    return (text.size() == 40 || text.size() == 64)
        && std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

/// The project folder checked and canonical, and its repository root; `more` arguments
/// ride on the run that finds the root, and their `more_lines` lines of answer come back
/// when Git gave exactly those (nothing otherwise: the root is then found alone).
struct CheckedRoot {
    fs::path root;
    std::optional<std::vector<std::string>> more;
};

std::expected<CheckedRoot, std::string> checked_root(
    const std::string& folder, const std::vector<std::string>& more, std::size_t more_lines)
{
    if (auto refused = git_workspace::refuse_nul_in_folder(folder); !refused)
        return std::unexpected(refused.error());
    std::error_code error;
    auto canonical = fs::canonical(fs::path(folder), error);
    if (error)
        return std::unexpected(fmt::format("Could not open the project folder: {}", error.message()));
    if (!fs::is_directory(canonical, error))
        return std::unexpected("Checkpoints require a project folder");
    std::optional<std::string> top;
    CheckedRoot checked;
    if (!more.empty()) {
        std::vector<std::string> arguments { "rev-parse", "--show-toplevel" };
        arguments.insert(arguments.end(), more.begin(), more.end());
        auto run = run_git(canonical, arguments);
        if (run && run->status.success()) {
            auto lines = answer_lines(run->stdout);
            if (lines.size() == 1 + more_lines && !lines.front().empty()) {
                top = std::string(lines.front());
                checked.more = std::vector<std::string>(lines.begin() + 1, lines.end());
            }
        }
    }
    if (!top) {
        auto plain = git_stdout(canonical, { "rev-parse", "--show-toplevel" });
        if (!plain)
            return std::unexpected("Checkpoints require a Git repository");
        top = std::move(*plain);
    }
    checked.root = fs::canonical(fs::path(*top), error);
    if (error)
        return std::unexpected(fmt::format("Could not resolve the Git repository: {}", error.message()));
    if (!path_within(canonical, checked.root))
        return std::unexpected("The selected project is outside its Git repository");
    if (!path_within(checked.root, canonical))
        return std::unexpected("Checkpoints currently require the project folder to be the Git repository root");
    return checked;
}

/// The canonical form of the shared Git folder Git named from `root`; nothing when it cannot
/// be resolved.
std::optional<fs::path> canonical_common_dir(const fs::path& root, std::string_view named)
{
    if (named.empty())
        return std::nullopt;
    fs::path common { std::string(named) };
    std::error_code error;
    auto canonical = fs::canonical(common.is_absolute() ? common : root / common, error);
    if (error)
        return std::nullopt;
    return canonical;
}

HeadFacts head_facts(const fs::path& root)
{
    HeadFacts facts;
    auto run = run_git(root, { "rev-parse", "--absolute-git-dir", "--git-path", "index", "--verify", "-q", "HEAD^{tree}" });
    if (!run || !run->status.success())
        return facts;
    std::string_view out = run->stdout;
    if (out.ends_with('\n'))
        out.remove_suffix(1);
    // Three lines: the Git folder, the index, the tree. A folder or file name with a line
    // break in it makes the lines unreadable: no facts then.
    auto first = out.find('\n');
    auto last = out.rfind('\n');
    if (first == std::string_view::npos || first == last || out.find('\n', first + 1) != last)
        return facts;
    auto tree = out.substr(last + 1);
    if (tree.empty())
        return facts;
    facts.tree = std::string(tree);
    facts.git_dir = fs::path(std::string(out.substr(0, first)));
    fs::path index(std::string(out.substr(first + 1, last - first - 1)));
    facts.index_file = index.is_absolute() ? index : root / index;
    return facts;
}

/// Prepares `index` from the user's index so that only files whose status changed are read
/// again; false when the user's index cannot serve (the index is then left absent).
bool prepare_from_user_index(const fs::path& root, const HeadFacts& head, const fs::path& index)
{
    if (!head.tree || !head.index_file)
        return false;
    std::size_t hash_size = head.tree->size() / 2;
    if (head.tree->size() != 40 && head.tree->size() != 64)
        return false;
    auto file = read_whole_file(*head.index_file);
    if (!file)
        return false;
    auto facts = read_index_facts(file->first, hash_size);
    // Entries marked unchanged or outside the checkout would keep edits out of the tree,
    // and an unmerged index cannot be brought to HEAD's tree.
    if (!facts || facts->unmerged || facts->assume_unchanged || facts->skip_worktree || facts->foreign_extension)
        return false;
    if (!write_index_copy(index, file->first, file->second))
        return false;
    if (facts->root_tree == *head.tree && !facts->intent_to_add)
        return true;
    // Staged changes: HEAD's entries, keeping the file status of those that equal them.
    auto merged = run_git(root, { "read-tree", "-m", *head.tree }, index);
    if (merged && merged->status.success())
        return true;
    std::error_code ignored;
    fs::remove(index, ignored);
    return false;
}

/// The private index a work tree's checkpoints keep between them, in that work tree's own
/// Git folder (never shared between work trees, readable by its owner only).
fs::path kept_index_path(const fs::path& git_dir)
{
    return git_dir / "brenvolt-checkpoint.index";
}

/// Beside the kept index, when its entries are exactly the paths of a tree: that tree and the
/// kept index's own checksum, "{tree} {checksum}\n". The next checkpoint on the same HEAD then
/// has nothing to bring in line and skips comparing the index with HEAD.
fs::path kept_index_base_path(const fs::path& git_dir)
{
    return git_dir / "brenvolt-checkpoint.index.base";
}

/// The checksum Git ends an index file with, as text; nothing when it is all zeros (an index
/// written without one), which would not tell two indexes apart.
std::optional<std::string> index_checksum(std::string_view bytes, std::size_t hash_size)
{
    if (bytes.size() < hash_size)
        return std::nullopt;
    auto tail = bytes.substr(bytes.size() - hash_size);
    if (std::all_of(tail.begin(), tail.end(), [](char c) { return c == '\0'; }))
        return std::nullopt;
    return hex_of(tail);
}

/// Whether the kept index `bytes` is recorded as holding exactly the paths of `tree`.
bool kept_index_matches_tree(const fs::path& git_dir, std::string_view bytes, const std::string& tree)
{
    auto checksum = index_checksum(bytes, tree.size() / 2);
    if (!checksum)
        return false;
    auto base = read_whole_file(kept_index_base_path(git_dir));
    return base && base->first == tree + " " + *checksum + "\n";
}

/// Beside the kept index, when the tree its entries form is known but its cached tree data
/// may not name it (files read again drop that data for their folders): that tree and the
/// kept index's checksum, "{tree} {checksum}\n".
fs::path kept_index_tree_path(const fs::path& git_dir)
{
    return git_dir / "brenvolt-checkpoint.index.tree";
}

/// The tree recorded for the kept index `bytes` (ids of `hash_size` bytes), when the record
/// is that index's.
std::optional<std::string> recorded_kept_tree(const fs::path& git_dir, std::string_view bytes, std::size_t hash_size)
{
    auto checksum = index_checksum(bytes, hash_size);
    if (!checksum)
        return std::nullopt;
    auto record = read_whole_file(kept_index_tree_path(git_dir));
    if (!record || record->first.size() != 2 * hash_size + 1 + checksum->size() + 1)
        return std::nullopt;
    std::string_view text = record->first;
    auto tree = text.substr(0, 2 * hash_size);
    if (!object_id_text(tree) || text.substr(2 * hash_size) != " " + *checksum + "\n")
        return std::nullopt;
    return std::string(tree);
}

void forget_kept_index(const HeadFacts& head)
{
    if (!head.git_dir)
        return;
    std::error_code ignored;
    fs::remove(kept_index_tree_path(*head.git_dir), ignored);
    fs::remove(kept_index_base_path(*head.git_dir), ignored);
    fs::remove(kept_index_path(*head.git_dir), ignored);
}

/// Writes `bytes` to `path` through a fresh file renamed over it; false when it could not.
bool replace_file(const fs::path& path, const std::string& bytes, const struct stat& times)
{
    auto uuid = release_qa::random_uuid_v4();
    if (!uuid)
        return false;
    auto fresh = path;
    fresh += "." + release_qa::uuid_text(*uuid);
    std::error_code ignored;
    if (!write_index_copy(fresh, bytes, times) || ::rename(fresh.c_str(), path.c_str()) != 0) {
        fs::remove(fresh, ignored);
        return false;
    }
    return true;
}

/// Keeps the index `file` (just written into a tree) for the next checkpoint of the work
/// tree, with its times, so Git judges its entries as it did; a failure only costs the next
/// one time. With `head_paths`, its entries are exactly the paths of HEAD's tree, which is
/// recorded beside it.
void keep_index(const HeadFacts& head, const std::pair<std::string, struct stat>& file, bool head_paths,
    const std::optional<std::string>& tree = std::nullopt)
{
    if (!head.git_dir)
        return;
    // The records of the index being replaced go first, so no record outlives its index.
    auto base = kept_index_base_path(*head.git_dir);
    auto formed = kept_index_tree_path(*head.git_dir);
    std::error_code ignored;
    fs::remove(base, ignored);
    if (ignored)
        return;
    fs::remove(formed, ignored);
    if (ignored || !replace_file(kept_index_path(*head.git_dir), file.first, file.second))
        return;
    if (tree && (tree->size() == 40 || tree->size() == 64)) {
        if (auto checksum = index_checksum(file.first, tree->size() / 2))
            (void)replace_file(formed, *tree + " " + *checksum + "\n", file.second);
    }
    if (!head_paths || !head.tree)
        return;
    if (auto checksum = index_checksum(file.first, head.tree->size() / 2))
        (void)replace_file(base, *head.tree + " " + *checksum + "\n", file.second);
}

/// Paths of a NUL-separated list.
std::vector<std::string_view> nul_separated(std::string_view bytes)
{
    std::vector<std::string_view> pieces;
    while (!bytes.empty()) {
        auto end = bytes.find('\0');
        if (end == std::string_view::npos)
            end = bytes.size();
        if (end > 0)
            pieces.push_back(bytes.substr(0, end));
        bytes.remove_prefix(std::min(bytes.size(), end + 1));
    }
    return pieces;
}

/// One plain Git run in `root` on the private index with `input` on its standard input;
/// its output, or nothing when Git failed with another code than `allowed`.
std::optional<std::string> run_with_input(const fs::path& root, const fs::path& index,
    std::initializer_list<const char*> arguments, std::string input, int allowed = 0)
{
    auto command = git_command(root);
    for (const char* argument : arguments)
        command.arg(argument);
    command.env("GIT_INDEX_FILE", index.string());
    auto run = git_workspace::run_bounded_git_command(
        std::move(command), std::chrono::hours(24), std::size_t(1) << 28, std::move(input));
    if (!run || run->truncated)
        return std::nullopt;
    if (!run->status.success()
        && !(run->status.kind == process::ExitStatus::Kind::Exited && run->status.value == allowed))
        return std::nullopt;
    return std::move(run->stdout);
}

/// Prepares `index` from the kept index of the work tree, so that only files whose status
/// data changed since the last checkpoint are read again, untracked ones included. The
/// kept index is brought to where HEAD's tree would start: HEAD's entries it lacks are put
/// back (the "add" that follows reads them again, or drops those gone from disk), and its
/// entries for files HEAD lacks that Git now ignores are dropped. False when there is no
/// kept index or it cannot serve; one that cannot is removed.
bool prepare_from_kept_index(const fs::path& root, const HeadFacts& head, const fs::path& index, bool& head_paths)
{
    head_paths = false;
    if (!head.tree || !head.git_dir || (head.tree->size() != 40 && head.tree->size() != 64))
        return false;
    auto file = read_whole_file(kept_index_path(*head.git_dir));
    if (!file)
        return false;
    auto facts = read_index_facts(file->first, head.tree->size() / 2);
    bool usable = facts && !facts->unmerged && !facts->assume_unchanged && !facts->skip_worktree
        && !facts->intent_to_add && !facts->foreign_extension;
    if (!usable || !write_index_copy(index, file->first, file->second)) {
        forget_kept_index(head);
        return false;
    }
    // Kept with HEAD's very paths on this same HEAD: nothing to put back or drop.
    if (kept_index_matches_tree(*head.git_dir, file->first, *head.tree)) {
        head_paths = true;
        return true;
    }
    auto fail = [&] {
        std::error_code ignored;
        fs::remove(index, ignored);
        forget_kept_index(head);
        return false;
    };
    auto diff = run_git(root, { "diff-index", "--cached", "-z", "--no-renames", *head.tree }, index);
    if (!diff || !diff->status.success())
        return fail();
    // Records: ":old-mode new-mode old-id new-id status" NUL path NUL.
    std::string records;
    std::vector<std::string_view> added;
    auto fields = nul_separated(diff->stdout);
    if (fields.size() % 2 != 0)
        return fail();
    for (std::size_t at = 0; at < fields.size(); at += 2) {
        auto meta = fields[at];
        auto path = fields[at + 1];
        auto status = meta.back();
        if (meta.size() < 15 || meta.front() != ':')
            return fail();
        if (status == 'D') {
            // ":mode 000000 id 000… D": HEAD's entry back as it stands in HEAD.
            auto old_mode = meta.substr(1, 6);
            auto id_start = meta.find(' ', 8);
            auto id_end = id_start == std::string_view::npos ? id_start : meta.find(' ', id_start + 1);
            if (id_end == std::string_view::npos)
                return fail();
            records.append(old_mode).append(" ").append(meta.substr(id_start + 1, id_end - id_start - 1));
            records.append("\t").append(path).append(1, '\0');
        } else if (status == 'A') {
            added.push_back(path);
        }
    }
    // Entries leave the index with mode 0; the "add" that follows takes back each one that
    // is not ignored, reading its file again.
    std::string zero_id(head.tree->size(), '0');
    auto drop = [&](std::string_view path) { records.append("0 ").append(zero_id).append("\t").append(path).append(1, '\0'); };
    std::string asked;
    std::size_t dropped = 0;
    for (auto path : added) {
        // The ignore check reads a leading ":" as pathspec magic (it takes no literal
        // pathspecs): such a file is simply read again.
        if (path.starts_with(':')) {
            drop(path);
            ++dropped;
        } else {
            asked.append(path).append(1, '\0');
        }
    }
    if (!asked.empty()) {
        auto ignored = run_with_input(root, index, { "check-ignore", "-z", "--stdin", "--no-index" }, asked, 1);
        if (!ignored)
            return fail();
        for (auto path : nul_separated(*ignored)) {
            drop(path);
            ++dropped;
        }
    }
    if (!records.empty() && !run_with_input(root, index, { "update-index", "-z", "--index-info" }, records))
        return fail();
    // HEAD's entries are all back; only entries HEAD lacks and Git does not ignore remain.
    head_paths = dropped == added.size();
    return true;
}

/// The paths of the tree an index was written to, from the index's bytes; nothing when the
/// index holds anything but plain entries of that tree.
std::optional<std::vector<std::string>> index_tree_names(std::string_view bytes, std::size_t hash_size)
{
    std::vector<std::string> names;
    auto facts = read_index_facts(bytes, hash_size, &names);
    if (!facts || facts->unmerged || facts->foreign_extension || facts->intent_to_add || facts->skip_worktree)
        return std::nullopt;
    return names;
}

/// The checkpoint commit of `tree`, made by the checkpoint identity.
std::expected<std::string, std::string> commit_checkpoint_tree(
    const fs::path& root, const std::string& tree, const std::string& label)
{
    auto command = git_command(root);
    command.arg("commit-tree").arg(tree).arg("-m").arg(label);
    command.env("GIT_AUTHOR_NAME", checkpoint_author)
        .env("GIT_AUTHOR_EMAIL", checkpoint_commit_email)
        .env("GIT_COMMITTER_NAME", checkpoint_author)
        .env("GIT_COMMITTER_EMAIL", checkpoint_commit_email);
    auto output = run_plain_git_command(std::move(command));
    if (!output) {
        constexpr std::string_view not_started = "Could not run Git: ";
        if (output.error().starts_with(not_started))
            return std::unexpected(fmt::format(
                "Could not create the checkpoint snapshot: {}", output.error().substr(not_started.size())));
        return std::unexpected(output.error());
    }
    if (!output->status.success())
        return std::unexpected(trimmed_git_text(output->stderr));
    return trimmed_git_text(output->stdout);
}

}

nlohmann::ordered_json to_json(const CheckpointSnapshot& snapshot)
{
    nlohmann::ordered_json json;
    json["commit"] = snapshot.commit;
    json["repoRoot"] = snapshot.repo_root;
    json["fileCount"] = snapshot.file_count;
    json["branch"] = snapshot.branch ? nlohmann::ordered_json(*snapshot.branch) : nlohmann::ordered_json(nullptr);
    json["head"] = snapshot.head ? nlohmann::ordered_json(*snapshot.head) : nlohmann::ordered_json(nullptr);
    return json;
}

std::expected<std::string, std::string> checkpoint_ref(std::string_view identity, std::string_view phase)
{
    if (identity.empty() || identity.size() > identity_max_bytes
        || !std::all_of(identity.begin(), identity.end(), identity_byte))
        return std::unexpected("Checkpoint identity is invalid");
    if (phase != "before" && phase != "after")
        return std::unexpected("Checkpoint phase must be before or after");
    return fmt::format("refs/brenvolt/checkpoints/{}/{}", identity, phase);
}

std::expected<fs::path, std::string> checkpoint_repo(const std::string& folder)
{
    auto checked = checked_root(folder, {}, 0);
    if (!checked)
        return std::unexpected(checked.error());
    return std::move(checked->root);
}

std::expected<CheckpointRepo, std::string> checkpoint_repo_with_common_dir(const std::string& folder)
{
    auto checked = checked_root(folder, { "--git-common-dir" }, 1);
    if (!checked)
        return std::unexpected(checked.error());
    CheckpointRepo repo { std::move(checked->root), std::nullopt };
    // Git names the shared folder from the project folder, which is the root here.
    if (checked->more)
        repo.common_dir = canonical_common_dir(repo.root, checked->more->front());
    return repo;
}

TemporaryIndex::TemporaryIndex(fs::path folder, fs::path path)
    : m_folder(std::move(folder))
    , m_path(std::move(path))
{
}

TemporaryIndex::TemporaryIndex(TemporaryIndex&& other) noexcept
    : m_folder(std::exchange(other.m_folder, {}))
    , m_path(std::exchange(other.m_path, {}))
{
}

TemporaryIndex& TemporaryIndex::operator=(TemporaryIndex&& other) noexcept
{
    if (this != &other) {
        remove();
        m_folder = std::exchange(other.m_folder, {});
        m_path = std::exchange(other.m_path, {});
    }
    return *this;
}

TemporaryIndex::~TemporaryIndex()
{
    remove();
}

fs::path TemporaryIndex::lock_path() const
{
    auto lock = m_path;
    lock.replace_extension("index.lock");
    return lock;
}

void TemporaryIndex::remove() noexcept
{
    if (m_folder.empty())
        return;
    std::error_code ignored;
    fs::remove(m_path, ignored);
    fs::remove(lock_path(), ignored);
    fs::remove_all(m_folder, ignored);
    m_folder.clear();
    m_path.clear();
}

std::expected<TemporaryIndex, std::string> temporary_index_path()
{
    auto uuid = release_qa::random_uuid_v4();
    if (!uuid)
        return std::unexpected(fmt::format("Could not create a private Git index: {}", uuid.error()));
    std::error_code error;
    auto system_temporary = fs::temp_directory_path(error);
    if (error)
        return std::unexpected(fmt::format("Could not create a private Git index: {}", error.message()));
    // mkdtemp makes the folder readable by its owner only, so no other user learns the
    // project's file list or object ids from the index.
    std::string pattern = (system_temporary / "brenvolt-checkpoint-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::unexpected(fmt::format("Could not create a private Git index: {}", system_error_text(errno)));
    fs::path folder(pattern);
    auto path = folder / fmt::format("brenvolt-checkpoint-{}.index", release_qa::uuid_text(*uuid));
    return TemporaryIndex(std::move(folder), std::move(path));
}

namespace {

/// Whether an index holds nothing but plain entries of a tree.
bool plain_tree_index(const IndexFacts& facts)
{
    return !facts.unmerged && !facts.foreign_extension && !facts.intent_to_add && !facts.skip_worktree;
}

std::vector<std::string> entry_paths(const std::vector<IndexEntry>& entries)
{
    std::vector<std::string> paths;
    paths.reserve(entries.size());
    for (const auto& entry : entries)
        paths.push_back(entry.path);
    return paths;
}

std::optional<std::vector<IndexEntry>> plain_index_entries(std::string_view bytes, std::size_t hash_size)
{
    std::vector<IndexEntry> entries;
    auto facts = read_index_facts(bytes, hash_size, nullptr, &entries);
    if (!facts || !plain_tree_index(*facts))
        return std::nullopt;
    return entries;
}

std::expected<IndexedProjectTree, std::string> write_project_tree_from(const fs::path& root, const HeadFacts& head,
    const std::optional<std::string>& expected = std::nullopt, bool cached_tree = false,
    const std::vector<IndexEntry>* expected_entries = nullptr)
{
    std::size_t hash_size = head.tree ? head.tree->size() / 2 : 0;
    bool hashes_known = hash_size == 20 || hash_size == 32;
    // The kept index first; whatever goes wrong with it (an index Git finds corrupt, one
    // naming objects that were pruned since) is answered by building afresh.
    for (bool from_kept : { true, false }) {
        auto index = temporary_index_path();
        if (!index)
            return std::unexpected(index.error());
        const fs::path& index_file = index->path();
        // Whether the prepared index holds exactly the paths of HEAD's tree.
        bool head_paths = false;
        if (from_kept && !prepare_from_kept_index(root, head, index_file, head_paths))
            continue;
        if (!from_kept) {
            head_paths = prepare_from_user_index(root, head, index_file);
            if (!head_paths) {
                std::vector<std::string> read = head.tree ? std::vector<std::string> { "read-tree", *head.tree }
                                                          : std::vector<std::string> { "read-tree", "--empty" };
                if (auto loaded = git_stdout(root, read, index_file); !loaded)
                    return std::unexpected(loaded.error());
                head_paths = head.tree.has_value();
            }
        }
        // What the prepared index holds: HEAD's paths (to tell whether the add kept them), and
        // the entries of the tree its cached tree data names.
        std::optional<std::vector<std::string>> prepared_names;
        std::optional<std::string> prepared_tree;
        std::optional<std::vector<IndexEntry>> prepared_entries;
        if (hashes_known) {
            if (auto file = read_whole_file(index_file)) {
                std::vector<IndexEntry> listed;
                auto facts = read_index_facts(file->first, hash_size, nullptr, &listed);
                if (facts && plain_tree_index(*facts)) {
                    if (head_paths)
                        prepared_names = entry_paths(listed);
                    if (!facts->root_tree && from_kept && head.git_dir)
                        facts->root_tree = recorded_kept_tree(*head.git_dir, file->first, hash_size);
                    if (facts->root_tree) {
                        prepared_tree = std::move(facts->root_tree);
                        prepared_entries = std::move(listed);
                    }
                }
            }
        }
        auto added = git_stdout(root, { "add", "-A", "--", "." }, index_file);
        if (!added) {
            if (from_kept) {
                forget_kept_index(head);
                continue;
            }
            return std::unexpected(added.error());
        }
        // Where "add" changed nothing, the index's cached tree data still names the whole
        // tree: it serves for an expected tree, and for a caller that stores the tree itself.
        // Where it read files again (which drops that data for their folders) but found the
        // same entries, the tree is the one those entries were known to form.
        std::optional<std::string> tree;
        bool stored = true;
        std::optional<std::vector<IndexEntry>> entries;
        auto file = read_whole_file(index_file);
        if (file && hashes_known) {
            std::vector<IndexEntry> listed;
            auto facts = read_index_facts(file->first, hash_size, nullptr, &listed);
            if (facts && plain_tree_index(*facts)) {
                entries = std::move(listed);
                auto& cached = facts->root_tree;
                if (cached && (cached == expected || cached_tree)) {
                    stored = cached == expected;
                    tree = std::move(cached);
                } else if (expected && expected_entries && *entries == *expected_entries) {
                    tree = *expected;
                } else if (prepared_tree && *entries == *prepared_entries && (prepared_tree == expected || cached_tree)) {
                    stored = prepared_tree == expected;
                    tree = std::move(prepared_tree);
                }
            }
        }
        if (!tree) {
            auto written_tree = git_stdout(root, { "write-tree" }, index_file);
            if (!written_tree) {
                if (from_kept) {
                    forget_kept_index(head);
                    continue;
                }
                return std::unexpected(written_tree.error());
            }
            tree = std::move(*written_tree);
            file = read_whole_file(index_file);
            entries.reset();
            if (file && (tree->size() == 40 || tree->size() == 64))
                entries = plain_index_entries(file->first, tree->size() / 2);
        }
        std::optional<std::vector<std::string>> paths;
        if (entries)
            paths = entry_paths(*entries);
        // Still HEAD's paths when the add neither dropped nor took in a path.
        bool still_head_paths = prepared_names && paths && *prepared_names == *paths;
        IndexedProjectTree written { std::move(*tree), std::move(*index), std::move(paths), stored, std::move(entries),
            still_head_paths };
        if (file)
            keep_index(head, *file, still_head_paths, written.tree);
        return written;
    }
    return std::unexpected(std::string("Could not write the project tree"));
}

/// The repository root of a project folder and the facts of its HEAD (with the shared Git
/// folder when asked), read by one Git run when it can be (an unborn branch, or a name Git's
/// lines cannot carry, takes the separate reads).
std::expected<OpenedCheckpointRepo, std::string> open_repo(const std::string& folder, bool with_common_dir)
{
    // The trailing "--" keeps a file named like a revision from making "HEAD" ambiguous.
    std::vector<std::string> more { "--absolute-git-dir", "--git-path", "index", "HEAD", "HEAD^{tree}",
        "--abbrev-ref=loose", "HEAD", "--" };
    if (with_common_dir)
        more.insert(more.begin(), "--git-common-dir");
    std::size_t skip = with_common_dir ? 1 : 0;
    auto checked = checked_root(folder, more, 6 + skip);
    if (!checked)
        return std::unexpected(checked.error());
    OpenedCheckpointRepo opened;
    if (checked->more) {
        const auto& all = *checked->more;
        auto lines = std::span(all).subspan(skip);
        if (!lines[0].empty() && !lines[1].empty() && object_id_text(lines[2]) && object_id_text(lines[3])
            && !lines[4].empty() && lines[5] == "--") {
            HeadFacts facts;
            facts.git_dir = fs::path(lines[0]);
            fs::path index(lines[1]);
            facts.index_file = index.is_absolute() ? index : checked->root / index;
            facts.commit = lines[2];
            facts.tree = lines[3];
            facts.head_read = true;
            // A detached HEAD reads as "HEAD" itself.
            auto branch = trimmed_git_text(lines[4]);
            if (branch != "HEAD" && !branch.empty())
                facts.branch = std::move(branch);
            opened.head = std::move(facts);
            // Git names the shared folder from the project folder, which is the root here.
            if (with_common_dir)
                opened.repo.common_dir = canonical_common_dir(checked->root, all.front());
            opened.repo.root = std::move(checked->root);
            return opened;
        }
    }
    opened.head = head_facts(checked->root);
    if (with_common_dir) {
        auto common = git_stdout(checked->root, { "rev-parse", "--git-common-dir" });
        if (common)
            opened.repo.common_dir = canonical_common_dir(checked->root, *common);
    }
    opened.repo.root = std::move(checked->root);
    return opened;
}

}

std::expected<OpenedCheckpointRepo, std::string> open_checkpoint_repo(const std::string& folder)
{
    return open_repo(folder, true);
}

std::expected<ProjectTree, std::string> write_project_tree_counted(const fs::path& root)
{
    auto written = write_project_tree_from(root, head_facts(root));
    if (!written)
        return std::unexpected(written.error());
    ProjectTree counted { std::move(written->tree), std::nullopt };
    if (written->paths)
        counted.file_count = written->paths->size();
    return counted;
}

std::expected<IndexedProjectTree, std::string> write_project_tree_indexed(const fs::path& root,
    const CheckpointHead& head, const std::optional<std::string>& expected, const std::vector<IndexEntry>* expected_entries)
{
    return write_project_tree_from(root, head, expected, false, expected_entries);
}

void keep_project_index(
    const CheckpointHead& head, const fs::path& index, bool head_paths, const std::optional<std::string>& tree)
{
    if (auto file = read_whole_file(index))
        keep_index(head, *file, head_paths, tree);
}

CheckpointHead checkpoint_head(const fs::path& root)
{
    return head_facts(root);
}

std::optional<std::vector<IndexEntry>> index_tree_entries(const fs::path& index, std::size_t hash_size)
{
    auto file = read_whole_file(index);
    if (!file)
        return std::nullopt;
    return plain_index_entries(file->first, hash_size);
}

std::expected<std::string, std::string> write_project_tree(const fs::path& root)
{
    auto written = write_project_tree_counted(root);
    if (!written)
        return std::unexpected(written.error());
    return std::move(written->tree);
}

std::expected<CheckpointSnapshot, std::string> capture_checkpoint_snapshot(
    std::string_view identity, const std::string& folder, std::string_view phase, const std::string& label)
{
    auto ref = checkpoint_ref(identity, phase);
    if (!ref)
        return std::unexpected(ref.error());
    auto opened = open_repo(folder, false);
    if (!opened)
        return std::unexpected(opened.error());
    const fs::path* root = &opened->repo.root;
    const auto& head = opened->head;
    auto written = write_project_tree_from(*root, head, std::nullopt, true);
    if (!written)
        return std::unexpected(written.error());
    std::uint64_t file_count = 0;
    if (written->paths) {
        file_count = written->paths->size();
    } else {
        auto listing = git_stdout(*root, { "ls-tree", "-r", "--name-only", written->tree });
        if (!listing)
            return std::unexpected(listing.error());
        file_count = count_lines(*listing);
    }
    auto commit = commit_checkpoint_tree(*root, written->tree, label);
    if (!commit && !written->stored) {
        // The cached tree's objects can be gone (pruned with the checkpoints that held them,
        // files' contents too): the tree is written again from a fresh index.
        forget_kept_index(head);
        auto again = write_project_tree_from(*root, head);
        if (!again)
            return std::unexpected(again.error());
        written = std::move(again);
        commit = commit_checkpoint_tree(*root, written->tree, label);
    }
    if (!commit)
        return std::unexpected(commit.error());
    if (auto updated = git_stdout(*root, { "update-ref", *ref, *commit }); !updated)
        return std::unexpected(updated.error());
    CheckpointSnapshot snapshot;
    snapshot.commit = std::move(*commit);
    snapshot.repo_root = utf8::path_text(*root);
    snapshot.file_count = file_count;
    if (head.head_read) {
        snapshot.branch = head.branch;
        snapshot.head = head.commit;
    } else {
        snapshot.branch = optional_git_stdout(*root, { "symbolic-ref", "--short", "-q", "HEAD" });
        snapshot.head = optional_git_stdout(*root, { "rev-parse", "--verify", "HEAD" });
    }
    return snapshot;
}

std::expected<std::vector<std::string>, std::string> list_checkpoint_files(
    const fs::path& root, const std::string& tree)
{
    auto run = run_git(root, { "ls-tree", "-r", "-z", "--name-only", tree });
    if (!run)
        return std::unexpected(run.error());
    if (!run->status.success()) {
        auto error = trimmed_git_text(run->stderr);
        if (error.empty())
            return std::unexpected("Could not inspect checkpoint files");
        return std::unexpected(std::move(error));
    }
    std::vector<std::string> paths;
    std::string_view rest = run->stdout;
    while (!rest.empty()) {
        auto end = rest.find('\0');
        auto piece = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (piece.empty())
            continue;
        if (auto plain = check_checkpoint_path(piece); !plain)
            return std::unexpected(plain.error());
        paths.emplace_back(piece);
    }
    return paths;
}

std::optional<std::vector<std::string>> index_tree_paths(const fs::path& index, std::size_t hash_size)
{
    auto file = read_whole_file(index);
    if (!file)
        return std::nullopt;
    return index_tree_names(file->first, hash_size);
}

std::expected<void, std::string> check_checkpoint_path(std::string_view path)
{
    if (path.empty() || path.starts_with('/'))
        return std::unexpected("Git returned an unsafe project path");
    // Plain names only: repeated slashes and inner "." components are read away, a leading
    // "." or any ".." is refused.
    bool first = true;
    while (!path.empty()) {
        auto slash = path.find('/');
        auto name = path.substr(0, slash);
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
        if (name.empty())
            continue;
        if (name == ".." || (name == "." && first))
            return std::unexpected("Git returned an unsafe project path");
        first = false;
    }
    return {};
}

}
