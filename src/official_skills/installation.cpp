/*
 * Installs one catalogue entry by downloading its files into a hidden staging folder and renaming
 * that folder to its final name. One installation runs at a time, under a single deadline whose
 * thread cancels the transfer in progress. Staging remembers the device and inode of both the
 * skills folder and its own folder and compares them again before files are written and before
 * publishing. The receipt is written after the last file, and the finished package is checked once
 * more before the rename. On an early return, destructors remove the staging folder if it is still
 * the same one, then free the permit.
 */
#include "official_skills/installation.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <semaphore>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/https_get.hpp"
#include "base/random_token.hpp"
#include "official_skills/publisher_packages.hpp"
#include "skills/file_seams.hpp"
#include "skills/skill_scan.hpp"

namespace tavrin_vazi_lib::official_skills {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view user_agent = "Tavrin-Zedi official skills installer";
// A published name is made from the publisher and id, which hold no dot in a validated entry, so
// it can never equal a staging name.
constexpr std::string_view staging_prefix = ".tavrin-skill-install-";
constexpr const char* folder_changed = "The selected skills folder changed during installation.";
constexpr const char* timed_out_sentence = "Publisher download timed out. Please try again.";

/// One installation in the whole process; a second is refused, never queued.
std::counting_semaphore<1>& installs()
{
    // A function-local static, so every installer in the process shares the one permit.
    static std::counting_semaphore<1> permit(1);
    return permit;
}

std::string status_text(long status)
{
    static const std::pair<long, const char*> reasons[] = {
        { 200, "OK" }, { 201, "Created" }, { 202, "Accepted" }, { 203, "Non Authoritative Information" }, { 204, "No Content" },
        { 205, "Reset Content" }, { 206, "Partial Content" }, { 300, "Multiple Choices" }, { 301, "Moved Permanently" },
        { 302, "Found" }, { 303, "See Other" }, { 304, "Not Modified" }, { 307, "Temporary Redirect" },
        { 308, "Permanent Redirect" }, { 400, "Bad Request" }, { 401, "Unauthorized" }, { 403, "Forbidden" },
        { 404, "Not Found" }, { 405, "Method Not Allowed" }, { 408, "Request Timeout" }, { 410, "Gone" },
        { 429, "Too Many Requests" }, { 500, "Internal Server Error" }, { 502, "Bad Gateway" },
        { 503, "Service Unavailable" }, { 504, "Gateway Timeout" },
    };
    for (const auto& [code, reason] : reasons) {
        if (code == status)
            return fmt::format("{} {}", status, reason);
    }
    // A status without a listed reason is shown as the bare number: 404 gives `404 Not Found`, 418
    // gives `418`.
    return std::to_string(status);
}

std::optional<std::uint64_t> declared_length(const HttpHeaders& headers)
{
    for (const auto& [name, value] : headers) {
        if (!ascii::equal_ignoring_case(name, "content-length"))
            continue;
        // Nineteen digits always fit in 64 bits, so stoull cannot overflow. A value that is empty,
        // longer or not purely digits counts as not declared.
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value.size() > 19)
            return std::nullopt;
        return std::stoull(value);
    }
    return std::nullopt;
}

