/*
 * Decides whether a folder and its contents may serve as a profile, and opens or creates files and
 * folders in it under the same rules. check_path_rules() looks for links along the whole path, and
 * the two privacy checks add kind, owner and mode to it. Each function stops at the first broken
 * rule and answers it as text. check_profile_tree() does not examine the root itself, and
 * read_ownership_marker() does not look at owner or mode, so check_private() has to pass on those
 * paths first.
 */
#include "release_qa/profile_checks.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/strict_json.hpp"
#include "base/try.hpp"
#include "release_qa/strict_json.hpp"

namespace tavrin_vazi_lib::release_qa {

namespace {

const std::string not_private = "QA profile must be owned by the current user and private (0700 directories, 0600 files)";

// The mask 077 keeps the group and other bits: mode 0640 leaves 040 and fails, while 0600, 0700
// and 0400 leave 0 and pass. A pipe, socket or device matches neither kind.
std::expected<void, std::string> check_kind_and_owner(const struct stat& status, EntryKind kind)
{
    bool matches = kind == EntryKind::File ? S_ISREG(status.st_mode) : S_ISDIR(status.st_mode);
    if (!matches)
        return std::unexpected("Invalid QA profile path type");
    // The owner's own bits do not matter; nobody else may read, write or enter.
    if (status.st_uid != ::geteuid() || (status.st_mode & 077) != 0)
        return std::unexpected(not_private);
    return {};
}

}

std::expected<void, std::string> check_path_rules(const ProfileSystem& system, const std::filesystem::path& path)
{
    if (!path.is_absolute())
        return std::unexpected("QA profile paths must be absolute and normalized");
    // Refused rather than resolved: after a link, ".." leads to the parent of the link's target,
    // which the text of the path does not show.
    for (const auto& component : path) {
        if (component == "..")
            return std::unexpected("QA profile paths must be absolute and normalized");
    }
    // One prefix at a time, so a link anywhere above the profile is seen too.
    std::filesystem::path prefix;
    // For "/a/b/c" this examines "/", "/a", "/a/b" and "/a/b/c" in turn. A trailing slash gives an
    // empty component, which adds nothing to look at.
    for (const auto& component : path) {
        if (component.empty() || component == ".")
            continue;
        prefix /= component;
        struct stat status {};
        if (system.lstat(prefix, status) != 0)
            return std::unexpected("QA profile path does not exist");
        if (S_ISLNK(status.st_mode))
            return std::unexpected("QA profile symlinks are forbidden");
    }
    return {};
}

std::expected<void, std::string> check_private(const ProfileSystem& system, const std::filesystem::path& path, EntryKind kind)
{
    TRY_VOID(check_path_rules(system, path));
    struct stat status {};
    // The path rules have just refused links, so stat describes the entry itself here.
    if (system.stat(path, status) != 0)
        return std::unexpected("QA profile metadata unavailable");
    return check_kind_and_owner(status, kind);
}

std::expected<void, std::string> check_private_open_file(const ProfileSystem& system, const std::filesystem::path& path, int fd)
{
    TRY_VOID(check_path_rules(system, path));
    struct stat status {};
    if (system.fstat(fd, status) != 0)
        return std::unexpected("QA profile metadata unavailable");
    return check_kind_and_owner(status, EntryKind::File);
}

std::expected<void, std::string> check_profile_tree(const ProfileSystem& system, const std::filesystem::path& root, std::size_t limit)
{
    // Folders still to be listed wait on this stack instead of in recursive calls, so a deep tree
    // does not use up the call stack.
    std::vector<std::filesystem::path> pending { root };
    std::size_t count = 0;
    const uid_t user = ::geteuid();
    while (!pending.empty()) {
        std::filesystem::path folder = std::move(pending.back());
        pending.pop_back();
        auto names = system.list_directory(folder);
        if (!names) {
            return std::unexpected(names.error() == ListFailure::Open ? "Cannot inspect QA profile contents"
                                                                      : "Cannot inspect QA profile entry");
        }
        for (const auto& name : *names) {
            // One count runs across all folders, without the root: with a limit of 100,000, the
            // entry numbered 100,001 fails.
            if (++count > limit)
                return std::unexpected("QA profile contains too many entries to validate");
            // The path rules for an entry: the root and every folder above the entry
            // already passed them (the root by the privacy rule, each folder as an entry
            // of its own), and a name from the listing holds no "/" and is never "..",
            // so the entry itself is all that is left to examine. One `lstat` per entry
            // keeps the walk of a large tree fast.
            std::filesystem::path entry = folder / name;
            struct stat status {};
            if (system.lstat(entry, status) != 0)
                return std::unexpected("QA profile path does not exist");
            if (S_ISLNK(status.st_mode))
                return std::unexpected("QA profile symlinks are forbidden");
            // A second hard link would let a file be changed through a name outside the tree.
            // Folders are exempt because their link count is normally above 1. Permission bits are
            // not examined here.
            if (status.st_uid != user || (S_ISREG(status.st_mode) && status.st_nlink != 1))
                return std::unexpected("QA profile contains a foreign-owned or hard-linked entry");
            if (S_ISDIR(status.st_mode))
                pending.push_back(std::move(entry));
            else if (!S_ISREG(status.st_mode))
                return std::unexpected("QA profile contains a non-file entry");
        }
    }
    return {};
}

std::expected<Uuid, std::string> parse_ownership_marker(std::string_view bytes)
{
    auto marker = parse_object_with_unique_keys(bytes);
    if (!marker)
        return std::unexpected("Invalid QA ownership marker");
    auto schema_version = unsigned_member(*marker, "schemaVersion");
    auto purpose = text_member(*marker, "purpose");
    auto profile_id = uuid_member(*marker, "profileId");
    // A missing or wrongly typed member gets the general message; well-formed members with the
    // wrong values get the more exact one below.
    if (!schema_version || !purpose || !profile_id)
        return std::unexpected("Invalid QA ownership marker");
    if (*schema_version != 1 || *purpose != "tavrin-release-qa" || uuid_version(*profile_id) != 4)
        return std::unexpected("QA ownership marker must have schemaVersion 1, purpose tavrin-release-qa, and a UUID v4 profileId");
    return *profile_id;
}

std::expected<Uuid, std::string> read_ownership_marker(const ProfileSystem& system, const std::filesystem::path& path)
{
    struct stat status {};
    if (system.lstat(path, status) != 0)
        return std::unexpected("Cannot read QA ownership marker");
    // Turns an oversized file away before it is opened: a size of 4,096 passes and 4,097 does not.
    if (static_cast<std::uint64_t>(status.st_size) > max_profile_document_size)
        return std::unexpected("QA ownership marker is too large");
    // A link put in place of the marker after the lstat makes this open fail.
    auto file = system.open(path, O_RDONLY | O_NOFOLLOW, 0);
    if (!file)
        return std::unexpected("Cannot read QA ownership marker");
    auto bytes = system.read_up_to(file->get(), max_profile_document_size);
    if (!bytes)
        return std::unexpected("Cannot read QA ownership marker");
    // The file may have grown since its size was read.
    if (bytes->size() > max_profile_document_size)
        return std::unexpected("QA ownership marker is too large");
    return parse_ownership_marker(*bytes);
}

std::expected<UniqueFd, std::string> open_profile_file(
    const ProfileSystem& system, const std::filesystem::path& root, std::string_view name, FileMode mode)
{
    std::filesystem::path path = root / name;
    struct stat status {};
    // The path rules refuse a path that does not exist, so they can only be applied up front to an
    // existing entry. A missing file is left for O_CREAT below. A dangling link does exist for
    // lstat and is refused here.
    if (system.lstat(path, status) == 0)
        TRY_VOID(check_path_rules(system, path));
    // Neither mode truncates, so an existing file keeps its content. With O_APPEND each write
    // lands at the current end, which the event log relies on.
    int flags = O_RDWR | O_CREAT | O_NOFOLLOW | (mode == FileMode::Append ? O_APPEND : 0);
    auto file = system.open(path, flags, 0600);
    if (!file)
        return std::unexpected("Cannot open QA profile file (another process may own it)");
    // The 0600 above counts only when the file is created; an existing file with wider permissions
    // or another owner is caught here, and its descriptor is closed on return.
    TRY_VOID(check_private_open_file(system, path, file->get()));
    return std::move(*file);
}

std::expected<void, std::string> ensure_profile_folder(
    const ProfileSystem& system, const std::filesystem::path& root, std::string_view name)
{
    std::filesystem::path path = root / name;
    struct stat status {};
    // lstat answers the errno value, so only a truly missing entry leads to mkdir. Any other
    // outcome goes on to the checks below, which a new folder has to pass as well.
    if (system.lstat(path, status) == ENOENT) {
        if (system.mkdir(path, 0700) != 0)
            return std::unexpected("Cannot create QA directory");
    }
    TRY_VOID(check_private(system, path, EntryKind::Directory));
    // check_private() ends with stat, which would see through a link put there after its path
    // rules ran. This last look does not follow links.
    if (system.lstat(path, status) != 0 || !S_ISDIR(status.st_mode))
        return std::unexpected("QA profile child must be a directory");
    return {};
}

}
