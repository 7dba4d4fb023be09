/*
 * Finds and reads the instruction files of two providers, for the user and for a project, and
 * gives each content a revision. A general read resolves the path, checks type and size, opens the
 * result again while refusing links, and reads between two status checks. The revision is a
 * SHA-256 over path, status and content, and a small cache saves hashing the same file twice.
 * Reads and failures alike become InstructionFileState records. The read hook and the cache are
 * shared by the whole process, each behind its own mutex.
 */
#include "instructions/instruction_files.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "base/file_handle.hpp"
#include "base/utf8.hpp"

namespace tavrin_vazi_lib::instruction_files {

namespace {

// The revision scheme's label: 37 ASCII bytes and a zero byte.
constexpr std::string_view revision_label { "tavrin.instruction-file.revision.v001\0", 38 };
// The length is given explicitly because a view built from the literal alone would stop before the
// zero byte. Any change to the label changes every revision.
static_assert(revision_label.size() == 38);

constexpr const char* path_limit_sentence
    = "The instruction-file path must be an absolute UTF-8 path within the path limit.";
constexpr const char* outside_sentence = "The instruction file resolves outside the selected project folder.";
constexpr const char* not_regular_sentence = "Only regular instruction files can be read.";
constexpr const char* too_large_sentence = "The instruction file exceeds the 32 KiB limit; no content was imported.";
constexpr const char* open_failed_sentence = "The instruction file could not be opened or read.";

// Guards only the setting and copying of read_hook; the hook itself runs without the lock.
std::mutex hook_mutex;
std::function<void()> read_hook;

ReadFailure failure(const char* sentence, InstructionFileStatus status)
{
    return ReadFailure { sentence, status };
}

// The 32 KiB limit for content also serves as the limit for paths. ".." and links are not looked
// at here; resolving the path deals with them.
bool valid_absolute(std::string_view path)
{
    return !path.empty() && path.size() <= instruction_limit && path.front() == '/' && utf8::is_valid(path);
}

/// The path's components: empty and "." ones dropped.
std::vector<std::string_view> components(std::string_view path)
{
    // "/a/./b//" gives "a" and "b". A ".." stays as a part, so comparing two lists says nothing
    // about where such a path really leads.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        auto part = path.substr(start, end - start);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

bool under_root(std::string_view path, std::string_view root)
{
    // Comparing whole components keeps "/work/app2" out of "/work/app", which a plain prefix test
    // would let in. A path equal to the root counts as under it. Both should be canonical, since
    // ".." is not resolved.
    auto inner = components(path);
    auto outer = components(root);
    if (inner.size() < outer.size())
        return false;
    for (std::size_t index = 0; index < outer.size(); ++index) {
        if (inner[index] != outer[index])
            return false;
    }
    return true;
}

// Writes the value lowest byte first on every machine, so 258 becomes 02 01 followed by six zero
// bytes. `index` counts slots of 8 bytes; slots 0 to 10 fill the 88 bytes.
void put_u64(std::array<std::uint8_t, 88>& bytes, std::size_t index, std::uint64_t value)
{
    for (int shift = 0; shift < 8; ++shift)
        bytes[index * 8 + static_cast<std::size_t>(shift)] = static_cast<std::uint8_t>(value >> (shift * 8));
}

// Hashes label, path length, path, fingerprint and content, in that order. The order and widths
// are part of the revision, so changing them makes revisions already handed out fail to match.
std::string digest_revision(std::string_view canonical_path, const std::array<std::uint8_t, 88>& fingerprint,
    std::string_view content)
{
    // The length in front of the path fixes where the path ends; the fingerprint has a fixed size
    // and the content comes last, so no two different inputs run together into the same bytes.
    unsigned char length[8];
    std::uint64_t size = canonical_path.size();
    for (int shift = 0; shift < 8; ++shift)
        length[shift] = static_cast<unsigned char>(size >> (shift * 8));
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned char digest[32];
    unsigned int digest_size = 0;
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    EVP_DigestUpdate(context, revision_label.data(), revision_label.size());
    EVP_DigestUpdate(context, length, sizeof length);
    EVP_DigestUpdate(context, canonical_path.data(), canonical_path.size());
    EVP_DigestUpdate(context, fingerprint.data(), fingerprint.size());
    EVP_DigestUpdate(context, content.data(), content.size());
    EVP_DigestFinal_ex(context, digest, &digest_size);
    EVP_MD_CTX_free(context);
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    // Each byte gives two digits, high half first: 0xA7 becomes "a7", and 32 bytes become 64
    // characters.
    for (unsigned int index = 0; index < digest_size; ++index) {
        text.push_back(digits[digest[index] >> 4]);
        text.push_back(digits[digest[index] & 0x0F]);
    }
    return text;
}

/// A revision computed before, with everything it is a digest of.
struct KnownRevision {
    std::string path;
    std::array<std::uint8_t, 88> fingerprint {};
    std::string content;
    std::string revision;
};

// Turn starts read the same few files again and again, and hashing their content is most of
// what a read costs. A revision depends on nothing but the path, the status identity and the
// content, so one computed before answers again when all three are the same byte for byte.
// Only contents that are valid UTF-8 are kept, so a content found here needs no check again.
constexpr std::size_t known_revision_limit = 16;
// Guards known_revisions. Hashing happens outside it, so a slow digest does not hold up other
// readers.
std::mutex known_mutex;
// Least recently used first, with at most one entry for a path.
std::vector<KnownRevision> known_revisions;

std::optional<std::string> known_revision(std::string_view canonical_path,
    const std::array<std::uint8_t, 88>& fingerprint, std::string_view content)
{
    std::lock_guard lock(known_mutex);
    for (auto entry = known_revisions.begin(); entry != known_revisions.end(); ++entry) {
        if (entry->path != canonical_path)
            continue;
        // The search can stop here, because remember_revision keeps a single entry for each path.
        if (entry->fingerprint != fingerprint || entry->content != content)
            return std::nullopt;
        // Copied before the rotation, after which `entry` refers to a different element.
        auto revision = entry->revision;
        // The most recently used stay at the end.
        std::rotate(entry, entry + 1, known_revisions.end());
        return revision;
    }
    return std::nullopt;
}

/// The revision of a valid UTF-8 content, kept for the next read.
std::string remember_revision(std::string_view canonical_path, const std::array<std::uint8_t, 88>& fingerprint,
    std::string_view content)
{
    // Two threads may both miss and compute the same digest; the later one simply replaces the
    // earlier entry.
    auto revision = digest_revision(canonical_path, fingerprint, content);
    std::lock_guard lock(known_mutex);
    std::erase_if(known_revisions, [&](const KnownRevision& entry) { return entry.path == canonical_path; });
    // The front is the entry unused for longest, since known_revision moves each hit to the end.
    if (known_revisions.size() >= known_revision_limit)
        known_revisions.erase(known_revisions.begin());
    // Stores the full content for the exact comparison. With contents of at most 32 KiB, 16
    // entries hold no more than 512 KiB of it.
    known_revisions.push_back(KnownRevision { std::string(canonical_path), fingerprint, std::string(content), revision });
    return revision;
}

bool plain_file_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string_view::npos
        && utf8::is_valid(name);
}

// A path ending in "/" gives an empty name, which make then replaces with the provider's usual
// one.
std::string last_component(std::string_view path)
{
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// With a null buffer realpath allocates the result, so it has to be released with free after
// copying. `error` is set only on failure.
std::optional<std::string> canonical_by_realpath(const std::string& owned, int& error)
{
    char* resolved = ::realpath(owned.c_str(), nullptr);
    if (resolved == nullptr) {
        error = errno;
        return std::nullopt;
    }
    std::string result(resolved);
    std::free(resolved);
    return result;
}

/// The path an open descriptor names now, as the kernel reports it; nothing when /proc
/// cannot tell (not mounted, or the object was removed).
std::optional<std::string> path_of(int fd)
{
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::string target(PATH_MAX, '\0');
    auto length = ::readlink(link, target.data(), target.size());
    // readlink cuts a long target without saying so, so a length equal to the buffer may be
    // incomplete and is refused. Targets without a leading "/" do not name a path.
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size() || target.front() != '/')
        return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    constexpr std::string_view removed = " (deleted)";
    // A real file whose name ends in these words is refused too; canonical then asks realpath,
    // which can still resolve it.
    if (target.ends_with(removed))
        return std::nullopt;
    return target;
}

/// `path` without its repeated "/", trailing "/" and "." parts, when no part of it is "..";
/// nothing for "/" itself.
std::optional<std::string> plain_folder(std::string_view path)
{
    // "/a//b/./" becomes "/a/b".
    auto parts = components(path);
    if (parts.empty() || path.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string joined;
    joined.reserve(path.size());
    for (auto part : parts) {
        // Dropping ".." as text would be wrong where the part before it is a link, so such a path
        // is left to the kernel.
        if (part == "..")
            return std::nullopt;
        joined.push_back('/');
        joined.append(part);
    }
    return joined;
}

/// Resolves `path` as realpath does, by opening it for its path only (following links, so a
/// missing or unreachable part fails with the same error) and asking the kernel where the
/// descriptor leads: three system calls however deep the path. Hands back the descriptor
/// when `kept` is given. Falls back to realpath where /proc cannot answer.
std::optional<std::string> canonical(std::string_view path, int& error, int* kept = nullptr)
{
    // c_str() would end the path at a zero byte and resolve a shorter one.
    if (path.find('\0') != std::string_view::npos) {
        error = EINVAL;
        return std::nullopt;
    }
    std::string owned(path);
    // A path-only open needs no read permission on the file itself and does not wait on a named
    // pipe.
    int fd = ::open(owned.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return std::nullopt;
    }
    auto resolved = path_of(fd);
    // The caller now owns the descriptor. On a failure or the realpath fallback `kept` is left
    // untouched, so callers start it at -1 and must cope with a path that comes without a
    // descriptor.
    if (resolved && kept) {
        *kept = fd;
        return resolved;
    }
    ::close(fd);
    if (resolved)
        return resolved;
    return canonical_by_realpath(owned, error);
}


}

// These names go into the JSON answer, so renaming one changes what its readers receive.
std::string_view status_name(InstructionFileStatus status)
{
    switch (status) {
    case InstructionFileStatus::Ready:
        return "ready";
    case InstructionFileStatus::Missing:
        return "missing";
    case InstructionFileStatus::Empty:
        return "empty";
    case InstructionFileStatus::Unreadable:
        return "unreadable";
    case InstructionFileStatus::TooLarge:
        return "tooLarge";
    case InstructionFileStatus::InvalidUtf8:
        return "invalidUtf8";
    case InstructionFileStatus::InvalidPath:
        return "invalidPath";
    case InstructionFileStatus::OutsideProject:
        return "outsideProject";
    case InstructionFileStatus::NotRegularFile:
        return "notRegularFile";
    }
    // Reached only by a value outside the enumeration.
    return "unreadable";
}

// Builds a record without content, to be completed by a read or by fail.
InstructionFileState InstructionFileState::make(std::string_view provider, std::string_view path, bool global)
{
    InstructionFileState state;
    state.provider = std::string(provider);
    // The path may hold invalid UTF-8, which JSON text cannot carry, so a repaired form is shown.
    // One that is over the limit is left empty rather than cut.
    auto text = utf8::lossy_text(path);
    state.path = text.size() > instruction_limit ? std::string() : text;
    auto last = last_component(path);
    if (!plain_file_name(last))
        last = provider == "claude" ? "CLAUDE.md" : "AGENTS.md";
    state.name = global ? "Global " + last : last;
    return state;
}

// Provider, path and name survive, while content and revision are cleared, so a failed record
// carries neither text nor a revision to save against.
InstructionFileState InstructionFileState::fail(InstructionFileState state, const ReadFailure& failure)
{
    state.content.reset();
    state.revision.reset();
    state.status = failure.status;
    state.error = failure.sentence;
    return state;
}

// Absent values become null, so the same seven keys are present in each answer.
nlohmann::ordered_json InstructionFileState::to_json() const
{
    nlohmann::ordered_json value;
    value["provider"] = provider;
    value["path"] = path;
    value["name"] = name;
    value["content"] = content ? nlohmann::ordered_json(*content) : nlohmann::ordered_json(nullptr);
    value["revision"] = revision ? nlohmann::ordered_json(*revision) : nlohmann::ordered_json(nullptr);
    value["status"] = std::string(status_name(status));
    value["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
    return value;
}

// Keeping ENOENT apart matters: agents_pair and read_project_sync move on to another file only
// when one is Missing, and a file that exists but cannot be opened must not look absent.
ReadFailure io_failure(int error)
{
    if (error == ENOENT)
        return failure("The instruction file does not exist.", InstructionFileStatus::Missing);
    if (error == EACCES || error == EPERM)
        return failure("Permission was denied while reading the instruction file.", InstructionFileStatus::Unreadable);
    return failure(open_failed_sentence, InstructionFileStatus::Unreadable);
}

// Eleven status fields of 8 bytes each, used both to notice a change during a read and as part of
// the revision. Their order must stay as it is for revisions to keep matching.
std::array<std::uint8_t, 88> stat_fingerprint(const struct stat& metadata)
{
    std::array<std::uint8_t, 88> bytes {};
    // Linux device numbers are 64-bit already; they go in as they are.
    put_u64(bytes, 0, static_cast<std::uint64_t>(metadata.st_dev));
    put_u64(bytes, 1, static_cast<std::uint64_t>(metadata.st_ino));
    put_u64(bytes, 2, static_cast<std::uint64_t>(metadata.st_size));
    put_u64(bytes, 3, static_cast<std::uint64_t>(metadata.st_mode));
    put_u64(bytes, 4, static_cast<std::uint64_t>(metadata.st_uid));
    put_u64(bytes, 5, static_cast<std::uint64_t>(metadata.st_gid));
    put_u64(bytes, 6, static_cast<std::uint64_t>(metadata.st_nlink));
    put_u64(bytes, 7, static_cast<std::uint64_t>(metadata.st_mtim.tv_sec));
    put_u64(bytes, 8, static_cast<std::uint64_t>(metadata.st_mtim.tv_nsec));
    // The status-change time also shows an edit whose size stayed equal and whose modification
    // time was set back.
    put_u64(bytes, 9, static_cast<std::uint64_t>(metadata.st_ctim.tv_sec));
    put_u64(bytes, 10, static_cast<std::uint64_t>(metadata.st_ctim.tv_nsec));
    return bytes;
}

// The hook is called after the content is read and before the second status check, the moment at
// which a change to the file must be noticed. An empty function removes it.
void set_read_hook(std::function<void()> hook)
{
    std::lock_guard lock(hook_mutex);
    read_hook = std::move(hook);
}

// The general read. Resolving the path follows links, so a linked instruction file works; opening
// the resolved path then refuses links, so one put in place afterwards is not followed. Without
// `project_root` no containment applies.
std::expected<InstructionFileRead, ReadFailure> read_instruction_file(
    std::string_view path, const std::optional<std::string>& project_root)
{
    if (!valid_absolute(path))
        return std::unexpected(failure(path_limit_sentence, InstructionFileStatus::InvalidPath));
    int error = 0;
    int held = -1;
    auto resolved = canonical(path, error, &held);
    // Takes ownership before the first return, so the descriptor is closed on each way out.
    FileHandle resolved_handle(held);
    if (!resolved)
        return std::unexpected(io_failure(error));
    if (!valid_absolute(*resolved))
        return std::unexpected(failure(path_limit_sentence, InstructionFileStatus::InvalidPath));
    // Tested on the resolved path, so a link inside the project that leads out of it is refused.
    if (project_root && !under_root(*resolved, *project_root))
        return std::unexpected(failure(outside_sentence, InstructionFileStatus::OutsideProject));
    // The descriptor of the resolution holds what the canonical path names (a path without
    // links), so its status is that path's status without following a link.
    struct stat metadata {};
    // The descriptor is missing when the path came from realpath; lstat then looks at the path
    // itself.
    if (resolved_handle ? ::fstat(resolved_handle.get(), &metadata) != 0 : ::lstat(resolved->c_str(), &metadata) != 0)
        return std::unexpected(io_failure(errno));
    resolved_handle = FileHandle();
    if (!S_ISREG(metadata.st_mode))
        return std::unexpected(failure(not_regular_sentence, InstructionFileStatus::NotRegularFile));
    // An early answer that spares the open. read_with_status tests type and size again on the
    // opened file, which may no longer be the one seen here.
    if (static_cast<std::uint64_t>(metadata.st_size) > instruction_limit)
        return std::unexpected(failure(too_large_sentence, InstructionFileStatus::TooLarge));
    auto fd = open_without_symlinks(*resolved, project_root);
    if (!fd)
        return std::unexpected(fd.error());
    auto read = read_open_file(*fd, *resolved);
    ::close(*fd);
    return read;
}

// On success the caller owns the descriptor and must close it.
std::expected<int, ReadFailure> open_without_symlinks(
    std::string_view path, const std::optional<std::string>& project_root)
{
    if (project_root && !under_root(path, *project_root))
        return std::unexpected(failure(outside_sentence, InstructionFileStatus::OutsideProject));
    if (path.empty() || path.front() != '/')
        return std::unexpected(failure("The instruction-file path must be absolute.", InstructionFileStatus::InvalidPath));
    // Folders are opened for searching only; a link anywhere fails the open (ELOOP or
    // ENOTDIR), which reads as "could not be opened".
    constexpr int folder_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    // O_NONBLOCK keeps a named pipe from holding up the open until a writer appears.
    constexpr int file_flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    std::vector<std::string_view> parts;
    // Starts behind the leading "/". For "/" alone the loop finds only an empty part, and the path
    // is answered as not a regular file.
    std::size_t start = 1;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        auto part = path.substr(start, end - start);
        // Unlike in components, "." is kept here, so that it can be refused below.
        if (!part.empty())
            parts.push_back(part);
        start = end + 1;
    }
    if (parts.empty())
        return std::unexpected(failure(not_regular_sentence, InstructionFileStatus::NotRegularFile));
    // Where every component is a plain name, the kernel walks them all in one call and
    // refuses a link at any position itself (ELOOP), as the walk below does step by step.
    bool plain = std::none_of(parts.begin(), parts.end(), [](std::string_view part) {
        return part == "." || part == ".." || part.find('\0') != std::string_view::npos;
    });
    if (plain) {
        std::string joined;
        joined.reserve(path.size());
        for (auto part : parts) {
            joined.push_back('/');
            joined.append(part);
        }
        // Zeroed first, because openat2 rejects a request with stray bits in fields that do not
        // apply.
        open_how how {};
        how.flags = file_flags;
        // O_NOFOLLOW covers the last part only; these flags refuse links in every part, including
        // the special ones under /proc.
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        long opened = ::syscall(SYS_openat2, AT_FDCWD, joined.c_str(), &how, sizeof how);
        if (opened >= 0)
            return static_cast<int>(opened);
        // These three can mean that the call is unknown to the kernel, blocked by a sandbox or
        // given in an unsupported size, so the walk below tries instead. Any other error is a real
        // answer about the path.
        if (errno != ENOSYS && errno != EPERM && errno != E2BIG)
            return std::unexpected(io_failure(errno));
    }
    int folder = ::open("/", folder_flags);
    if (folder < 0)
        return std::unexpected(io_failure(errno));
    for (std::size_t index = 0; index < parts.size(); ++index) {
        auto part = parts[index];
        // Paths that were not plain skipped the single call and end here, with the current folder
        // closed first.
        if (part == "." || part == ".." || part.find('\0') != std::string_view::npos) {
            ::close(folder);
            return std::unexpected(failure("The instruction-file path is invalid.", InstructionFileStatus::InvalidPath));
        }
        std::string name(part);
        // Only the last part is opened for reading; those before it must be folders.
        bool last = index + 1 == parts.size();
        int next = ::openat(folder, name.c_str(), last ? file_flags : folder_flags);
        // Saved at once, because the close that follows may change errno.
        int error = errno;
        ::close(folder);
        if (next < 0)
            return std::unexpected(io_failure(error));
        // One descriptor is open at a time: the parent was closed above and its child takes its
        // place. After the last part this is the file itself.
        folder = next;
    }
    return folder;
}

namespace {

/// Steps 1 to 8 of reading an open file whose status `before` was taken before anything was
/// read; `rewind` sets the offset to 0 first.
std::expected<InstructionFileRead, ReadFailure> read_with_status(
    int fd, std::string_view canonical_path, const struct stat& before, bool rewind)
{
    // Comes before any read, since the size of a pipe or device says nothing about its content and
    // reading one could block.
    if (!S_ISREG(before.st_mode))
        return std::unexpected(failure(not_regular_sentence, InstructionFileStatus::NotRegularFile));
    if (static_cast<std::uint64_t>(before.st_size) > instruction_limit)
        return std::unexpected(failure(too_large_sentence, InstructionFileStatus::TooLarge));
    auto fingerprint = stat_fingerprint(before);
    // Needed where the descriptor has been used already, such as a draft whose offset stands at
    // its end after writing.
    if (rewind && ::lseek(fd, 0, SEEK_SET) < 0)
        return std::unexpected(io_failure(errno));
    // Room for the size seen and one byte more. The read stops once it has the size seen:
    // any change since the first status shows in the second. A file that grew meanwhile gets
    // room up to the limit and one byte more, which shows it too large.
    auto expected = static_cast<std::size_t>(before.st_size);
    // For a size of 100 the buffer has 101 bytes; getting 100 ends the loop without another read.
    // If the file has grown to 150, the first read fills all 101, the buffer becomes 32769 bytes
    // and reading goes on to the end. A size of 0 still leaves one byte to read into.
    std::string buffer(expected + 1, '\0');
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        auto count = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(io_failure(errno));
        }
        // The end came early or, after growth, as expected; in either case the second status
        // decides whether the content counts.
        if (count == 0)
            break;
        filled += static_cast<std::size_t>(count);
        if (filled == buffer.size() && buffer.size() < instruction_limit + 1)
            buffer.resize(instruction_limit + 1);
        else if (filled == expected)
            break;
    }
    // The buffer holds one byte more than the limit at most, so a file that grew past it is
    // noticed without being read in full.
    if (filled > instruction_limit)
        return std::unexpected(failure(too_large_sentence, InstructionFileStatus::TooLarge));
    buffer.resize(filled);
    {
        // Copied under the lock and called outside it, so the hook may call set_read_hook or take
        // its time.
        std::function<void()> hook;
        {
            std::lock_guard lock(hook_mutex);
            hook = read_hook;
        }
        if (hook)
            hook();
    }
    struct stat after {};
    if (::fstat(fd, &after) != 0)
        return std::unexpected(io_failure(errno));
    // Any difference means that the bytes may mix two versions, so the content is dropped, not
    // retried.
    if (stat_fingerprint(after) != fingerprint)
        return std::unexpected(failure("The instruction file changed while it was being read. Reload it before editing.",
            InstructionFileStatus::Unreadable));
    // read_open_file accepts a path from its caller without checking it, and a record must not
    // carry invalid text.
    if (!utf8::is_valid(canonical_path))
        return std::unexpected(failure("The instruction-file path is not valid UTF-8.", InstructionFileStatus::InvalidPath));
    // A hit proves that the same bytes passed the UTF-8 check before; only a miss needs the check
    // and the hash.
    auto revision = known_revision(canonical_path, fingerprint, buffer);
    if (!revision) {
        if (!utf8::is_valid(buffer))
            return std::unexpected(failure("The instruction file is not valid UTF-8; no content was imported.",
                InstructionFileStatus::InvalidUtf8));
        revision = remember_revision(canonical_path, fingerprint, buffer);
    }
    InstructionFileRead read;
    read.content = std::move(buffer);
    read.revision = std::move(*revision);
    read.canonical_path = std::string(canonical_path);
    // Equal to `before` in each field of the fingerprint, as checked above.
    read.metadata = after;
    return read;
}

}

