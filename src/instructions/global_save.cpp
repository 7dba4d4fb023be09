// Saving a global instruction file: a fully written and flushed temporary file that already
// carries the target's owner, group, mode and access control list takes the target's place
// in one step, only while the target is still exactly the file the page loaded.

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <acl/libacl.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/random_token.hpp"
#include "base/utf8.hpp"
#include "instructions/instruction_files.hpp"

namespace tavrin_vazi_lib::instruction_files {

namespace {

// Goes with outcomes where the draft does not end up under the target's name: a check that failed
// before the swap, or a swap that was undone.
constexpr const char* conflict_sentence = "GLOBAL_INSTRUCTION_CONFLICT: The original instruction file or selected source "
                                          "changed. Reload it before saving; your draft has not been written.";
// Used once the draft has already taken the target's name, so a caller must not read this error as
// "nothing was written".
constexpr const char* saved_reload_sentence = "GLOBAL_INSTRUCTION_SAVED_RELOAD: The file was saved, but its new revision "
                                              "could not be confirmed. Reload before making further edits.";
// The general answer to a failed system call. Each return of it in this file comes before the
// target has been replaced.
constexpr const char* unsafe_sentence
    = "The global instruction file could not be saved safely. Check its permissions and reload it before trying again.";

using Outcome = std::expected<void, std::string>;

// Guards save_fault, which set_save_fault may replace while a save is running on another thread.
std::mutex fault_mutex;
SaveFault save_fault;

/// The error number a test asks this step to fail with; 0 for none.
int injected(SaveStep step)
{
    std::lock_guard lock(fault_mutex);
    // The hook runs while fault_mutex is held, so it must not call set_save_fault, which takes the
    // same lock.
    return save_fault ? save_fault(step) : 0;
}

// Owns one descriptor, with -1 for none. Declaring the move operations removes copying, so two
// objects cannot both close the same number.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int value)
        : fd(value)
    {
    }
    // The source is left at -1, so its destructor closes nothing.
    Fd(Fd&& other) noexcept
        : fd(std::exchange(other.fd, -1))
    {
    }
    Fd& operator=(Fd&& other) noexcept
    {
        // Without this test a self-move would close the descriptor in reset and then keep -1.
        if (this != &other) {
            reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset()
    {
        // The member becomes -1 as its old value is handed to close, so a second reset, or the
        // destructor after a reset, does nothing.
        if (fd >= 0)
            ::close(std::exchange(fd, -1));
    }
};

/// Removes the temporary file unless the save committed, and only while its name still
/// refers to the file this save created.
struct TempFileGuard {
    // A borrowed number that the guard does not close. It must still be open when the destructor
    // runs; in replace_global_file the folder is declared before the guard and so outlives it.
    int folder = -1;
    std::string name;
    // Device and inode together identify the created file, whatever its name refers to later.
    dev_t device = 0;
    ino_t inode = 0;
    // Set as soon as the temporary name no longer holds a draft to be thrown away.
    bool committed = false;

    // Runs on every early return after the guard is built. Errors are ignored, since the save has
    // already settled its answer by then.
    ~TempFileGuard()
    {
        if (committed || folder < 0)
            return;
        struct stat metadata {};
        // The name itself is examined, not what it may link to, so a link put there does not count
        // as this save's file.
        if (::fstatat(folder, name.c_str(), &metadata, AT_SYMLINK_NOFOLLOW) != 0)
            return;
        if (S_ISREG(metadata.st_mode) && metadata.st_dev == device && metadata.st_ino == inode)
            ::unlinkat(folder, name.c_str(), 0);
    }
};

// Owned copies of the request, so that verify_global_target can run with the same inputs before
// the draft is written and again just before the swap. The remembered source in here is only read;
// updates go through the reference given to save_global_sync.
struct SaveContext {
    std::string folder;
    std::string provider;
    std::string path;
    std::string expected_revision;
    std::optional<SelectedGlobalSource> remembered;
};

// Empty parts are dropped, so "/home//a/" gives "home" and "a", while "." and ".." are kept for
// plain to refuse. The views point into `path`, which must outlive them.
std::vector<std::string_view> split(std::string_view path)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // A path that does not end in "/" sets `end` to the size, so `start` becomes size + 1 and the
    // loop stops; for "/a" it goes 0, 1, 3.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// A zero byte is refused because c_str() would end the name there, and a different file would be
// opened than the one named.
bool plain(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string_view::npos;
}

/// The folder of a canonical path, opened without following links, and the file's name.
std::expected<std::pair<Fd, std::string>, std::string> open_parent_dir(std::string_view canonical_path)
{
    if (canonical_path.empty() || canonical_path.front() != '/')
        return std::unexpected(unsafe_sentence);
    auto parts = split(canonical_path);
    // "/" alone has no parts, and so no file name to hand back.
    if (parts.empty())
        return std::unexpected(unsafe_sentence);
    for (auto part : parts) {
        if (!plain(part))
            return std::unexpected(unsafe_sentence);
    }
    // O_PATH gives a descriptor good enough for openat and fstat without needing read permission
    // on the folder. O_NOFOLLOW makes a link in any of these positions fail the walk.
    constexpr int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd folder(::open("/", flags));
    if (folder.fd < 0)
        return std::unexpected(unsafe_sentence);
    // Stops one part short, because the last one is the file. "/home/u/.codex/AGENTS.md" opens
    // "home", "u" and ".codex" in turn and returns the name "AGENTS.md".
    for (std::size_t index = 0; index + 1 < parts.size(); ++index) {
        std::string name(parts[index]);
        Fd next(::openat(folder.fd, name.c_str(), flags));
        if (next.fd < 0)
            return std::unexpected(unsafe_sentence);
        // The move closes the parent only now, after the child has been opened relative to it.
        folder = std::move(next);
    }
    return std::pair<Fd, std::string> { std::move(folder), std::string(parts.back()) };
}

/// Copies the access control list of `source` to `destination` and proves the copy exact.
/// Linux always reports at least the minimal list of the mode bits; a file system without
/// lists ("not supported") counts as having none, on both sides.
Outcome copy_acl(int source, int destination)
{
    acl_t list = ::acl_get_fd(source);
    if (list == nullptr) {
        if (errno != ENOTSUP)
            return std::unexpected(unsafe_sentence);
        // The source has no list, so the copy may not have one either; a list found on the
        // destination ends the save.
        acl_t other = ::acl_get_fd(destination);
        if (other == nullptr)
            return errno == ENOTSUP ? Outcome {} : Outcome(std::unexpected(unsafe_sentence));
        ::acl_free(other);
        return std::unexpected(unsafe_sentence);
    }
    // acl_t is itself a pointer, and the holders below point at the local variables that contain
    // it. The deleter therefore looks through its argument to free the list.
    auto release = [](acl_t* held) {
        if (*held != nullptr)
            ::acl_free(*held);
    };
    std::unique_ptr<acl_t, decltype(release)> holder(&list, release);
    // The bounds keep a failed call (-1) and an unreasonably large list away from the allocation
    // below.
    ssize_t size = ::acl_size(list);
    if (size < 1 || size > 65536)
        return std::unexpected(unsafe_sentence);
    // Only the success of the export matters; these bytes are not used again.
    std::string external(static_cast<std::size_t>(size), '\0');
    // libacl answers 0 for a complete copy (the draft standard's byte count elsewhere).
    if (::acl_copy_ext(external.data(), list, size) < 0)
        return std::unexpected(unsafe_sentence);
    if (::acl_set_fd(destination, list) != 0)
        return std::unexpected(unsafe_sentence);
    // Reading the list back shows what the file system stored, which may differ from what it was
    // asked to store.
    acl_t copied = ::acl_get_fd(destination);
    if (copied == nullptr)
        return std::unexpected(unsafe_sentence);
    std::unique_ptr<acl_t, decltype(release)> copied_holder(&copied, release);
    ssize_t copied_size = ::acl_size(copied);
    // A cheap first comparison. The acl_cmp after it must answer 0, so both "different" (1) and an
    // error (-1) end the save.
    if (copied_size != size)
        return std::unexpected(unsafe_sentence);
    // Entries are compared by libacl itself: the external form's unused qualifier fields are
    // not always written, so its bytes can differ for equal lists.
    if (::acl_cmp(list, copied) != 0)
        return std::unexpected(unsafe_sentence);
    return {};
}

// The name is random, so saves do not meet on it, and O_EXCL at the open turns a collision into a
// failure. Without random bytes there is no save.
std::expected<std::string, std::string> temporary_name()
{
    auto hex = random_uuid_hex();
    if (!hex)
        return std::unexpected(unsafe_sentence);
    return ".tavrin-instructions-" + uuid_with_dashes(*hex) + ".tmp";
}

// Sets errno as a real failure would. Callers place it before `||`, so an injected fault also
// skips the real system call.
bool has_fault(SaveStep step, int& error)
{
    error = injected(step);
    if (error != 0) {
        errno = error;
        return true;
    }
    return false;
}

// Decides whether the file may be edited at all: it must carry a known name, be in effect or
// remembered, still have the expected revision, be writable, and belong to this user under a
// single name. The read it returns is the baseline for the replacement.
std::expected<InstructionFileRead, std::string> verify_global_target(const SaveContext& context)
{
    const auto& path = context.path;
    auto override_path = join(context.folder, "AGENTS.override.md");
    // Every provider other than "claude" is treated as Codex here; save_global_sync has already
    // refused the rest.
    bool known = context.provider == "claude"
        ? same_components(path, join(context.folder, "CLAUDE.md"))
        : same_components(path, join(context.folder, "AGENTS.md")) || same_components(path, override_path);
    if (!known)
        return std::unexpected("Only the selected provider's discovered global instruction file can be edited.");
    // For Codex this picks the file that counts now. An AGENTS.md hidden behind an override with
    // text is therefore not in effect, and saving it ends as a conflict.
    auto discovered = context.provider == "codex"
        ? read_agents_pair(context.folder, true, std::nullopt)
        : read_file_state("claude", join(context.folder, "CLAUDE.md"), true, std::nullopt);
    // A blank override loses to an AGENTS.md with text, so discovery no longer reports it. The
    // source remembered by global_file_state still lets the user go on editing it, provided path
    // and revision are the ones last handed out.
    bool remembered_match = context.provider == "codex" && same_components(path, override_path) && context.remembered
        && same_components(context.remembered->path, path) && context.remembered->revision == context.expected_revision;
    // Empty counts as in effect, Missing does not, so a save cannot create a file that was absent.
    bool in_effect = same_components(discovered.path, path)
        && (discovered.status == InstructionFileStatus::Ready || discovered.status == InstructionFileStatus::Empty);
    if (!remembered_match && !in_effect)
        return std::unexpected(conflict_sentence);
    auto read = read_instruction_file(path, std::nullopt);
    if (!read || read->revision != context.expected_revision)
        return std::unexpected(conflict_sentence);
    // Tests the write bits of owner, group and others: mode 0444 gives 0 and is refused, 0644
    // gives 0200 and passes.
    if ((read->metadata.st_mode & 0222) == 0)
        return std::unexpected("The original global instruction file is read-only; its permissions were not changed.");
    // The swap puts a new inode under this one name. Any other hard link would keep the old
    // content, hence the limit to a single link.
    if (read->metadata.st_uid != ::geteuid() || read->metadata.st_nlink != 1)
        return std::unexpected("Only instruction files owned by this user with a single file binding can be edited safely.");
    return std::move(*read);
}

// Repeats the whole verification after the draft is on disk, and also requires the same canonical
// path, which changes when a link on the way now leads elsewhere.
Outcome recheck_global_target(const SaveContext& context, std::string_view canonical_path)
{
    auto again = verify_global_target(context);
    if (!again)
        return std::unexpected(again.error());
    if (!same_components(again->canonical_path, canonical_path))
        return std::unexpected(conflict_sentence);
    return {};
}

/// The same file, unchanged: identity, size, mode, owner, links, modification time and
/// content (the status-change time moves with the rename itself).
bool unchanged(const InstructionFileRead& now, const InstructionFileRead& before)
{
    // Revisions cannot be compared for this purpose: stat_fingerprint includes the status-change
    // time, which the swap itself moves.
    const auto& a = now.metadata;
    const auto& b = before.metadata;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode
        && a.st_uid == b.st_uid && a.st_gid == b.st_gid && a.st_nlink == b.st_nlink
        && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && now.content == before.content;
}

// Returns 0, or -1 with errno set. Both names must exist, so a target deleted in the meantime
// makes the call fail and is not created anew.
int exchange(int folder, const char* from, const char* to)
{
    return static_cast<int>(::syscall(SYS_renameat2, folder, from, folder, to, RENAME_EXCHANGE));
}

// The order matters: check the original, build the draft completely under a temporary name, flush
// it, check everything again, then swap. Until the swap, a failure leaves the target as it was.
// The result is read back from the draft's own descriptor.
std::expected<InstructionFileRead, std::string> replace_global_file(
    const InstructionFileRead& target, std::string_view content, const SaveContext& context)
{
    int error = 0;
    auto parent = open_parent_dir(target.canonical_path);
    if (!parent)
        return std::unexpected(parent.error());
    auto& [folder, name] = *parent;
    if (has_fault(SaveStep::OpenTarget, error))
        return std::unexpected(unsafe_sentence);
    // Asking for write access refuses a file this user may not write. The rename alone would not
    // notice, because it needs permission on the folder only.
    Fd original(::openat(folder.fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (original.fd < 0)
        return std::unexpected(unsafe_sentence);
    // Reading through this descriptor ties the revision check to the same file whose access list
    // is copied below.
    auto current = read_open_file(original.fd, target.canonical_path);
    if (!current || current->revision != target.revision)
        return std::unexpected(conflict_sentence);

    auto temporary = temporary_name();
    if (!temporary)
        return std::unexpected(temporary.error());
    if (has_fault(SaveStep::CreateTemporary, error))
        return std::unexpected(unsafe_sentence);
    // O_EXCL refuses an existing name, links included. Mode 0600 keeps the draft private until the
    // target's owner and mode are applied.
    Fd written(::openat(folder.fd, temporary->c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (written.fd < 0)
        return std::unexpected(unsafe_sentence);
    struct stat created {};
    if (has_fault(SaveStep::StatTemporary, error) || ::fstat(written.fd, &created) != 0) {
        // Without its identity the name cannot be proved this save's own: it stays.
        return std::unexpected(unsafe_sentence);
    }
    // From here on, every early return removes the temporary file.
    TempFileGuard guard { folder.fd, *temporary, created.st_dev, created.st_ino, false };
    // Keeps the permission, set-id and sticky bits and drops the file type.
    auto mode = target.metadata.st_mode & 07777;
    // Owner comes before mode, because changing the owner can clear the set-id bits.
    if (has_fault(SaveStep::ChangeOwner, error) || ::fchown(written.fd, target.metadata.st_uid, target.metadata.st_gid) != 0)
        return std::unexpected(unsafe_sentence);
    if (has_fault(SaveStep::ChangeMode, error) || ::fchmod(written.fd, mode) != 0)
        return std::unexpected(unsafe_sentence);
    if (has_fault(SaveStep::CopyAcl, error))
        return std::unexpected(unsafe_sentence);
    if (auto copied = copy_acl(original.fd, written.fd); !copied)
        return std::unexpected(copied.error());
    if (has_fault(SaveStep::Write, error))
        return std::unexpected(unsafe_sentence);
    // A write may take only part of the data, so the loop continues from `done`. Empty content
    // skips it and leaves an empty file.
    std::size_t done = 0;
    while (done < content.size()) {
        auto count = ::write(written.fd, content.data() + done, content.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        // A count of 0 is treated as a failure, as retrying it could loop forever.
        if (count <= 0)
            return std::unexpected(unsafe_sentence);
        done += static_cast<std::size_t>(count);
    }
    // Writing can clear the set-id bits, so the mode is applied once more before the flush.
    if (has_fault(SaveStep::ChangeModeAgain, error) || ::fchmod(written.fd, mode) != 0)
        return std::unexpected(unsafe_sentence);
    // fsync reaches the drive's cache on Linux, as the full flush does elsewhere.
    if (has_fault(SaveStep::Flush, error) || ::fsync(written.fd) != 0)
        return std::unexpected(unsafe_sentence);

    if (has_fault(SaveStep::Recheck, error))
        return std::unexpected(conflict_sentence);
    if (auto rechecked = recheck_global_target(context, target.canonical_path); !rechecked)
        return std::unexpected(rechecked.error());
    if (has_fault(SaveStep::OpenFolderAgain, error))
        return std::unexpected(unsafe_sentence);
    // The held descriptor follows its folder even when that is renamed. Walking the path again and
    // comparing identities shows whether the folder at this path is still the held one; otherwise
    // the swap would happen somewhere the path no longer leads.
    auto again = open_parent_dir(target.canonical_path);
    if (!again)
        return std::unexpected(again.error());
    struct stat held {};
    struct stat reopened {};
    if (::fstat(folder.fd, &held) != 0 || ::fstat(again->first.fd, &reopened) != 0)
        return std::unexpected(unsafe_sentence);
    if (held.st_dev != reopened.st_dev || held.st_ino != reopened.st_ino)
        return std::unexpected(conflict_sentence);
    again->first.reset();
    if (has_fault(SaveStep::ReadTargetAgain, error))
        return std::unexpected(conflict_sentence);
    // O_NONBLOCK keeps the open from waiting for a writer if a named pipe has taken the file's
    // place.
    Fd check(::openat(folder.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (check.fd < 0)
        return std::unexpected(conflict_sentence);
    // This last read before the swap is what the leaving file is compared with afterwards.
    auto before = read_open_file(check.fd, target.canonical_path);
    if (!before || before->revision != target.revision)
        return std::unexpected(conflict_sentence);
    // The temporary name must still lead to the file written above, or the swap would install
    // somebody else's file.
    struct stat named {};
    if (has_fault(SaveStep::StatTemporaryName, error)
        || ::fstatat(folder.fd, temporary->c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0
        || named.st_dev != created.st_dev || named.st_ino != created.st_ino)
        return std::unexpected(unsafe_sentence);

    if (has_fault(SaveStep::Rename, error))
        return std::unexpected(unsafe_sentence);
    // The two names swap places, so the file that leaves can still be looked at: an outside
    // edit made since the last check is put back instead of being overwritten.
    if (exchange(folder.fd, temporary->c_str(), name.c_str()) == 0) {
        // After the swap the temporary name holds whatever was the target at that instant.
        Fd swapped(::openat(folder.fd, temporary->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        std::optional<InstructionFileRead> left;
        if (swapped.fd >= 0) {
            if (auto read = read_open_file(swapped.fd, target.canonical_path))
                left = std::move(*read);
        }
        // `left` stays empty when that file could not be opened or read. This counts as changed,
        // since nothing shows it to be the file checked before.
        if (!left || !unchanged(*left, *before)) {
            if (exchange(folder.fd, temporary->c_str(), name.c_str()) == 0)
                return std::unexpected(conflict_sentence); // the guard removes the draft again
            // The draft stays in place and the outside version keeps the temporary name.
            guard.committed = true;
            return std::unexpected(saved_reload_sentence);
        }
        // The temporary name now holds the old target, so the guard steps aside and the removal
        // below checks the old file's own identity. A failed removal does not fail the save.
        guard.committed = true;
        struct stat leaving {};
        if (::fstatat(folder.fd, temporary->c_str(), &leaving, AT_SYMLINK_NOFOLLOW) == 0
            && leaving.st_dev == left->metadata.st_dev && leaving.st_ino == left->metadata.st_ino)
            ::unlinkat(folder.fd, temporary->c_str(), 0);
    } else if (errno == EINVAL || errno == ENOSYS) {
        // A file system without exchange: a plain rename.
        if (::renameat(folder.fd, temporary->c_str(), folder.fd, name.c_str()) != 0)
            return std::unexpected(unsafe_sentence);
        // The plain rename has used up the temporary name, so there is nothing left to remove.
        guard.committed = true;
    } else {
        return std::unexpected(unsafe_sentence);
    }
    // The descriptor follows the draft to its new name. Reading only after the rename matters,
    // because the revision covers the status-change time that the rename moves.
    auto saved = read_open_file(written.fd, target.canonical_path);
    if (!saved)
        return std::unexpected(saved_reload_sentence);
    return std::move(*saved);
}

}

// An empty function turns injected faults off.
void set_save_fault(SaveFault fault)
{
    std::lock_guard lock(fault_mutex);
    save_fault = std::move(fault);
}

// Validates the request, verifies the target, replaces it and confirms the result by path.
// `remembered` changes only in the last step, so each failure leaves it alone.
std::expected<InstructionFileState, std::string> save_global_sync(std::string_view provider,
    std::string_view path, std::string_view content, std::string_view expected_revision,
    std::optional<SelectedGlobalSource>& remembered)
{
    if (provider != "claude" && provider != "codex")
        return std::unexpected("Unknown global instruction-file provider.");
    if (content.size() > instruction_limit)
        return std::unexpected("Global instruction files must be 32 KiB or smaller; the original file was not changed.");
    // digest_revision writes 32 bytes as 64 hexadecimal digits. Text of another shape cannot match
    // any revision and is answered as a conflict before a file is touched.
    bool hex = expected_revision.size() == 64;
    for (char character : expected_revision) {
        if (!std::isxdigit(static_cast<unsigned char>(character)))
            hex = false;
    }
    if (!hex)
        return std::unexpected(conflict_sentence);
    if (path.empty() || path.size() > instruction_limit || path.front() != '/' || !utf8::is_valid(path))
        return std::unexpected("The selected global instruction-file path is invalid.");
    auto folder = provider_folder(provider);
    if (!folder)
        return std::unexpected(unsafe_sentence);
    SaveContext context { *folder, std::string(provider), std::string(path), std::string(expected_revision), remembered };
    auto target = verify_global_target(context);
    if (!target)
        return std::unexpected(target.error());
    auto saved = replace_global_file(*target, content, context);
    if (!saved)
        return std::unexpected(saved.error());
    // Compares the bytes read back with the draft, so a write that slipped in after the swap is
    // not reported as the user's own text.
    if (saved->content != content)
        return std::unexpected(saved_reload_sentence);
    // Resolves the path afresh: it must lead to the saved file with the same revision, otherwise
    // the page would get a revision that the next save refuses.
    auto confirm = read_instruction_file(path, std::nullopt);
    if (!confirm || !same_components(confirm->canonical_path, saved->canonical_path) || confirm->revision != saved->revision)
        return std::unexpected(saved_reload_sentence);
    // Saving a blank override remembers its new revision for the next edit; saving text into it
    // clears the remembered source.
    return global_file_state(provider, path, same_components(path, join(*folder, "AGENTS.override.md")),
        std::move(saved->content), std::move(saved->revision), remembered);
}

}
