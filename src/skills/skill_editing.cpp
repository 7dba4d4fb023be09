/*
 * Locates, reads, saves, deletes and creates skill files in a local skills folder. Reading, saving
 * and deleting first pass through the same lookup, which accepts a path only if a fresh scan of
 * the folder lists it. Saving checks the file against the text the editor started from, writes the
 * new text to a temporary file beside it, checks again and then swaps the two names. Creating goes
 * through an exclusive open that tries numbered names until one is free. Failures come back as
 * text for the user.
 */
#include "skills/skill_editing.hpp"

#include <cerrno>
#include <cstring>
#include <optional>

#include <atomic>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/random_token.hpp"
#include "base/utf8.hpp"
#include "official_skills/publisher_packages.hpp"
#include "skills/file_seams.hpp"
#include "skills/skill_file.hpp"
#include "skills/skill_names.hpp"
#include "skills/skill_paths.hpp"
#include "skills/skill_scan.hpp"

namespace tavrin_vazi_lib::skills {

namespace fs = std::filesystem;

namespace {


// Number 1 stands for the requested name itself, so the last name tried ends in -9999.
constexpr int last_numbered_variant = 9'999;

// Gives 16 hexadecimal digits for a temporary name. Uniqueness does not rest on them alone, since
// the file is opened with O_EXCL and a clash leads to another try.
std::string temporary_suffix()
{
    unsigned char bytes[8] {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Without random bytes, the process id keeps processes apart and the counter keeps calls
        // within one process apart.
        static std::atomic<unsigned> counter { 0 };
        auto fallback = static_cast<unsigned long>(::getpid()) * 1'000'003UL + counter++;
        std::memcpy(bytes, &fallback, sizeof bytes);
    }
    return hex_lower(bytes, sizeof bytes);
}

// The file's bytes from its start, at most `limit`.
std::expected<std::string, std::string> read_from_start(int fd, std::size_t limit)
{
    std::string bytes;
    std::size_t offset = 0;
    char buffer[65536];
    while (bytes.size() < limit) {
        auto wanted = std::min(sizeof buffer, limit - bytes.size());
        // pread takes its own offset and leaves the descriptor's position alone, so a second call
        // on the same descriptor starts at byte 0 again.
        auto got = ::pread(fd, buffer, wanted, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected<std::string>(system_error_text(errno));
        }
        if (got == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(got));
        offset += static_cast<std::size_t>(got);
    }
    return bytes;
}

// Flushes the folder entry, so that a finished rename also survives a crash. Failure is ignored
// because the new text is already in place by then.
void sync_folder(const fs::path& folder)
{
    FileHandle handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (handle)
        ::fsync(handle.get());
}

/// A temporary file beside the skill, removed when it goes unless it was renamed; it is
/// removed only while its name still holds the file this guard created.
class TemporaryBeside {
public:
    // Answers an errno value on failure. Only a name clash is retried, at most eight times; any
    // other open error ends the attempt at once.
    static std::expected<TemporaryBeside, int> create(const fs::path& target, ::mode_t mode)
    {
        for (int attempt = 0; attempt < 8; ++attempt) {
            auto name = fmt::format(".{}.tavrin-save-{}", target.filename().native(), temporary_suffix());
            // The same parent folder keeps both names on one file system, which a rename or an
            // exchange requires.
            auto path = target.parent_path() / name;
            FileHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!file) {
                if (errno == EEXIST)
                    continue;
                return std::unexpected(errno);
            }
            struct ::stat status {};
            // The file starts private and then takes the skill's permission bits through fchmod,
            // which the umask does not reduce. The mask 0777 drops the set-id and sticky bits:
            // 0104644 becomes 0644.
            if (::fstat(file.get(), &status) != 0 || ::fchmod(file.get(), mode & 0777) != 0) {
                int error = errno;
                ::unlink(path.c_str());
                return std::unexpected(error);
            }
            return TemporaryBeside(std::move(path), std::move(file), status);
        }
        return std::unexpected(EEXIST);
    }

    // Disarms the source; otherwise its destructor would delete the file that the new guard now
    // looks after.
    TemporaryBeside(TemporaryBeside&& other) noexcept
        : m_path(std::move(other.m_path))
        , m_file(std::move(other.m_file))
        , m_status(other.m_status)
        , m_armed(std::exchange(other.m_armed, false))
    {
    }
    TemporaryBeside& operator=(TemporaryBeside&&) = delete;
    ~TemporaryBeside()
    {
        if (!m_armed)
            return;
        struct ::stat now {};
        // Device and inode identify the file. After an exchange the name holds the old skill file,
        // which this check leaves alone.
        if (::lstat(m_path.c_str(), &now) == 0 && now.st_dev == m_status.st_dev && now.st_ino == m_status.st_ino)
            ::unlink(m_path.c_str());
    }