// For a descriptor the caller has opened and goes on owning. The read starts at offset 0, wherever
// the descriptor stood, and `canonical_path` goes into the revision and the result but is not
// opened.
std::expected<InstructionFileRead, ReadFailure> read_open_file(int fd, std::string_view canonical_path)
{
    struct stat before {};
    if (::fstat(fd, &before) != 0)
        return std::unexpected(io_failure(errno));
    return read_with_status(fd, canonical_path, before, true);
}

// Decodes character by character, so white space outside ASCII counts as blank too. Empty text is
// blank.
bool is_blank(std::string_view text)
{
    std::size_t offset = 0;
    while (offset < text.size()) {
        auto [character, length] = utf8::decode_at(text, offset);
        if (!utf8::is_white_space(character))
            return false;
        offset += length;
    }
    return true;
}

namespace {

// A blank file keeps its content and revision, so it can still be edited and saved; only its
// status differs from Ready.
InstructionFileState file_state(InstructionFileState state, std::expected<InstructionFileRead, ReadFailure> read)
{
    if (!read)
        return InstructionFileState::fail(std::move(state), read.error());
    state.status = is_blank(read->content) ? InstructionFileStatus::Empty : InstructionFileStatus::Ready;
    state.content = std::move(read->content);
    state.revision = std::move(read->revision);
    state.error.reset();
    return state;
}

/// A project file named `name` directly inside the canonical project folder, which
/// `folder_fd` holds open: the steps of read_file_state, each taken relative to the folder
/// (the canonical path is the folder's joined with the name, and lies inside it). A name that
/// is a link goes the general way: resolved, then confined to the project.
InstructionFileState read_in_project(std::string_view provider, int folder_fd, const std::string& folder, const char* name)
{
    auto path = join(folder, name);
    // There is no descriptor when the folder was resolved through realpath; the general read then
    // works from the path.
    if (folder_fd < 0 || !valid_absolute(path))
        return read_file_state(provider, path, false, folder);
    auto state = InstructionFileState::make(provider, path, false);
    struct stat metadata {};
    // AT_SYMLINK_NOFOLLOW reports on the link itself, which is how the link case below is
    // recognised.
    if (::fstatat(folder_fd, name, &metadata, AT_SYMLINK_NOFOLLOW) != 0)
        return InstructionFileState::fail(std::move(state), io_failure(errno));
    if (S_ISLNK(metadata.st_mode))
        return read_file_state(provider, path, false, folder);
    if (!S_ISREG(metadata.st_mode))
        return InstructionFileState::fail(std::move(state), failure(not_regular_sentence, InstructionFileStatus::NotRegularFile));
    if (static_cast<std::uint64_t>(metadata.st_size) > instruction_limit)
        return InstructionFileState::fail(std::move(state), failure(too_large_sentence, InstructionFileStatus::TooLarge));
    // A link put in place since fails the open; another file put in place since fails the
    // status check after the read.
    FileHandle file(::openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file)
        return InstructionFileState::fail(std::move(state), io_failure(errno));
    // The status passed on was taken by name before the open, so a file swapped in between has
    // another inode and fails the final comparison. A new descriptor stands at 0 and needs no
    // rewind.
    return file_state(std::move(state), read_with_status(file.get(), path, metadata, false));
}

/// Codex's pair in one folder: the override when it has text, else AGENTS.md.
template<typename Read>
InstructionFileState agents_pair(Read read)
{
    auto override_state = read("AGENTS.override.md");
    // Errors count as a result too: an override that is too large or unreadable is reported, not
    // silently passed over in favour of AGENTS.md.
    if (override_state.status != InstructionFileStatus::Missing && override_state.status != InstructionFileStatus::Empty)
        return override_state;
    auto agents = read("AGENTS.md");
    // A blank override beside a missing AGENTS.md stays the answer, as it is the file that exists.
    // With both missing, the record names AGENTS.md.
    if (override_state.status == InstructionFileStatus::Empty && agents.status == InstructionFileStatus::Missing)
        return override_state;
    return agents;
}

}

