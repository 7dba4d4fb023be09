/*
 * Registers helper requests from reservation to release and does the checks and deletions around
 * them. `reserve` puts an entry in `m_active` and answers a reservation whose destructor calls
 * `release`; `release` moves a workspace still recorded into `m_retained`, marks the entry
 * released and wakes the waiters on `settled`. A cancel flags the running entry or, without one,
 * leaves a tombstone that the next `reserve` of that id uses up. These three collections share
 * `m_lock`. Folders in `m_retained` are tried again at each later `reserve`, and deletion goes
 * through folder descriptors so that links are not followed.
 */
#include "run_discovery/run_discovery_state.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/ascii.hpp"
#include "base/file_handle.hpp"
#include "base/utf8.hpp"
#include "ipc/event_hub.hpp"

namespace tavrin_vazi_lib::run_discovery {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view workspace_prefix = "tavrin-run-discovery-";

std::string trimmed(std::string_view text)
{
    return std::string(utf8::trim_white_space(text));
}

// Must be called before another system call can overwrite errno.
std::error_code last_error()
{
    return { errno, std::generic_category() };
}

// Empties the folder open as `folder` (a descriptor of our own) without following links:
// each entry is looked at where it stands, folders opened with O_NOFOLLOW.
std::error_code empty_folder(int folder)
{
    // `closedir` closes the descriptor its stream was made from, so the listing gets a duplicate
    // and `folder` stays open for the `unlinkat` calls below.
    int listing_fd = ::dup(folder);
    if (listing_fd < 0)
        return last_error();
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
        // Saved before `close`, which may set errno itself.
        auto error = last_error();
        ::close(listing_fd);
        return error;
    }
    // The names are collected before anything is deleted, because a listing read while its entries
    // are being removed may or may not show them.
    std::vector<std::string> names;
    errno = 0;
    while (auto* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    ::closedir(listing);
    // One entry that cannot be deleted does not stop the others: the loop goes on and answers the
    // first failure.
    std::error_code first;
    for (const auto& name : names) {
        // Each entry is tried as a file first, which also removes a link itself. An entry that has
        // already gone counts as deleted.
        if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT)
            continue;
        // Linux answers EISDIR when a folder is unlinked this way and POSIX names EPERM, so these
        // two lead on to the folder branch. A file refused with EPERM then fails to open as a
        // folder, and that error is recorded.
        if (errno != EISDIR && errno != EPERM) {
            if (!first)
                first = last_error();
            continue;
        }
        FileHandle inner(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!inner) {
            if (errno != ENOENT && !first)
                first = last_error();
            continue;
        }
        if (auto error = empty_folder(inner.get()); error && !first)
            first = error;
        // If the inner folder could not be emptied this fails too, but `first` already holds the
        // earlier cause.
        if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first)
            first = last_error();
    }
    return first;
}

}

// The generation is raised under the lock, so a waiter either reads the new number before it
// sleeps or is woken by the change; it cannot miss it in between.
void Broadcast::notify_all()
{
    {
        std::lock_guard lock(m_mutex);
        ++m_generation;
    }
    m_changed.notify_all();
}

// The number seen on entry is the reference: a waiter that read 4 returns true once it is 5, and a
// spurious wake-up at 4 goes back to sleep. Notifications from before the call do not count.
bool Broadcast::wait_until(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(m_mutex);
    auto seen = m_generation;
    return m_changed.wait_until(lock, deadline, [&] { return m_generation != seen; });
}

// Signals do not add up: two of them before a take leave one permit.
void OnePermit::signal()
{
    {
        std::lock_guard lock(m_mutex);
        m_permit = true;
    }
    m_signalled.notify_one();
}

// The permit is looked at before the deadline, so one already there is taken even when `deadline`
// has passed.
bool OnePermit::take_until(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(m_mutex);
    if (!m_signalled.wait_until(lock, deadline, [&] { return m_permit; }))
        return false;
    m_permit = false;
    return true;
}