    int fd() const { return m_file.get(); }
    const fs::path& path() const { return m_path; }
    // Closing does not disarm: the file is still removed by path if a later step fails.
    std::expected<void, std::string> close() { return m_file.close(); }
    void disarm() { m_armed = false; }

private:
    TemporaryBeside(fs::path path, FileHandle file, const struct ::stat& status)
        : m_path(std::move(path))
        , m_file(std::move(file))
        , m_status(status)
    {
    }

    fs::path m_path;
    FileHandle m_file;
    struct ::stat m_status {};
    bool m_armed = true;
};

const char* const changed_after_opening
    = "This skill changed on disk after you opened it. Reload it before saving so those changes are not overwritten.";

}

// Both paths are made canonical first, so links and dot components are resolved before the
// containment test. Being a Markdown file inside the folder is not enough, as the scan must also
// list it.
std::expected<fs::path, std::string> locate_local_skill_source(const fs::path& folder, const fs::path& path)
{
    std::error_code error;
    auto root = canonical_path(folder, &error);
    if (!root)
        return std::unexpected<std::string>(fmt::format("Could not open the skills folder: {}", system_error_text(error.value())));
    auto source = canonical_path(path, &error);
    if (!source)
        return std::unexpected<std::string>(fmt::format("Could not open the skill source: {}", system_error_text(error.value())));
    std::error_code kind_error;
    if (!lies_inside(*source, *root) || !fs::is_regular_file(*source, kind_error) || !is_markdown_path(*source))
        return std::unexpected<std::string>("The selected skill source is not a Markdown file in the skills folder.");
    auto skills = scan_local_skills(*root);
    if (!skills)
        return std::unexpected<std::string>(skills.error());
    for (const auto& skill : *skills) {
        // A listed path that can no longer be resolved is passed over, and the search goes on.
        auto listed = canonical_path(skill.path);
        if (listed && *listed == *source)
            return *source;
    }
    return std::unexpected<std::string>("The selected file is not a detected Tavrin Zedi skill.");
}

std::expected<std::string, std::string> read_local_skill_source(const fs::path& folder, const fs::path& path)
{
    auto source = locate_local_skill_source(folder, path);
    if (!source)
        return std::unexpected<std::string>(source.error());
    if (!source->has_parent_path())
        return std::unexpected<std::string>("The skill source path has no parent folder.");
    // The skill's own parent serves as the folder here, so the reader's checks hold the file to
    // that directory.
    auto read = read_skill_file(source->parent_path(), *source);
    if (!read)
        return std::unexpected<std::string>(read.error().message);
    return std::move(read->text);
}