InstructionFileState read_file_state(std::string_view provider, std::string_view path, bool global,
    const std::optional<std::string>& project_root)
{
    return file_state(InstructionFileState::make(provider, path, global), read_instruction_file(path, project_root));
}

// Compares the text only, without touching the disk: "/a//b/" equals "/a/./b", but "a/b" does not
// equal "/a/b", and two links to one file differ.
bool same_components(std::string_view left, std::string_view right)
{
    if (left.empty() || right.empty() || (left.front() == '/') != (right.front() == '/'))
        return false;
    return components(left) == components(right);
}

// "/a" and "/a/" both give "/a/b" for the name "b". An empty folder gives "/b", so callers that
// may have one test for it first.
std::string join(std::string_view folder, std::string_view name)
{
    std::string joined(folder);
    if (joined.empty() || joined.back() != '/')
        joined.push_back('/');
    joined.append(name);
    return joined;
}

// ---- Global files ------------------------------------------------------------------------

std::optional<std::string> home_folder()
{
    // As the desktop shell finds it: $HOME when set, else the user's entry in the password
    // database.
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0')
        return std::string(home);
    // The entry's strings lie in `buffer`, so the folder is copied out before returning. An entry
    // that does not fit makes the call fail, and no home folder is reported.
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir
        && found->pw_dir[0] != '\0')
        return std::string(found->pw_dir);
    return std::nullopt;
}

