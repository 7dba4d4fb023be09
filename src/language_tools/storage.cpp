/*
 * Creates the private storage folder and performs the writes into it, refusing links and other
 * unexpected file types on the way. Both atomic writers first pass through prepare_write, which
 * checks and protects the parent folder with private_dir and then inspects the target; replace
 * does the writing with mode 0600. private_empty_file stands apart and expects its parent to be
 * ready.
 */
#include "language_tools/storage.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "base/file_handle.hpp"
#include "base/utf8.hpp"
#include "release_qa/release_qa.hpp"

namespace tavrin_vazi_lib::language_tools {

namespace fs = std::filesystem;

namespace {

constexpr const char* redirected_storage = "Language tool storage is redirected or unavailable.";
constexpr const char* redirected_file = "Language tool storage file is redirected.";

/// Checks the parent folder and the target of a write.
std::expected<void, std::string> prepare_write(const fs::path& file)
{
    auto parent = file.parent_path();
    if (parent.empty() || !file.has_filename())
        return std::unexpected("Invalid language tool storage path.");
    if (auto made = private_dir(parent); !made)
        return made;
    // lstat looks at a link itself, so a link fails the regular-file test even when it points to a
    // regular file. A missing target passes.
    struct stat status {};
    if (::lstat(file.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
        return std::unexpected(redirected_file);
    return {};
}

// Any failure answers false, which only costs the caller a rewrite. Comparing sizes first avoids
// reading a file that cannot match.
bool same_contents(const fs::path& file, std::string_view bytes)
{
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)
        || static_cast<std::size_t>(status.st_size) != bytes.size())
        return false;
    FileHandle handle(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!handle)
        return false;
    std::string contents(bytes.size(), '\0');
    std::size_t done = 0;
    // A read may return less than asked: 10 bytes can arrive as 6 and then 4. Zero means the file
    // became shorter after the size check, so it no longer matches.
    while (done < contents.size()) {
        auto got = ::read(handle.get(), contents.data() + done, contents.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    if (contents != bytes)
        return false;
    // Still the regular file that was read, not something renamed in meanwhile.
    return ::lstat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::expected<void, std::string> replace(const fs::path& file, std::string_view bytes, const char* failure)
{
    FileReplaceOptions options;
    options.mode = 0600;
    options.sync_folder = true;
    if (!replace_file_contents(file, bytes, options))
        return std::unexpected(failure);
    return {};
}

}

std::expected<fs::path, std::string> root_in(const fs::path& app_data)
{
    auto folder = app_data / "language-tools";
    if (auto made = private_dir(folder); !made)
        return std::unexpected(made.error());
    return folder;
}

std::expected<fs::path, std::string> root()
{
    auto app_data = release_qa::app_data_dir();
    if (!app_data)
        return std::unexpected("Could not resolve language tool storage.");
    return root_in(*app_data);
}

std::expected<void, std::string> private_dir(const fs::path& folder)
{
    // Walks from the folder up through each parent, so "/a/b" checks "/a/b", "/a" and "/". A link
    // at any step is refused, while a missing step passes because it is created below.
    for (fs::path step = folder;;) {
        struct stat status {};
        if (::lstat(step.c_str(), &status) == 0 && !S_ISDIR(status.st_mode))
            return std::unexpected(redirected_storage);
        // The root is its own parent, and a relative path ends in an empty one; both stop the
        // walk.
        auto parent = step.parent_path();
        if (parent == step || parent.empty())
            break;
        step = parent;
    }
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return std::unexpected("Could not create private language tool storage.");
    // Also tightens a folder that already existed with a wider mode. Only the folder itself is
    // changed, not its parents.
    while (::chmod(folder.c_str(), 0700) != 0) {
        if (errno != EINTR)
            return std::unexpected("Could not protect language tool storage.");
    }
    return {};
}

// Writes even when the contents are unchanged, unlike atomic_json.
std::expected<void, std::string> atomic_bytes(const fs::path& file, std::string_view bytes)
{
    if (auto ready = prepare_write(file); !ready)
        return ready;
    return replace(file, bytes, "Could not save the managed language tool recipe.");
}

std::expected<void, std::string> atomic_json(const fs::path& file, const nlohmann::ordered_json& value)
{
    if (auto ready = prepare_write(file); !ready)
        return ready;
    std::string document;
    // The whole document is encoded before the file is touched, so text that is not valid UTF-8
    // leaves the old file intact.
    try {
        document = value.dump(2);
    } catch (const nlohmann::json::exception&) {
        return std::unexpected("Could not encode language tool settings.");
    }
    // The comparison is by bytes: the same values with other indentation are written again.
    if (same_contents(file, document))
        return {};
    return replace(file, document, "Could not save language tool settings; previous settings were preserved.");
}

// An existing file is accepted only when it is regular and empty; one with contents is reported,
// never truncated.
std::expected<void, std::string> private_empty_file(const fs::path& file)
{
    struct stat status {};
    if (::lstat(file.c_str(), &status) == 0) {
        if (S_ISREG(status.st_mode) && status.st_size == 0)
            return {};
        return std::unexpected("The private npm configuration is redirected or modified.");
    }
    if (errno != ENOENT)
        return std::unexpected("Could not check private npm configuration.");
    // O_EXCL makes the call fail if anything, even a link, appeared at this path since the check
    // above.
    FileHandle created(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!created)
        return std::unexpected("Could not prepare private npm configuration.");
    return {};
}

std::string child_path(const fs::path& path)
{
    return utf8::path_text(path);
}

// Compares names only, without resolving links or "..". Whole components must match, so "/a/bc" is
// not inside "/a/b". Empty components, such as the one after a trailing slash, are skipped on both
// sides.
bool path_inside(const fs::path& path, const fs::path& folder)
{
    auto inner = path.begin();
    for (auto part = folder.begin(); part != folder.end(); ++part) {
        if (part->empty())
            continue;
        while (inner != path.end() && inner->empty())
            ++inner;
        if (inner == path.end() || *inner != *part)
            return false;
        ++inner;
    }
    return true;
}

}