// The order matters: the cheap checks on the content come first, then the lookup and the publisher
// check, and only then is anything opened or written. Until the exchange or rename, a failure
// leaves the skill file untouched and the guard clears up the temporary one.
std::expected<void, std::string> update_local_skill_source(const fs::path& folder, const fs::path& path,
    std::string_view content, std::string_view original)
{
    if (utf8::is_blank(content))
        return std::unexpected<std::string>("Skill Markdown cannot be empty.");
    if (content.size() > skill_file_limit)
        return std::unexpected<std::string>("Skill Markdown must be smaller than 1 MB.");
    auto located = locate_local_skill_source(folder, path);
    if (!located)
        return std::unexpected<std::string>(located.error());
    const fs::path& source = *located;
    if (auto writable = official_skills::ensure_not_publisher_skill(folder, source); !writable)
        return std::unexpected<std::string>(writable.error());

    // The descriptor stays open for the whole save, so both checks read the same file even if its
    // name is given to another one. O_NONBLOCK keeps a named pipe from stalling the open.
    FileHandle file(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file)
        return std::unexpected<std::string>(fmt::format("Could not open {} for saving: {}", utf8::path_text(source), system_error_text(errno)));
    auto inspect_failure = [&] {
        return std::unexpected<std::string>(fmt::format("Could not inspect {} before saving: {}", utf8::path_text(source), system_error_text(errno)));
    };
    struct ::stat first {};
    if (::fstat(file.get(), &first) != 0)
        return inspect_failure();
    // `first` is the reference for all that follows: its size, time and mode are compared in both
    // checks, and its device and inode after the exchange.
    if (!S_ISREG(first.st_mode) || static_cast<std::uint64_t>(first.st_size) > skill_file_limit
        || !is_same_file_in_folder(folder, source, first.st_dev, first.st_ino))
        return std::unexpected<std::string>(
            "This skill changed on disk before saving. Reload it before saving so those changes are not overwritten.");
    // True only if the bytes equal `original`, the metadata still matches `first` and the path
    // still leads to the open file. An error means that the state could not be determined, which
    // also stops the save.
    auto unchanged = [&]() -> std::expected<bool, std::string> {
        // One byte beyond the limit is read, so a file that grew past it yields a longer text and
        // not one cut to a matching length.
        auto bytes = read_from_start(file.get(), skill_file_limit + 1);
        if (!bytes)
            return std::unexpected<std::string>(fmt::format("Could not read {} before saving: {}", utf8::path_text(source), bytes.error()));
        struct ::stat second {};
        if (::fstat(file.get(), &second) != 0)
            return inspect_failure();
        return *bytes == original && second.st_size == first.st_size && same_modification_time(first, second)
            && second.st_mode == first.st_mode && is_same_file_in_folder(folder, source, second.st_dev, second.st_ino);
    };
    // This first look refuses a stale edit before a temporary file is made.
    auto before = unchanged();
    if (!before)
        return std::unexpected<std::string>(before.error());
    if (!*before)
        return std::unexpected<std::string>(changed_after_opening);

    auto save_failure = [&](int error) {
        return std::unexpected<std::string>(fmt::format("Could not save {}: {}", utf8::path_text(source), system_error_text(error)));
    };
    auto temporary = TemporaryBeside::create(source, first.st_mode);
    if (!temporary)
        return save_failure(temporary.error());
    if (auto written = write_all(temporary->fd(), content.data(), content.size()); !written)
        return std::unexpected<std::string>(fmt::format("Could not save {}: {}", utf8::path_text(source), written.error()));
    // The text must be on disk before the name points to it; otherwise a crash after the rename
    // could leave an empty or partial skill.
    if (::fsync(temporary->fd()) != 0)
        return save_failure(errno);
    if (auto closed = temporary->close(); !closed)
        return std::unexpected<std::string>(fmt::format("Could not save {}: {}", utf8::path_text(source), closed.error()));
    // The file may have changed while the new text was written: look once more, just
    // before the rename.
    auto still = unchanged();
    if (!still)
        return std::unexpected<std::string>(still.error());
    if (!*still)
        return std::unexpected<std::string>(changed_after_opening);
    // A nonzero answer is handled as the errno of a failed save, at the point where the temporary
    // file is complete but the skill is still untouched.
    if (int injected = file_seams::reach("save-before-rename"); injected != 0)
        return save_failure(injected);
    // The new text is exchanged with the file in one step, and what came out must be the file
    // just checked: one swapped in since then is put back and the save refused, so another
    // writer's text is never replaced unseen. Without the exchange, a plain rename.
    if (::syscall(SYS_renameat2, AT_FDCWD, temporary->path().c_str(), AT_FDCWD, source.c_str(), RENAME_EXCHANGE) == 0) {
        struct ::stat replaced {};
        // After the exchange the temporary name holds whatever was the skill a moment ago. A
        // failed lstat counts as not ours, so the names are swapped back.
        bool ours = ::lstat(temporary->path().c_str(), &replaced) == 0 && replaced.st_dev == first.st_dev && replaced.st_ino == first.st_ino;
        if (!ours) {
            if (::syscall(SYS_renameat2, AT_FDCWD, temporary->path().c_str(), AT_FDCWD, source.c_str(), RENAME_EXCHANGE) != 0) {
                // The other file stays under the hidden name beside the new text; neither is lost.
                temporary->disarm();
                return std::unexpected<std::string>(fmt::format("{} Its other version was kept as {}.", changed_after_opening,
                    utf8::path_text(temporary->path())));
            }
            // With the names swapped back, the temporary name holds the new text again, and the
            // guard removes it on return.
            return std::unexpected<std::string>(changed_after_opening);
        }
        // The guard would not delete the old file, whose inode is not the one it created, so it is
        // disarmed and the old file is unlinked here.
        temporary->disarm();
        ::unlink(temporary->path().c_str());
    } else if (errno == EINVAL || errno == ENOSYS) {
        if (::rename(temporary->path().c_str(), source.c_str()) != 0)
            return save_failure(errno);
        // The rename used up the temporary name, so nothing is left for the guard to remove.
        temporary->disarm();
    } else {
        return save_failure(errno);
    }
    sync_folder(source.parent_path());
    return {};
}