// A non-empty environment variable wins over the default below the home folder. The folder is not
// opened here, so one that does not exist shows up only when a file in it is read.
std::expected<std::string, ReadFailure> resolve_instruction_dir(
    const char* variable, std::string_view default_folder, const std::optional<std::string>& home)
{
    std::string folder;
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] != '\0') {
        std::string_view text(value);
        if (text.size() > instruction_limit)
            return std::unexpected(failure("The configured instruction directory exceeds the path limit.",
                InstructionFileStatus::InvalidPath));
        if (text.front() == '/') {
            folder = std::string(text);
        } else {
            // A relative value counts from the working directory: "conf" with the process in
            // "/work" gives "/work/conf".
            std::string working(PATH_MAX, '\0');
            if (::getcwd(working.data(), working.size()) == nullptr)
                return std::unexpected(io_failure(errno));
            // getcwd ends the path with a zero byte inside the larger buffer; the string is cut
            // there before the join.
            working.resize(std::strlen(working.c_str()));
            folder = join(working, text);
        }
    } else {
        if (!home)
            return std::unexpected(failure("The home directory could not be determined.", InstructionFileStatus::InvalidPath));
        folder = join(*home, default_folder);
    }
    // Checked after joining, because two parts within the limit can exceed it together.
    if (!valid_absolute(folder))
        return std::unexpected(failure(path_limit_sentence, InstructionFileStatus::InvalidPath));
    return folder;
}

