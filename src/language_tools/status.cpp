/*
 * Turns the tool catalog, the settings and the remembered health answers into the JSON for the
 * settings window, and re-checks health on request. tool_status only reads remembered answers,
 * while collect_status forgets them, runs verification and raises the generation so that the next
 * snapshot is rebuilt. snapshot and collect_status each keep their own lock while they briefly
 * take the settings lock, so code holding the settings lock must not call either.
 */
#include "language_tools/status.hpp"

#include <algorithm>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_runtime.hpp"
#include "base/shared_outcome.hpp"
#include "language_tools/health.hpp"
#include "language_tools/launch_safety.hpp"
#include "language_tools/plugin.hpp"
#include "language_tools/probe.hpp"
#include "language_tools/storage.hpp"

namespace tavrin_vazi_lib::language_tools {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {


// The keys appear in the output in the order they are assigned here. State and health are
// separate: a tool can be "available" while its health is "stale".
ordered_json status_record(const LanguageToolSpec& row, std::string_view state, std::string_view detail, bool enabled,
    std::string_view health)
{
    ordered_json record;
    record["id"] = row.id;
    record["name"] = row.name;
    auto languages = ordered_json::array();
    for (auto language : row.languages)
        languages.push_back(language);
    record["languages"] = std::move(languages);
    record["state"] = state;
    record["detail"] = detail;
    record["enabled"] = enabled;
    record["health"] = health;
    return record;
}

// Chooses between "missing" and "unavailable" for a tool that was not found. npm rows need node
// and the "go" row needs go; other rows answer false.
bool installable_here(const LanguageToolSpec& row)
{
    if (row.is_npm())
        return system_binary("node").has_value();
    if (row.id == "go")
        return system_binary("go").has_value();
    return false;
}

// The strict handler makes dump throw on invalid UTF-8, which collect_status catches and reports.
std::string settings_digest(const Settings& settings)
{
    return hex(sha256(settings_document(settings).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict)));
}

// Tells whether a finished collection left nothing to verify for this tool. A remembered failure
// counts as settled too, because only the presence of an answer is checked. The id must be in the
// catalog, since the row is dereferenced unchecked.
bool settled(const StatusRequest& request, const Settings& settings, const std::string& id)
{
    const auto* row = find_tool(id);
    auto found = launches(*row, managed_prefix(request.root, settings, id));
    if (found.empty())
        return true;
    if (request.project && !all_launches_valid(found, request.project->first))
        return false;
    auto identities = tool_identities_inner(id, found, true);
    if (!identities)
        return false;
    for (const auto& identity : *identities)
        if (!cached_health(HealthKey { request.root, id }, identity))
            return false;
    return true;
}

// Swallows exceptions so that the event fires on failure too; otherwise collect_status would go on
// waiting with the status lock held. The arguments are taken by value because the coroutine runs
// detached on another executor.
asio::awaitable<void> verify_catalog_tool(
    std::string id, fs::path root, Settings settings, std::optional<fs::path> project, std::shared_ptr<process::OneShotEvent> done)
{
    try {
        auto verifying = verify_tool(*find_tool(id), std::move(root), std::move(settings), std::move(project));
        (void)co_await std::move(verifying);
    } catch (...) {
    }
    done->fire();
}

}