bool OnePermit::try_take()
{
    std::lock_guard lock(m_mutex);
    return std::exchange(m_permit, false);
}

// The comparison covers pid and start time, so a caller holding an old record cannot erase that of
// a process started since.
void ActiveDiscovery::clear_process_if(const std::optional<HelperProcessRecord>& expected)
{
    std::lock_guard lock(process_lock);
    if (process == expected)
        process.reset();
}

DiscoveryReservation::DiscoveryReservation(std::string request_id, std::shared_ptr<RunDiscoveryState> state, std::shared_ptr<ActiveDiscovery> entry)
    : m_request_id(std::move(request_id))
    , m_state(std::move(state))
    , m_entry(std::move(entry))
{
}

DiscoveryReservation::~DiscoveryReservation()
{
    // A moved-from reservation holds nothing; an unconfirmed stop leaves the release to the retirement.
    if (!m_state || !m_entry || m_entry->retirement_pending.load(std::memory_order_acquire))
        return;
    m_state->release(m_request_id, m_entry);
}

RunDiscoveryState::RunDiscoveryState(std::chrono::milliseconds tombstone_age, Now now)
    : m_tombstone_age(tombstone_age)
    , m_now(now)
{
}

// Needs the registry to be owned by a `shared_ptr`, since `shared_from_this` throws otherwise.
std::expected<DiscoveryReservation, std::string> RunDiscoveryState::reserve(const std::string& request_id)
{
    auto now = m_now();
    std::lock_guard lock(m_lock);
    // Workspaces whose deletion failed earlier get another try here, whether or not this request
    // is then accepted.
    remove_retained_workspaces(m_retained);
    prune_tombstones(now);
    // A tombstone refuses one request only: it is erased here, so a second `reserve` with the same
    // id can succeed. It is looked at before the capacity, so the cancel is used up even when two
    // requests are running.
    if (auto tombstone = m_tombstones.find(request_id); tombstone != m_tombstones.end()) {
        m_tombstones.erase(tombstone);
        return std::unexpected("Run command discovery was cancelled.");
    }
    if (m_active.contains(request_id))
        return std::unexpected("A run command discovery with this request identity is already active.");
    // A request whose reservation ended with its retirement pending still counts here, because its
    // destructor did not release it.
    if (m_active.size() >= max_active)
        return std::unexpected("Two run command discoveries are already active. Stop one before starting another.");
    auto entry = std::make_shared<ActiveDiscovery>();
    m_active.emplace(request_id, entry);
    // The temporary is moved into the answer and destroyed while `m_lock` is held. Its emptied
    // pointers make the destructor return early; otherwise it would call `release` and lock the
    // same mutex twice.
    return DiscoveryReservation(request_id, shared_from_this(), std::move(entry));
}

void RunDiscoveryState::release(const std::string& request_id, const std::shared_ptr<ActiveDiscovery>& entry)
{
    std::lock_guard lock(m_lock);
    // The entry is compared as well as the id, so a late release cannot remove a newer request
    // that took the same id, and after `drain_active` it simply finds nothing.
    if (auto found = m_active.find(request_id); found != m_active.end() && found->second == entry)
        m_active.erase(found);
    std::optional<fs::path> workspace;
    {
        std::lock_guard workspace_lock(entry->workspace_lock);
        // Taken out of the entry, so that the path has one owner from here on: `m_retained`.
        workspace = std::exchange(entry->workspace, std::nullopt);
    }
    if (workspace)
        m_retained.insert(std::move(*workspace));
    // Set before the notification, so a waiter that wakes finds it true.
    entry->released.store(true);
    entry->settled.notify_all();
}