// Any name but "claude" gets the Codex folder, so callers check the provider first. The
// environment is read again on each call.
std::expected<std::string, ReadFailure> provider_folder(std::string_view provider)
{
    if (provider == "claude")
        return resolve_instruction_dir("CLAUDE_CONFIG_DIR", ".claude", home_folder());
    return resolve_instruction_dir("CODEX_HOME", ".codex", home_folder());
}

InstructionFileState read_agents_pair(
    std::string_view folder, bool global, const std::optional<std::string>& project_root)
{
    return agents_pair([&](const char* name) { return read_file_state("codex", join(folder, name), global, project_root); });
}

// Gives two records, Codex before Claude. A folder that cannot be determined becomes a failed
// record with the bare file name, so one provider's trouble does not hide the other.
std::vector<InstructionFileState> discover_globals_sync()
{
    auto home = home_folder();
    std::vector<InstructionFileState> records;
    auto codex = resolve_instruction_dir("CODEX_HOME", ".codex", home);
    if (!codex)
        records.push_back(InstructionFileState::fail(InstructionFileState::make("codex", "AGENTS.md", true), codex.error()));
    else
        records.push_back(read_agents_pair(*codex, true, std::nullopt));
    auto claude = resolve_instruction_dir("CLAUDE_CONFIG_DIR", ".claude", home);
    if (!claude)
        records.push_back(InstructionFileState::fail(InstructionFileState::make("claude", "CLAUDE.md", true), claude.error()));
    else
        records.push_back(read_file_state("claude", join(*claude, "CLAUDE.md"), true, std::nullopt));
    return records;
}