/// Removes the folder `name` of `parent` with everything in it, through handles opened one
/// level at a time: a link is removed itself, never followed. At the top the folder must
/// still be the one with `identity`.
void remove_tree_at(int parent, const char* name, const struct ::stat* identity)
{
    // O_NOFOLLOW makes the open fail on a link, so the recursion cannot leave the tree through
    // one.
    FileHandle folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        // The caller saw a directory, but the name now holds a link or another kind of file, so
        // that is removed itself. At the top level, where an identity is given, it is left alone.
        if (identity == nullptr && (errno == ENOTDIR || errno == ELOOP))
            ::unlinkat(parent, name, 0);
        return;
    }
    struct ::stat opened {};
    if (::fstat(folder.get(), &opened) != 0)
        return;
    if (identity != nullptr && (opened.st_dev != identity->st_dev || opened.st_ino != identity->st_ino))
        return;
    // fdopendir takes ownership of its descriptor and closedir closes it. The duplicate keeps
    // `folder` open for the removals that follow.
    int listing_fd = ::dup(folder.get());
    if (listing_fd < 0)
        return;
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
        ::close(listing_fd);
        return;
    }
    // Names are collected before anything is removed, because deleting entries during readdir can
    // disturb the listing.
    std::vector<std::string> names;
    while (auto* entry = ::readdir(listing)) {
        std::string_view entry_name(entry->d_name);
        if (entry_name != "." && entry_name != "..")
            names.emplace_back(entry_name);
    }
    ::closedir(listing);
    for (const auto& entry : names) {
        struct ::stat status {};
        // An entry that cannot be examined is skipped; the folder then stays, since AT_REMOVEDIR
        // refuses one that is not empty.
        if (::fstatat(folder.get(), entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(status.st_mode))
            remove_tree_at(folder.get(), entry.c_str(), nullptr);
        else
            ::unlinkat(folder.get(), entry.c_str(), 0);
    }
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

/// Renames `from` to `to` inside the folder `root` without replacing anything. A file system
/// without the exclusive rename gets an empty folder made exclusively and renamed onto.
int exclusive_rename(int root, const std::string& from, const std::string& to)
{
    // A non-zero result here takes the place of the system call's error and skips the call, so
    // EINVAL or ENOSYS leads into the fallback.
    int error = skills::file_seams::reach("exclusive-rename");
    if (error == 0) {
        if (::syscall(SYS_renameat2, root, from.c_str(), root, to.c_str(), RENAME_NOREPLACE) == 0)
            return 0;
        error = errno;
    }
    // Only these two errors mean that the exclusive rename is unsupported. Others, such as EEXIST,
    // go back to the caller.
    if (error != EINVAL && error != ENOSYS)
        return error;
    // mkdirat fails if the name is taken, which makes the claim exclusive. A rename may then
    // replace the new folder, but only while it is empty, so content added meanwhile is not
    // overwritten.
    if (::mkdirat(root, to.c_str(), 0700) != 0)
        return errno;
    if (::renameat(root, from.c_str(), root, to.c_str()) == 0)
        return 0;
    // Saved before the placeholder is removed, because unlinkat may change errno.
    error = errno;
    ::unlinkat(root, to.c_str(), AT_REMOVEDIR);
    return error;
}

std::expected<struct ::stat, std::string> examine(const fs::path& path)
{
    struct ::stat status {};
    // lstat reports a link as the link itself, so a folder replaced by a link to it has a
    // different identity.
    if (::lstat(path.c_str(), &status) != 0)
        return std::unexpected(system_error_text(errno));
    return status;
}

/// Ends the downloads once the whole installation's time is up.
class Deadline {
public:
    // The thread sleeps until the limit passes or the destructor wakes it. `stop` must outlive
    // this object, since the thread may write to it until it is joined.
    Deadline(std::chrono::milliseconds limit, std::atomic<bool>& stop)
        : m_stop(stop)
        , m_thread([this, limit] {
            std::unique_lock lock(m_mutex);
            // False only when the limit passed with `m_done` still false; the predicate also
            // absorbs spurious wake-ups.
            if (!m_done_signal.wait_for(lock, limit, [this] { return m_done; })) {
                // Set before `m_stop`, so a download that ends because of this stop already finds
                // expired() true and reports a timeout.
                m_expired.store(true);
                m_stop.store(true);
            }
        })
    {
    }
    ~Deadline()
    {
        {
            // Changing the flag under the mutex keeps the wake-up from falling between the
            // thread's test and its wait.
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_done_signal.notify_all();
        // Without the join, destroying a running std::thread would end the process.
        m_thread.join();
    }
    bool expired() const { return m_expired.load(); }

private:
    std::atomic<bool>& m_stop;
    std::mutex m_mutex;
    std::condition_variable m_done_signal;
    bool m_done = false;
    std::atomic<bool> m_expired { false };
    // Declared last because members are initialized in this order and the thread uses the mutex,
    // condition and flags at once.
    std::thread m_thread;
};

/// One listed file, fetched and checked; `stop` ends it early (the deadline).
std::expected<std::string, std::string> download_file(HttpsSession& session, const DownloadSource& source,
    const OfficialSkillCatalogEntry& entry, const PackageFile& file, std::atomic<bool>& stop, const Deadline& deadline)
{
    HttpsGetRequest request;
    request.url = download_url(source, entry, file);
    request.user_agent = std::string(user_agent);
    request.connect_timeout = source.connect_limit;
    request.timeout = source.request_limit;
    request.trusted_ca_file = source.ca_file;
    request.connect_to = source.connect_to;
    request.cancel = &stop;
    // The size in the catalogue bounds the body, whether or not the server announces a length.
    request.cap = static_cast<std::size_t>(file.size);
    request.reads_body = [](long status) { return status >= 200 && status <= 299; };
    bool length_differs = false;
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(file.size));
    request.on_headers = [&](long status, const HttpHeaders& headers) {
        // The announced length is compared before any byte of the body is taken.
        if (status < 200 || status > 299)
            return;
        // A missing or unusable length is not an error here; the cap and the final verification
        // still apply.
        if (auto length = declared_length(headers); length && *length != file.size) {
            length_differs = true;
            // Cancels the transfer through the same flag as the deadline. It is never reset, which
            // works because the installation ends with this error.
            stop.store(true);
        }
    };
    request.on_data = [&](std::string_view piece) {
        // Drops any body data that still arrives after the mismatch was noticed.
        if (!length_differs)
            bytes.append(piece);
    };
    auto answer = session.get(request);
    // The order of these checks decides the message. The deadline comes first because a cancelled
    // transfer would otherwise be reported as an ordinary download failure.
    if (deadline.expired())
        return std::unexpected<std::string>(timed_out_sentence);
    // An answer from a different URL than the one requested is refused too, even with a 2xx
    // status. A status of 0 leaves the decision to the checks below.
    if (answer.status != 0 && (answer.status < 200 || answer.status > 299 || answer.effective_url != request.url))
        return std::unexpected(fmt::format("Publisher download failed for {} ({}).", file.path, status_text(answer.status)));
    // Tested ahead of the transfer's own code, since this mismatch itself asked for the
    // cancellation.
    if (length_differs)
        return std::unexpected(fmt::format("Publisher download size does not match {}.", file.path));
    if (answer.over_cap)
        return std::unexpected(fmt::format("Publisher download exceeds the size of {}.", file.path));
    if (answer.code != 0)
        return std::unexpected(fmt::format("Could not download {}: {}", file.path, answer.error));
    if (auto verified = verify_download(file, bytes); !verified)
        return std::unexpected(verified.error());
    return bytes;
}

std::expected<void, std::string> write_receipt(const Staging& staging, const OfficialSkillCatalogEntry& entry)
{
    // Checks again that both folders are still the ones recorded, as time has passed since the
    // last file.
    if (auto valid = staging.validate(); !valid)
        return valid;
    auto text = receipt_text(receipt_for(entry));
    if (text.size() > receipt_byte_limit)
        return std::unexpected<std::string>("Publisher installation receipt exceeds its size limit.");
    auto parent = unix_parent(staging.path(), staging.path() / receipt_file_name, false);
    if (!parent)
        return std::unexpected(parent.error());
    // O_EXCL refuses an existing receipt file instead of overwriting it, and O_NOFOLLOW refuses a
    // link in its place.
    FileHandle file(::openat(parent->first.get(), parent->second.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file)
        return std::unexpected(system_error_text(errno));
    if (auto written = write_all(file.get(), text.data(), text.size()); !written)
        return written;
    // The result of closing is returned because some file systems report a failed write only then.
    return file.close();
}

}

std::string download_url(const DownloadSource& source, const OfficialSkillCatalogEntry& entry, const PackageFile& file)
{
    // Uses the entry's real path, including a dotted folder such as `.curated`. The parts go in
    // without escaping; path validation has already refused spaces, `%`, `?` and `#`.
    return fmt::format("https://{}/{}/{}/{}/{}", source.host, entry.repository, entry.revision, entry.path, file.path);
}

// ----- Staging -----

std::expected<Staging, std::string> Staging::create(const fs::path& skills_folder)
{
    if (auto inspected = inspect_package_path(skills_folder, skills_folder); !inspected)
        return std::unexpected(inspected.error());
    // The identity is taken before the folder is opened and compared with the opened handle below,
    // so a swap between the two steps is noticed.
    auto examined = examine(skills_folder);
    if (!examined)
        return std::unexpected(examined.error());
    auto hex = random_uuid_hex();
    if (!hex)
        return std::unexpected(system_error_text(errno));
    Staging staging;
    staging.m_root = skills_folder;
    staging.m_path = skills_folder / fmt::format("{}{}", staging_prefix, uuid_with_dashes(*hex));
    staging.m_root_identity = { examined->st_dev, examined->st_ino };
    staging.m_root_handle = FileHandle(::open(skills_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!staging.m_root_handle)
        return std::unexpected(system_error_text(errno));
    struct ::stat opened {};
    if (::fstat(staging.m_root_handle.get(), &opened) != 0)
        return std::unexpected(system_error_text(errno));
    if (opened.st_dev != examined->st_dev || opened.st_ino != examined->st_ino)
        return std::unexpected<std::string>("Skills folder changed while preparing installation.");
    // Until the folder exists there is nothing to clean up.
    staging.m_published = true;
    // Creates the folder relative to the checked handle, not by its full path, so it lands in that
    // folder even if the path is redirected meanwhile. Mode 0700 limits it to the owner.
    auto name = staging.m_path.filename().string();
    if (::mkdirat(staging.m_root_handle.get(), name.c_str(), 0700) != 0)
        return std::unexpected(system_error_text(errno));
    // From here on the destructor is responsible for removing the folder.
    staging.m_published = false;
    auto made = examine(staging.m_path);
    if (!made)
        return std::unexpected(made.error());
    // The destructor and validate() compare against this identity, so it must be recorded before
    // the object is handed out.
    staging.m_identity = { made->st_dev, made->st_ino };
    return staging;
}

// Marks the source as published so that its destructor does nothing; otherwise the folder would be
// removed while the new object still uses it.
Staging::Staging(Staging&& other) noexcept
    : m_root(std::move(other.m_root))
    , m_path(std::move(other.m_path))
    , m_root_identity(other.m_root_identity)
    , m_identity(other.m_identity)
    , m_root_handle(std::move(other.m_root_handle))
    , m_published(std::exchange(other.m_published, true))
{
}

Staging::~Staging()
{
    // Nothing to remove after a successful publish, after a move, or when the skills folder was
    // never opened.
    if (m_published || !m_root_handle)
        return;
    // Only the folder this installation made, still where it made it: a folder swapped in
    // meanwhile, or a skills folder moved away, is left alone.
    if (!validate())
        return;
    // Only the two fields that remove_tree_at() compares are filled in.
    struct ::stat identity {};
    identity.st_dev = m_identity.device;
    identity.st_ino = m_identity.inode;
    remove_tree_at(m_root_handle.get(), m_path.filename().c_str(), &identity);
}

std::expected<void, std::string> Staging::validate() const
{
    // The path is inspected first, then both folders are examined by path and compared with the
    // recorded device and inode. A folder replaced by another of the same name fails that
    // comparison.
    if (auto inspected = inspect_package_path(m_root, m_path); !inspected)
        return inspected;
    for (const auto& [path, identity] : { std::pair { &m_root, m_root_identity }, std::pair { &m_path, m_identity } }) {
        auto examined = examine(*path);
        if (!examined)
            return std::unexpected(examined.error());
        if (examined->st_dev != identity.device || examined->st_ino != identity.inode)
            return std::unexpected<std::string>(folder_changed);
    }
    return {};
}

std::expected<fs::path, std::string> Staging::publish(const OfficialSkillCatalogEntry& entry)
{
    if (auto valid = validate(); !valid)
        return std::unexpected(valid.error());
    // Avoids doubling the publisher: with `openai`, the ids `docs` and `openai-docs` both give
    // `openai-docs`.
    auto base = entry.id.starts_with(entry.publisher + "-") ? entry.id : fmt::format("{}-{}", entry.publisher, entry.id);
    auto from = m_path.filename().string();
    for (int attempt = 1; attempt <= 100; ++attempt) {
        // The first try uses the plain name and later ones add a number, so a taken `openai-docs`
        // is followed by `openai-docs-2`, up to `-100`.
        auto name = attempt == 1 ? base : fmt::format("{}-{}", base, attempt);
        if (auto valid = validate(); !valid)
            return std::unexpected(valid.error());
        int error = exclusive_rename(m_root_handle.get(), from, name);
        if (error == 0) {
            // The staging name no longer exists after the rename, so the destructor must not act
            // on it.
            m_published = true;
            return m_root / name / "SKILL.md";
        }
        struct ::stat existing {};
        // Some failures do not say that the name is taken, so the name is looked up as well. If
        // something is there the next number is tried; otherwise the error is final.
        if (error == EEXIST || error == ENOTEMPTY || ::fstatat(m_root_handle.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
            continue;
        return std::unexpected(fmt::format("Could not install the publisher skill: {}", system_error_text(error)));
    }
    return std::unexpected<std::string>("Too many publisher skill packages share this name.");
}

// ----- Installation -----

OfficialSkillInstaller::OfficialSkillInstaller(const std::expected<std::vector<OfficialSkillCatalogEntry>, std::string>& catalog,
    DownloadSource source, InstallHooks hooks)
    : m_catalog(catalog)
    , m_source(std::move(source))
    , m_hooks(std::move(hooks))
{
}

std::expected<fs::path, std::string> OfficialSkillInstaller::install(const fs::path& folder, std::string_view id) const
{
    if (!installs().try_acquire())
        return std::unexpected<std::string>("Another publisher skill is installing. Wait for it to finish.");
    // Declared before the staging folder and so destroyed after it: the permit becomes free only
    // once the removal has finished.
    struct Release {
        ~Release() { installs().release(); }
    } release;
    if (!m_catalog)
        return std::unexpected(m_catalog.error());
    const OfficialSkillCatalogEntry* entry = nullptr;
    for (const auto& candidate : *m_catalog) {
        if (candidate.id == id) {
            entry = &candidate;
            break;
        }
    }
    if (entry == nullptr)
        return std::unexpected<std::string>("This publisher skill is not in the reviewed catalog.");
    // Staging and the later checks work on this resolved path, not on the folder as the caller
    // wrote it.
    auto root = skills::canonical_skill_folder(folder);
    if (!root)
        return std::unexpected(root.error());
    // From here every early return runs the staging destructor, so a failed installation does not
    // publish a partial package.
    auto staging = Staging::create(*root);
    if (!staging)
        return std::unexpected(staging.error());
    HttpsSession session;
    if (!session)
        return std::unexpected<std::string>("Could not start the download client.");
    // Must be declared before the deadline, whose thread holds a reference to it.
    std::atomic<bool> stop { false };
    Deadline deadline(m_source.total_limit, stop);
    // Requests go one after another; each file is checked before anything is written.
    for (std::size_t index = 0; index < entry->files.size(); ++index) {
        const auto& file = entry->files[index];
        auto bytes = download_file(session, m_source, *entry, file, stop, deadline);
        if (!bytes)
            return std::unexpected(bytes.error());
        // The download may have taken a while, so the folders are checked again right before the
        // write.
        if (auto valid = staging->validate(); !valid)
            return std::unexpected(valid.error());
        if (auto written = write_package_file(staging->path(), file, *bytes); !written)
            return std::unexpected(written.error());
        if (m_hooks.after_file)
            m_hooks.after_file(staging->path(), index);
        // The deadline can also pass during the write or the hook, when no transfer is running to
        // be cancelled.
        if (deadline.expired())
            return std::unexpected<std::string>(timed_out_sentence);
    }
    if (auto written = write_receipt(*staging, *entry); !written)
        return std::unexpected(written.error());
    // The files were verified in memory as they arrived; this looks at what is in the folder now,
    // with the receipt in place.
    if (package_modified(staging->path(), *entry))
        return std::unexpected<std::string>("Publisher package changed before installation finished.");
    // The last look at the time. Publishing is not interrupted once it has begun.
    if (deadline.expired())
        return std::unexpected<std::string>(timed_out_sentence);
    return staging->publish(*entry);
}

const DownloadSource& application_download_source()
{
    // Chosen once per process, so later changes to the environment or to the file are not picked
    // up.
    static const DownloadSource source = [] {
        DownloadSource chosen;
        const char* automation = std::getenv("TAVRIN_TEST_AUTOMATION");
        const char* file = std::getenv("TAVRIN_TEST_OFFICIAL_SKILLS");
        // The same condition as for the catalogue texts, so the test catalogue and its download
        // settings take effect together.
        if (!automation || std::string_view(automation) != "1" || !file || !*file)
            return chosen;
        // The test catalogue file may name a loopback stand-in of the raw-file host:
        // {"download": {"caFile": "...", "connectTo": ["raw.githubusercontent.com:443:127.0.0.1:PORT"]}}.
        std::ifstream in(file, std::ios::binary);
        auto parsed = nlohmann::json::parse(in, nullptr, false);
        // A file that is missing, unreadable as JSON or without a `download` object leaves the
        // defaults in place without an error. Members of the wrong type are likewise ignored
        // below.
        if (!parsed.is_object() || !parsed.contains("download") || !parsed["download"].is_object())
            return chosen;
        const auto& download = parsed["download"];
        if (download.contains("caFile") && download["caFile"].is_string())
            chosen.ca_file = fs::path(download["caFile"].get<std::string>());
        if (download.contains("connectTo") && download["connectTo"].is_array()) {
            for (const auto& entry : download["connectTo"]) {
                if (entry.is_string())
                    chosen.connect_to.push_back(entry.get<std::string>());
            }
        }
        return chosen;
    }();
    return source;
}

std::expected<fs::path, std::string> install_official_skill(const fs::path& folder, std::string_view id)
{
    // Looks only in the reviewed list; an earlier form in the recognized list cannot be installed
    // through this call.
    return OfficialSkillInstaller(reviewed_catalog(), application_download_source()).install(folder, id);
}

}