// The flag can be read at any time, while the permit wakes a waiter or is kept for the next one.
// The entry stays registered; only `release` or `drain_active` takes it out.
std::shared_ptr<ActiveDiscovery> RunDiscoveryState::cancel_or_tombstone(const std::string& request_id)
{
    auto now = m_now();
    std::lock_guard lock(m_lock);
    prune_tombstones(now);
    if (auto found = m_active.find(request_id); found != m_active.end()) {
        found->second->cancelled.store(true);
        found->second->cancel.signal();
        return found->second;
    }
    m_tombstones[request_id] = now;
    // Pruned again because the insertion may have passed the limit: with 256 remembered, a new id
    // makes 257 and the oldest goes.
    prune_tombstones(now);
    return nullptr;
}

// The caller holds `m_lock`.
void RunDiscoveryState::prune_tombstones(Clock::time_point now)
{
    // A tombstone exactly as old as `m_tombstone_age` stays. `now` is read before the lock is
    // taken, so another thread may have left a later stamp; that one stays too.
    std::erase_if(m_tombstones, [&](const auto& tombstone) { return tombstone.second <= now && now - tombstone.second > m_tombstone_age; });
    if (m_tombstones.size() <= max_tombstones)
        return;
    std::vector<std::pair<Clock::time_point, std::string>> by_age;
    by_age.reserve(m_tombstones.size());
    for (const auto& [id, stamp] : m_tombstones)
        by_age.emplace_back(stamp, id);
    // Oldest first, with equal stamps ordered by id. Each id occurs once, so every erase below
    // brings the map one nearer to the limit.
    std::sort(by_age.begin(), by_age.end());
    for (std::size_t i = 0; m_tombstones.size() > max_tombstones; ++i)
        m_tombstones.erase(by_age[i].second);
}

// Emptying the map does not end the requests: a later `release` still hands over its workspace and
// wakes the waiters.
std::map<std::string, std::shared_ptr<ActiveDiscovery>> RunDiscoveryState::drain_active()
{
    std::lock_guard lock(m_lock);
    return std::exchange(m_active, {});
}

std::set<fs::path> RunDiscoveryState::take_retained_workspaces()
{
    std::lock_guard lock(m_lock);
    return std::exchange(m_retained, {});
}

std::size_t RunDiscoveryState::active_count()
{
    std::lock_guard lock(m_lock);
    return m_active.size();
}

std::size_t RunDiscoveryState::tombstone_count()
{
    std::lock_guard lock(m_lock);
    return m_tombstones.size();
}

std::set<fs::path> RunDiscoveryState::retained_workspaces()
{
    std::lock_guard lock(m_lock);
    return m_retained;
}

std::expected<void, std::string> validate_token(std::string_view value, std::string_view label, std::size_t max_bytes)
{
    auto invalid = [&] { return std::unexpected(std::string(label) + " is invalid."); };
    auto text = utf8::trim_white_space(value);
    if (text.empty() || text.size() > max_bytes || text.front() == '-')
        return invalid();
    // Characters are decoded rather than bytes compared, since "…" is E2 80 A6 and its byte 80
    // would pass for a control character.
    for (std::size_t offset = 0; offset < text.size();) {
        auto [character, length] = utf8::decode_at(text, offset);
        if (is_control_character(character))
            return invalid();
        offset += length;
    }
    return {};
}