// The first matching case wins, so the order matters: a tool that is both disabled and installing
// is shown as disabled.
ordered_json tool_status(
    const fs::path& root, const LanguageToolSpec& row, const Settings& settings, const std::set<std::string>& installing)
{
    std::string id(row.id);
    if (settings.disabled(id))
        return status_record(row, "unavailable", "This language tool is disabled in Settings.", false, "unverified");
    if (installing.contains(id))
        return status_record(row, "installing", "Installing in shared private storage…", true, "unverified");
    auto found = launches(row, managed_prefix(root, settings, row.id));
    // A partly found tool counts as not found: one launch for a row with two servers ends here. A
    // saved installation error takes precedence over the install hint.
    if (found.size() < row.server_count()) {
        if (auto error = settings.errors.find(id); error != settings.errors.end())
            return status_record(row, "error", error->second, true, "unverified");
        if (installable_here(row))
            return status_record(row, "missing", row.install_hint, true, "unverified");
        return status_record(row, "unavailable", row.install_hint, true, "unverified");
    }
    auto identities = tool_identities_inner(row.id, found, false);
    if (!identities)
        return status_record(row, "error", "The language server executable or runtime is unavailable.", true, "error");
    HealthKey key { root, id };
    // One remembered failure is enough for an error. An identity without an answer is passed over
    // here, but keeps the tool from being "verified" below.
    for (const auto& identity : *identities) {
        auto answer = cached_metadata_health(key, identity);
        if (answer && !answer->healthy())
            return status_record(row, "error", *answer->failure, true, "error");
    }
    for (const auto& launch : found)
        if (auto refused = plugin_command(launch); !refused)
            return status_record(row, "error", refused.error(), true, "error");
    // With two identities and only one healthy answer, the tool stays "available" instead of
    // "installed".
    bool healthy = std::ranges::all_of(*identities, [&](const LaunchIdentity& identity) {
        auto answer = cached_metadata_health(key, identity);
        return answer && answer->healthy();
    });
    if (healthy)
        return status_record(row, "installed",
            "Last verified language server; shared by your projects. Refresh to recheck health.", true, "verified");
    return status_record(row, "available", "Language server found. Refresh to verify its current health.", true,
        has_health_records(key) ? "stale" : "unverified");
}

// Settings and installing ids are copied first, so the work on the pool holds no lock while it
// reads the file system. The generation is only passed through to the result.
asio::awaitable<std::expected<ordered_json, std::string>> tool_statuses(fs::path root,
    std::shared_ptr<LanguageToolRuntime> state, std::uint64_t generation, std::optional<std::vector<std::string>> ids)
{
    auto settings = co_await state->copy_settings();
    auto installing = state->installing();
    // The statuses read the file system: on the blocking pool.
    auto work = [root, settings, installing, ids = std::move(ids)] {
        SystemBinaryMemo memo;
        auto tools = ordered_json::array();
        // Looping over the catalog keeps its order, lists a repeated id once and ignores unknown
        // ids.
        for (const auto& row : catalog()) {
            if (ids && std::ranges::find(*ids, row.id) == ids->end())
                continue;
            tools.push_back(tool_status(root, row, settings, installing));
        }
        return tools;
    };
    auto pending = run_blocking(std::move(work));
    auto tools = co_await std::move(pending);
    ordered_json snapshot;
    snapshot["autoInstall"] = settings.auto_install;
    snapshot["generation"] = generation;
    snapshot["tools"] = std::move(tools);
    co_return snapshot;
}

// The cache lock is held during the build, so simultaneous callers wait and can then reuse the new
// snapshot.
asio::awaitable<std::expected<ordered_json, std::string>> snapshot(fs::path root, std::shared_ptr<LanguageToolRuntime> state)
{
    auto cache = co_await state->snapshot_cache.lock();
    // Read before the build: if a change raises the generation meanwhile, the stored snapshot
    // carries the older number and the next call rebuilds it.
    auto generation = state->generation.load();
    if (*cache && (*cache)->generation == generation) {
        auto now = parameters().now();
        auto stored = (*cache)->stored_at;
        // The cast drops fractions: 1999 ms counts as 1 and is reused, 2000 ms counts as 2 and is
        // rebuilt. A stored time ahead of the clock counts as fresh.
        if (now < stored || std::chrono::duration_cast<std::chrono::seconds>(now - stored).count() < 2)
            co_return (*cache)->snapshot;
    }
    auto built = co_await tool_statuses(root, state, generation, std::nullopt);
    if (!built)
        co_return built;
    *cache = CachedSnapshot { parameters().now(), generation, *built };
    co_return built;
}