std::expected<void, std::string> delete_local_skill_source(const fs::path& folder, const fs::path& path)
{
    auto located = locate_local_skill_source(folder, path);
    if (!located)
        return std::unexpected<std::string>(located.error());
    const fs::path& source = *located;
    auto failure = [&](int error) {
        return std::unexpected<std::string>(fmt::format("Could not delete {}: {}", utf8::path_text(source), system_error_text(error)));
    };
    // Records which file was found, so that the lookup through the opened parent can be compared
    // with it.
    struct ::stat scanned {};
    if (::lstat(source.c_str(), &scanned) != 0)
        return failure(errno);
    FileHandle parent(::open(source.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent)
        return failure(errno);
    // The name is looked up in the folder that was opened, so a folder swapped for a link
    // in between cannot redirect the removal.
    auto name = source.filename();
    struct ::stat named {};
    if (::fstatat(parent.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        return failure(errno);
    // A different inode means that another file took the name between the two lookups, and that
    // file is not deleted.
    if (!S_ISREG(named.st_mode) || named.st_dev != scanned.st_dev || named.st_ino != scanned.st_ino)
        return std::unexpected<std::string>(fmt::format("Could not delete {}: the file changed on disk", utf8::path_text(source)));
    if (::unlinkat(parent.get(), name.c_str(), 0) != 0)
        return failure(errno);
    return {};
}

// The caller owns the open file and must write, close and, on failure, remove it. Existing files
// are never opened or truncated, because O_EXCL makes the open fail on a taken name.
std::expected<NewSkillFile, std::string> create_import_file(const fs::path& folder, std::string_view file_name)
{
    fs::path name(file_name);
    std::string stem = "skill";
    std::string extension = "md";
    const auto& text = name.native();
    auto dot = text.rfind('.');
    // A leading dot does not start an extension: ".notes" is all stem, and its second variant is
    // ".notes-2.md".
    bool has_extension = dot != std::string::npos && dot != 0;
    auto stem_text = has_extension ? text.substr(0, dot) : text;
    if (!stem_text.empty() && utf8::is_valid(stem_text))
        stem = stem_text;
    if (has_extension && dot + 1 < text.size() && utf8::is_valid(text.substr(dot + 1)))
        extension = text.substr(dot + 1);
    for (int number = 1; number <= last_numbered_variant; ++number) {
        // The first try uses the name unchanged, later ones are rebuilt from its parts: "plan.md",
        // "plan-2.md", "plan-3.md". A name without an extension gains one only from the second try
        // on: "plan", then "plan-2.md".
        auto candidate = number == 1 ? folder / name : folder / fmt::format("{}-{}.{}", stem, number, extension);
        FileHandle file(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file)
            return NewSkillFile { std::move(candidate), std::move(file) };
        int error = errno;
        if (error == EEXIST)
            continue;
        // Some other error may hide the fact that the name is taken. If lstat finds an entry
        // there, the next number is tried; otherwise the error is real and would repeat.
        struct ::stat status {};
        if (::lstat(candidate.c_str(), &status) == 0)
            continue;
        return std::unexpected<std::string>(fmt::format("Could not create a skill file: {}", system_error_text(error)));
    }
    return std::unexpected<std::string>("This skills folder has too many files with the same name. Choose a different name.");
}

// The file name comes from the normalized name, while the heading keeps the name as typed, apart
// from white space at its ends.
std::expected<fs::path, std::string> create_local_skill(const fs::path& folder, std::string_view name,
    std::string_view instructions)
{
    auto normalized = normalize_skill_name(name);
    if (normalized.empty())
        return std::unexpected<std::string>("Enter a skill name containing letters or numbers.");
    if (utf8::is_blank(instructions))
        return std::unexpected<std::string>("Enter instructions for the skill.");
    if (instructions.size() > skill_file_limit)
        return std::unexpected<std::string>("Skill instructions must be smaller than 1 MB.");
    auto text = fmt::format("# {}\n\n{}\n", utf8::trim_white_space(name), utf8::trim_white_space(instructions));
    // The heading and line feeds add five bytes plus the trimmed name, so instructions that pass
    // the first check can still exceed the limit here.
    if (text.size() > skill_file_limit)
        return std::unexpected<std::string>("The skill title and instructions together must be smaller than 1 MB.");
    auto created = create_import_file(folder, normalized + ".md");
    if (!created)
        return std::unexpected<std::string>(created.error());
    // Closing is part of the write, since some file systems report a failed write only then.
    auto written = write_all(created->file.get(), text.data(), text.size());
    if (written)
        written = created->file.close();
    if (!written) {
        // A partial file would be listed by the next scan as a skill of its own.
        ::unlink(created->path.c_str());
        return std::unexpected<std::string>(fmt::format("Could not create the skill: {}. The new file {} may be incomplete; existing files were not changed.",
            written.error(), utf8::path_text(created->path)));
    }
    return std::move(created->path);
}

}
