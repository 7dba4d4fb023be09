/*
 * Builds a JSON diagnostics report and can write it to a file the caller names. diagnostics_report
 * gathers the runtime status, then process memory, then the database path and the audit events,
 * and merges them into one object. export_diagnostics checks the destination before building that
 * same report, so a refused path costs no sampling. The database read and the file write go
 * through run_blocking while the coroutine is suspended, and failures come back as text in
 * std::expected.
 */
#include "diagnostics/diagnostics.hpp"

#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/async_runtime.hpp"
#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "config/app_context.hpp"
#include "config/export_path.hpp"
#include "diagnostics/performance.hpp"
#include "ipc/shared_state.hpp"
#include "persistence/audit.hpp"
#include "persistence/sqlite.hpp"
#include "persistence/state_db.hpp"
#include "release_qa/release_qa.hpp"
#include "runtimes/common/runtime_state.hpp"
#include "runtimes/common/runtime_versions.hpp"

namespace tavrin_vazi_lib {

namespace {

// Fixed when the program is compiled, so it names the target the binary was built for and not what
// the running machine reports.
constexpr const char* built_architecture =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#else
    "unknown";
#endif

constexpr const char* built_platform = "linux";

}

}

namespace tavrin_vazi_lib::persistence {

// Steps until no row is left, newest first. A failure midway discards the events gathered so far,
// and an empty table gives an empty array, not null.
std::expected<nlohmann::json, std::string> read_diagnostics_audit_events(Connection& connection)
{
    auto statement = connection.prepare("SELECT created_at, kind, thread_id, payload FROM audit_events ORDER BY created_at DESC LIMIT 200");
    if (!statement)
        return std::unexpected(fmt::format("Could not read diagnostics audit history: {}", statement.error()));
    nlohmann::json events = nlohmann::json::array();
    while (true) {
        auto row = statement->step();
        if (!row)
            return std::unexpected(fmt::format("Could not query diagnostics audit history: {}", row.error()));
        if (!*row)
            return events;
        // Column text in SQLite lasts only until the next step, so each value is copied into its
        // own string here. An event without a thread keeps a JSON null instead of an empty string.
        events.push_back({
            { "createdAt", statement->column_int64(0) },
            { "kind", std::string(statement->column_text(1)) },
            { "threadId", statement->column_is_null(2) ? nlohmann::json(nullptr) : nlohmann::json(std::string(statement->column_text(2))) },
            { "payload", audit_payload_value(statement->column_text(3)) },
        });
    }
}

}

namespace tavrin_vazi_lib {

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> diagnostics_report(SharedState& state, RuntimeState& runtime)
{
    auto pending_status = read_codex_runtime_status(runtime);
    nlohmann::json status = co_await std::move(pending_status);
    auto pending_memory = process_memory_snapshot(runtime);
    auto memory = co_await std::move(pending_memory);
    auto path = persistence::state_db_path();
    if (!path)
        co_return std::unexpected(path.error());
    auto db = state.try_get<persistence::StateDb>();
    if (!db)
        co_return std::unexpected(std::string(persistence::not_initialized_message));
    std::expected<nlohmann::json, std::string> events;
    try {
        // The writer lock is taken inside the work, so waiting for it holds up the worker and not
        // the coroutine. It is released only after the rows have been copied into JSON.
        auto work = [db] {
            auto writer = db->lock_writer();
            return persistence::read_diagnostics_audit_events(*writer);
        };
        auto pending = run_blocking(std::move(work));
        events = co_await std::move(pending);
    } catch (const std::exception& error) {
        co_return std::unexpected(fmt::format("Diagnostics audit task failed: {}", error.what()));
    }
    if (!events)
        co_return std::unexpected(events.error());
    // A failed memory snapshot becomes null and the report goes on, while a missing path, database
    // or audit history has already ended it above.
    nlohmann::json report = {
        { "appVersion", app_context().version },
        { "architecture", built_architecture },
        { "auditEvents", std::move(*events) },
        { "generatedAt", project_git::unix_timestamp_ms() },
        { "platform", built_platform },
        { "processMemory", memory ? nlohmann::json(to_json(*memory)) : nlohmann::json(nullptr) },
        { "runtime", std::move(status) },
        { "stateDatabase", path->string() },
    };
    co_return report;
}

boost::asio::awaitable<std::expected<void, std::string>> export_diagnostics(SharedState& state, RuntimeState& runtime, std::string path)
{
    auto destination = validated_export_path(path);
    if (!destination)
        co_return std::unexpected(destination.error());
    auto pending_report = diagnostics_report(state, runtime);
    auto report = co_await std::move(pending_report);
    if (!report)
        co_return std::unexpected(report.error());
    std::string text;
    try {
        // Strict handling makes dump throw on text that is not valid UTF-8 instead of replacing or
        // dropping bytes. The catch turns that into an error before the destination is touched.
        text = report->dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& error) {
        co_return std::unexpected(fmt::format("Could not encode diagnostics: {}", error.what()));
    }
    std::expected<void, std::string> written;
    try {
        // Capturing by reference relies on the destination and text living in this coroutine's
        // frame, which stays suspended until the work is done.
        auto work = [&]() -> std::expected<void, std::string> {
            auto replaced = replace_file_contents(*destination, text);
            if (!replaced)
                return std::unexpected(fmt::format("{} (os error {})", std::strerror(replaced.error().error), replaced.error().error));
            return {};
        };
        auto pending = run_blocking(std::move(work));
        written = co_await std::move(pending);
    } catch (const std::exception& error) {
        // A thrown failure is stored where a returned one would be, so both get the same prefix
        // below, as in "Could not export diagnostics: No space left on device (os error 28)".
        written = std::unexpected(std::string(error.what()));
    }
    if (!written)
        co_return std::unexpected(fmt::format("Could not export diagnostics: {}", written.error()));
    co_return std::expected<void, std::string> {};
}

}