// The settings lock spans copy, write and assignment, so two simultaneous changes cannot lose one
// another. It is released before the change is announced.
asio::awaitable<std::expected<void, std::string>> update_settings(
    fs::path root, std::shared_ptr<LanguageToolRuntime> state, SettingsChange change, Announcer announce)
{
    {
        auto guard = co_await state->settings_lock.lock();
        auto copy = state->settings_under_lock();
        // Without a tool id, the value is the automatic setup switch.
        if (change.enabled_id)
            copy.enabled[*change.enabled_id] = change.value;
        else
            copy.auto_install = change.value;
        auto document = settings_document(copy);
        auto file = root / "settings.json";
        auto pending = run_blocking([file, document] { return atomic_json(file, document); });
        auto written = co_await std::move(pending);
        // Memory is updated only after the file is written, so a failed write leaves the old
        // settings in force.
        if (!written)
            co_return written;
        state->settings_under_lock() = std::move(copy);
    }
    invalidate_failures(root);
    changed(root, announce);
    co_return std::expected<void, std::string> {};
}

asio::awaitable<std::expected<void, std::string>> collect_status(StatusRequest request)
{
    std::set<std::string> ids;
    if (request.ids) {
        for (const auto& id : *request.ids) {
            if (!is_known_tool(id))
                co_return std::unexpected("Unknown language tool.");
            ids.insert(id);
        }
    } else {
        for (auto id : tool_ids())
            ids.emplace(id);
    }
    // Taken before waiting for the lock, so a caller can share a collection that ended while it
    // waited. Asked at 2 s, it may reuse one completed at 5 s; asked at 6 s, it verifies again.
    auto started = parameters().now();
    auto status = co_await request.state->status_state.lock();
    auto settings = co_await request.state->copy_settings();
    std::string digest;
    try {
        digest = settings_digest(settings);
    } catch (const nlohmann::json::exception&) {
        co_return std::unexpected("Could not encode language tool settings.");
    }
    auto permission = request.project ? std::optional<std::string>(request.project->second) : std::nullopt;
    auto selected = selected_tool_ids(ids, settings.enabled, permission);

    // The earlier collection may have covered more tools than are selected now, but project and
    // settings must match exactly.
    if (*status && (*status)->completed_at >= started && (*status)->project == request.project
        && (*status)->settings_digest == digest
        && std::ranges::all_of(selected, [&](const std::string& id) { return (*status)->ids.contains(id); })) {
        // Capturing the request by reference relies on this coroutine awaiting the check before it
        // returns.
        auto check = [&request, settings, selected] {
            return std::ranges::all_of(selected, [&](const std::string& id) { return settled(request, settings, id); });
        };
        auto pending = run_blocking(std::move(check));
        if (co_await std::move(pending))
            co_return std::expected<void, std::string> {};
    }

    // All old answers go before the first verification starts, so forgetting cannot drop a new
    // result.
    for (const auto& id : selected)
        forget_health(HealthKey { request.root, id });
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<process::OneShotEvent>> finished;
    auto project_root = request.project ? std::optional<fs::path>(request.project->first) : std::nullopt;
    for (const auto& id : selected) {
        auto done = std::make_shared<process::OneShotEvent>();
        finished.push_back(done);
        asio::co_spawn(AsyncRuntime::shared().executor(),
            verify_catalog_tool(id, request.root, settings, project_root, done), asio::detached);
    }
    (void)executor;
    // Every verification was started before the first wait, so they can overlap instead of running
    // one after another.
    for (auto& done : finished)
        co_await done->wait(std::nullopt);

    *status = StatusCollection { request.project, digest, std::set<std::string>(selected.begin(), selected.end()),
        parameters().now() };
    // Makes the cached snapshot outdated without announcing anything; the early return above
    // leaves the generation alone.
    request.state->bump();
    co_return std::expected<void, std::string> {};
}

}