// The fields are rewritten even when a check then fails. `cwd` itself is left as passed; its
// trimmed form is only in the answer.
std::expected<fs::path, std::string> validate_options(RunDiscoveryOptions& options)
{
    options.request_id = trimmed(options.request_id);
    // Lower-cased before the comparison below, so " OpenAI " is accepted as "openai".
    options.provider = ascii::lower(trimmed(options.provider));
    options.model = trimmed(options.model);
    options.effort = ascii::lower(trimmed(options.effort));
    if (auto valid = validate_token(options.request_id, "The discovery request identity", 128); !valid)
        return std::unexpected(valid.error());
    if (auto valid = validate_token(options.model, "The model identity", 160); !valid)
        return std::unexpected(valid.error());
    if (auto valid = validate_token(options.effort, "The reasoning effort", 64); !valid)
        return std::unexpected(valid.error());
    static constexpr std::string_view providers[] = { "openai", "claude", "cursor", "openrouter", "lmstudio" };
    if (std::find(std::begin(providers), std::end(providers), options.provider) == std::end(providers))
        return std::unexpected("Run command discovery does not support this provider.");
    if (options.provider == "lmstudio" && (!options.lm_studio_base_url || utf8::is_blank(*options.lm_studio_base_url)))
        return std::unexpected("Enter the LM Studio server URL before discovering a run command.");
    fs::path folder = trimmed(options.cwd);
    // With an error code `is_directory` does not throw, and a folder that cannot be examined is
    // refused like a missing one.
    std::error_code error;
    if (folder.empty() || !fs::is_directory(folder, error))
        return std::unexpected("Choose a valid project folder before discovering its run command.");
    return folder;
}

void set_request_workspace(ActiveDiscovery& entry, std::optional<fs::path> path)
{
    std::lock_guard lock(entry.workspace_lock);
    entry.workspace = std::move(path);
}

std::optional<std::string> request_completion_result(ActiveDiscovery& entry)
{
    std::lock_guard lock(entry.completion_lock);
    return entry.completion;
}

fs::path system_temporary_folder()
{
    if (const char* folder = std::getenv("TMPDIR"); folder && *folder == '/')
        return folder;
    return "/tmp";
}

// TMPDIR is read at each call, so a workspace made under another value is no longer recognised.
bool is_discovery_workspace(const fs::path& path)
{
    if (!path.has_parent_path() || !path.has_filename())
        return false;
    auto name = path.filename().string();
    if (name == "." || name == ".." || !name.starts_with(workspace_prefix) || !utf8::decode(name))
        return false;
    // Compared component by component, so "/tmp/" and "/tmp" name the same parent.
    auto parts = [](const fs::path& folder) {
        std::vector<fs::path> named;
        for (const auto& part : folder)
            if (!part.empty())
                named.push_back(part);
        return named;
    };
    return parts(path.parent_path()) == parts(system_temporary_folder());
}

// Deletes whatever folder it is given, so callers check the path with `is_discovery_workspace`
// first.
std::expected<void, std::error_code> remove_workspace_tree(const fs::path& folder)
{
    FileHandle handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!handle) {
        if (errno == ENOENT)
            return {};
        // A link in place of the folder is removed itself, never followed.
        if (errno == ENOTDIR || errno == ELOOP) {
            if (::unlink(folder.c_str()) == 0 || errno == ENOENT)
                return {};
        }
        // errno comes from the failed `open` or, where a link was tried, from the failed `unlink`.
        return std::unexpected(last_error());
    }
    if (auto error = empty_folder(handle.get()))
        return std::unexpected(error);
    if (::rmdir(folder.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(last_error());
    return {};
}

void remove_retained_workspaces(std::set<fs::path>& paths)
{
    // The name check must stand first: it keeps `remove_workspace_tree` from running on a foreign
    // path, which is dropped from the set untouched.
    std::erase_if(paths, [](const fs::path& path) { return !is_discovery_workspace(path) || remove_workspace_tree(path).has_value(); });
}

// Answers a copy, so the sink runs without `m_sink_lock` held. Setting an empty function brings
// the event back.
std::function<void(const std::string&)> RunDiscoveryState::usage_sink() const
{
    std::lock_guard lock(m_sink_lock);
    if (m_usage_sink)
        return m_usage_sink;
    return [](const std::string& payload_text) { emit_event_text("background-helper-usage", payload_text); };
}

void RunDiscoveryState::set_usage_sink(std::function<void(const std::string&)> sink)
{
    std::lock_guard lock(m_sink_lock);
    m_usage_sink = std::move(sink);
}

}