// Reloads one global file for editing. `remembered` changes only through global_file_state at the
// end, so a failed reload leaves it alone.
std::expected<InstructionFileState, std::string> read_global_sync(
    std::string_view provider, std::string_view path, std::optional<SelectedGlobalSource>& remembered)
{
    if (provider != "claude" && provider != "codex")
        return std::unexpected("Unknown global instruction-file provider.");
    if (!valid_absolute(path))
        return std::unexpected("The selected global instruction-file path is invalid.");
    auto folder = provider_folder(provider);
    if (!folder)
        return std::unexpected("The configured global instruction directory could not be resolved.");
    auto override_path = join(*folder, "AGENTS.override.md");
    // Only the fixed names in the provider's folder are accepted, which keeps this command from
    // reading arbitrary files.
    bool known = provider == "claude" ? same_components(path, join(*folder, "CLAUDE.md"))
                                      : same_components(path, join(*folder, "AGENTS.md")) || same_components(path, override_path);
    if (!known)
        return std::unexpected("Only a configured provider's known global instruction file can be reloaded.");
    auto read = read_instruction_file(path, std::nullopt);
    if (!read)
        return std::unexpected("The selected global instruction file could not be reloaded safely.");
    // The same condition as in verify_global_target, so the user learns of it on loading and not
    // after writing a draft.
    if (read->metadata.st_uid != ::geteuid() || read->metadata.st_nlink != 1)
        return std::unexpected("Only instruction files owned by this user with a single file binding can be edited safely.");
    return global_file_state(provider, path, same_components(path, override_path), std::move(read->content),
        std::move(read->revision), remembered);
}

