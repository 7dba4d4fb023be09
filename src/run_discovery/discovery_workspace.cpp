/*
 * Makes, fills and removes the temporary folder of one helper request. create makes the folder and
 * its schema file and keeps an open descriptor, through which replace_schema and
 * prepare_cursor_config add their files. cleanup_after_request closes that descriptor, so both
 * must be called before it. The request's entry decides whether the folder may go: while
 * retirement_pending is set, neither the clean-up nor the destructor deletes it.
 */
#include "run_discovery/discovery_workspace.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/private_files.hpp"
#include "release_qa/uuid.hpp"
#include "run_discovery/helper_schemas.hpp"

namespace tavrin_vazi_lib::run_discovery {

namespace fs = std::filesystem;

namespace {

// Used by create and replace_schema alike, so a replacement lands in the file that create wrote.
constexpr const char* schema_file = "result-schema.json";
constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Must be called straight after the failing system call, before another call can change errno.
std::string errno_text()
{
    return system_error_text(errno);
}

// Writes `content` into the file `name` of `folder`; `fresh` refuses an existing file, else an
// existing regular file is replaced in place. Links are never followed.
std::expected<void, std::string> write_private_file(int folder, const char* name, std::string_view content, bool fresh)
{
    // With O_CREAT, O_EXCL makes any existing name an error, links included. O_TRUNC instead
    // empties the existing file, which keeps the permissions it already had.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (fresh ? O_EXCL : O_TRUNC);
    FileHandle file(::openat(folder, name, flags, private_file_mode));
    if (!file)
        return std::unexpected(errno_text());
    if (auto written = write_all(file.get(), content.data(), content.size()); !written)
        return written;
    // Closed explicitly so that a failure on closing is returned; leaving it to the destructor
    // would lose it.
    return file.close();
}

}

DiscoveryWorkspace::DiscoveryWorkspace(fs::path path, FileHandle folder, std::shared_ptr<ActiveDiscovery> entry)
    : m_path(std::move(path))
    , m_folder(std::move(folder))
    , m_entry(std::move(entry))
{
}

std::expected<DiscoveryWorkspace, std::string> DiscoveryWorkspace::create(std::shared_ptr<ActiveDiscovery> entry)
{
    auto failed = [](const std::string& why) { return std::unexpected("Could not prepare run command discovery: " + why); };
    auto uuid = release_qa::random_uuid_v4();
    if (!uuid)
        return failed(uuid.error());
    auto path = system_temporary_folder() / ("tavrin-run-discovery-" + release_qa::uuid_text(*uuid));
    // An existing folder of the name is an error: two requests never share one.
    if (::mkdir(path.c_str(), private_folder_mode) != 0)
        return failed(errno_text());
    // Refuses a link or anything that is not a directory, should the name have changed since
    // mkdir.
    FileHandle folder(::open(path.c_str(), folder_flags));
    auto written = folder ? write_private_file(folder.get(), schema_file, run_result_schema, true) : std::unexpected(errno_text());
    if (!written) {
        auto sentence = "Could not prepare run command discovery: " + written.error();
        // No workspace object exists yet to delete the folder, so it is removed here; a failed
        // removal is added to the first error, not put in its place.
        if (auto removed = remove_workspace_tree(path); !removed)
            sentence += " Its partial temporary directory could not be removed: " + removed.error().message();
        return std::unexpected(sentence);
    }
    return DiscoveryWorkspace(std::move(path), std::move(folder), std::move(entry));
}

// Covers the paths that never reach a completed clean-up, and tries again after a removal that
// failed. m_retained is set both when the folder is kept on purpose and when it is already gone.
DiscoveryWorkspace::~DiscoveryWorkspace()
{
    if (m_path.empty() || m_retained || (m_entry && m_entry->retirement_pending.load(std::memory_order_acquire)))
        return;
    (void)remove_workspace_tree(m_path);
}

std::expected<void, std::string> DiscoveryWorkspace::replace_schema(std::string_view schema)
{
    return write_private_file(m_folder.get(), schema_file, schema, false);
}

std::expected<CursorIsolation, std::string> DiscoveryWorkspace::prepare_cursor_config(const nlohmann::json& config)
{
    auto isolate = [](const std::string& why) { return std::unexpected("Could not isolate Cursor discovery: " + why); };
    auto uuid = release_qa::random_uuid_v4();
    if (!uuid)
        return isolate(uuid.error());
    auto id = release_qa::uuid_text(*uuid);
    std::string names[] = { "cursor-config-" + id, "cursor-data-" + id, "cursor-workspace-" + id };
    // A failure part of the way leaves the earlier folders in place; they lie inside the workspace
    // and are removed with it.
    for (const auto& name : names)
        if (::mkdirat(m_folder.get(), name.c_str(), private_folder_mode) != 0)
            return isolate(errno_text());
    // Made 0700 whatever the creation mask left of it.
    for (const auto& name : names) {
        int result;
        do
            result = ::fchmodat(m_folder.get(), name.c_str(), private_folder_mode, 0);
        while (result != 0 && errno == EINTR);
        if (result != 0)
            return std::unexpected("Could not secure Cursor discovery: " + errno_text());
    }
    std::string text;
    try {
        // dump throws on a string that is not valid UTF-8; the exception becomes an error sentence
        // like the other failures.
        text = config.dump();
    } catch (const nlohmann::json::exception& error) {
        return isolate(error.what());
    }
    // The new folder is opened relative to the workspace descriptor, and the file is then made
    // relative to this one, so no full path is looked up again.
    FileHandle config_folder(::openat(m_folder.get(), names[0].c_str(), folder_flags));
    if (!config_folder)
        return isolate(errno_text());
    if (auto written = write_private_file(config_folder.get(), "cli-config.json", text, true); !written)
        return isolate(written.error());
    return CursorIsolation { m_path / names[0], m_path / names[1], m_path / names[2] };
}

std::expected<void, std::string> DiscoveryWorkspace::cleanup_after_request()
{
    // Held to the end, so the pending check, the removal and the recorded completion form one step
    // for others that take this lock.
    std::lock_guard completion(m_entry->completion_lock);
    if (m_entry->retirement_pending.load(std::memory_order_acquire)) {
        // Keeps the destructor away from the folder even if the pending flag is cleared before it
        // runs.
        m_retained = true;
        std::string sentence = "The provider process has not confirmed cutoff. Its temporary files and billing admission are retained; "
                               "stop this helper again to retry cleanup.";
        m_entry->completion = sentence;
        return std::unexpected(sentence);
    }
    m_folder = FileHandle();
    // On failure m_retained stays false and the entry keeps the workspace path, so the destructor
    // makes another attempt.
    if (auto removed = remove_workspace_tree(m_path); !removed) {
        std::string sentence = "Run command discovery finished, but its temporary files could not be removed: " + removed.error().message();
        m_entry->completion = sentence;
        return std::unexpected(sentence);
    }
    // The folder is gone: the destructor has nothing left to do, and the entry forgets the path
    // and any earlier completion sentence.
    m_retained = true;
    set_request_workspace(*m_entry, std::nullopt);
    m_entry->completion.reset();
    return {};
}

}