// Shared by reload and save, so both update the remembered source in the same way.
InstructionFileState global_file_state(std::string_view provider, std::string_view path, bool is_override,
    std::string content, std::string revision, std::optional<SelectedGlobalSource>& remembered)
{
    bool blank = is_blank(content);
    // A blank override would drop out of discovery as soon as AGENTS.md has text. Remembering its
    // path and revision lets verify_global_target accept the next save; an override with text
    // needs no such help. Other files leave the remembered source as it is.
    if (provider == "codex" && is_override) {
        if (blank)
            remembered = SelectedGlobalSource { std::string(path), revision };
        else
            remembered.reset();
    }
    auto state = InstructionFileState::make(provider, path, true);
    state.content = std::move(content);
    // Moved only now, after the remembered source above has taken its copy.
    state.revision = std::move(revision);
    state.status = blank ? InstructionFileStatus::Empty : InstructionFileStatus::Ready;
    state.error.reset();
    return state;
}

// ---- Project files -----------------------------------------------------------------------

std::expected<std::vector<InstructionFileState>, std::string> read_project_sync(
    std::string_view project_path, bool agents_enabled, bool claude_enabled)
{
    std::vector<InstructionFileState> records;
    // With both providers off the path is not even examined, so a bad one still gives an empty
    // list.
    if (!agents_enabled && !claude_enabled)
        return records;
    // The only problem reported as an error of the whole call; other folder problems become one
    // failed record for each enabled provider.
    if (project_path.size() > instruction_limit)
        return std::unexpected("The project-folder path exceeds the path limit.");
    auto folder_failure = [&](InstructionFileStatus status) {
        // Missing is kept for a file absent from a usable project. A folder that is not there is
        // an invalid choice of path.
        if (status == InstructionFileStatus::Missing)
            status = InstructionFileStatus::InvalidPath;
        ReadFailure failed { "The selected project folder could not be opened safely.", status };
        auto base = std::string(project_path);
        // The base is tested because join would turn an empty one into "/AGENTS.md", a path at the
        // file system's root.
        if (agents_enabled)
            records.push_back(InstructionFileState::fail(
                InstructionFileState::make("codex", base.empty() ? "AGENTS.md" : join(base, "AGENTS.md"), false), failed));
        if (claude_enabled)
            records.push_back(InstructionFileState::fail(
                InstructionFileState::make("claude", base.empty() ? "CLAUDE.md" : join(base, "CLAUDE.md"), false), failed));
        return records;
    };
    if (!valid_absolute(project_path))
        return folder_failure(InstructionFileStatus::InvalidPath);
    std::optional<std::string> resolved;
    FileHandle folder;
    // A folder reached without passing a link, named without "." or "..", is its own canonical
    // path: one system call. Any failure there goes the general way, which answers it.
    if (auto plain = plain_folder(project_path)) {
        open_how how {};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        // Success with links refused shows that the cleaned-up path is already canonical, so it is
        // used as it stands.
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        long opened = ::syscall(SYS_openat2, AT_FDCWD, plain->c_str(), &how, sizeof how);
        if (opened >= 0) {
            folder = FileHandle(static_cast<int>(opened));
            resolved = std::move(*plain);
        }
    }
    if (!folder) {
        int error = 0;
        int held = -1;
        resolved = canonical(project_path, error, &held);
        // Owned before the checks below can return. It stays empty when realpath had to answer,
        // and read_in_project allows for that.
        folder = FileHandle(held);
        if (!resolved)
            return folder_failure(io_failure(error).status);
        if (!valid_absolute(*resolved))
            return folder_failure(InstructionFileStatus::InvalidPath);
        struct stat metadata {};
        if (folder ? ::fstat(folder.get(), &metadata) != 0 : ::stat(resolved->c_str(), &metadata) != 0)
            return folder_failure(io_failure(errno).status);
        // The quick open above asked for a folder with O_DIRECTORY; canonical opens anything, so
        // the type is tested here.
        if (!S_ISDIR(metadata.st_mode))
            return folder_failure(InstructionFileStatus::InvalidPath);
    }
    // The canonical folder is the boundary for the nested Claude file, whose path may pass through
    // links.
    std::optional<std::string> root = *resolved;
    if (agents_enabled)
        records.push_back(agents_pair([&](const char* name) { return read_in_project("codex", folder.get(), *resolved, name); }));
    if (claude_enabled) {
        auto main = read_in_project("claude", folder.get(), *resolved, "CLAUDE.md");
        // Only a missing CLAUDE.md leads to the nested one; a blank or unreadable file is reported
        // as it is.
        if (main.status == InstructionFileStatus::Missing) {
            // Takes the general read, because ".claude" may itself be a link; a target outside the
            // project is refused there.
            auto nested = read_file_state("claude", join(*resolved, ".claude/CLAUDE.md"), false, root);
            // With both absent, the record names the file at the top of the project.
            records.push_back(nested.status == InstructionFileStatus::Missing ? std::move(main) : std::move(nested));
        } else {
            records.push_back(std::move(main));
        }
    }
    // Only files with text count. Two files of 20 and 15 KiB each pass alone, but their 35 KiB
    // together exceed the limit and neither is imported.
    std::size_t total = 0;
    for (const auto& record : records) {
        if (record.status == InstructionFileStatus::Ready && record.content)
            total += record.content->size();
    }
    if (total > instruction_limit) {
        ReadFailure combined { "The selected project instruction files together exceed 32 KiB; no project content was "
                               "imported. Disable one file or reduce their size.",
            InstructionFileStatus::TooLarge };
        for (auto& record : records) {
            // Records that were missing, blank or already failed keep their own status.
            if (record.status == InstructionFileStatus::Ready)
                record = InstructionFileState::fail(std::move(record), combined);
        }
    }
    return records;
}

}
