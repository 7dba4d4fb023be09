/*
 * Builds a JSON report about the running app and writes it to a file the user picked.
 * export_diagnostics drives the work: it checks the path first, so a refused destination costs no
 * report, then awaits diagnostics_report, turns the JSON into text and hands that to
 * replace_file_contents. The audit query and the file write go through run_blocking, and
 * exceptions from those two tasks become error strings like the other failures. The report needs
 * the state database to be present in the shared state, while missing runtime or memory details
 * only leave their sections reduced.
 */
#include "persistence/diagnostics.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "lib/app_context.hpp"
#include "lib/async_runtime.hpp"
#include "lib/random_token.hpp"
#include "lib/runtime_state.hpp"
#include "lib/shared_state.hpp"
#include "persistence/audit.hpp"
#include "persistence/performance.hpp"
#include "persistence/runtime_sources.hpp"
#include "persistence/sqlite.hpp"
#include "persistence/state_db.hpp"
#include "project_git/clock.hpp"
#include "release_qa/release_qa.hpp"

namespace tavrin_vazi_lib {

namespace {

// Fixed when the program is built, so it names the target of the binary, not the machine it runs
// on.
constexpr const char* built_architecture =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#else
    "unknown";
#endif

constexpr const char* built_platform = "linux";

// Takes the error number as an argument so that callers can save errno before cleanup calls change
// it. ENOENT gives "No such file or directory (os error 2)".
std::string system_message(int error)
{
    return fmt::format("{} (os error {})", std::strerror(error), error);
}

}

}

namespace tavrin_vazi_lib::persistence {

// Steps through the rows until step() yields false. An empty table gives an empty array, and a
// failure midway discards the rows already gathered.
std::expected<nlohmann::json, std::string> read_diagnostics_audit_events(Connection& connection)
{
    // Rows with the same created_at have no defined order among themselves, and at the limit which
    // of them is kept is open too.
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
        // Each inner pair starts with a string, which is what makes the JSON library build an
        // object here instead of an array. A NULL thread_id is kept as JSON null, distinct from an
        // empty string.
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
    // Stays in the report when no status source is set, so the runtime key is present either way.
    nlohmann::json status = unavailable_codex_runtime_status();
    if (runtime_sources().codex_runtime_status) {
        auto pending_status = runtime_sources().codex_runtime_status(runtime);
        status = co_await std::move(pending_status);
    }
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
        // The lambda holds its own copy of the db handle. The writer lock is taken inside the task
        // and held until all rows have been read.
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
    // A failed memory snapshot becomes null here and does not fail the report, unlike a failed
    // audit query.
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

// Splits the text first and touches the file system only afterwards. "/home/u//docs/./r.json"
// gives the components home, u, docs and r.json, so the name is r.json and the folder
// /home/u/docs.
std::expected<std::filesystem::path, std::string> validated_export_path(std::string_view text)
{
    if (text.empty() || text.front() != '/')
        return std::unexpected(std::string("Diagnostics can only be exported to an absolute path."));
    std::vector<std::string_view> components;
    for (std::size_t start = 0; start <= text.size();) {
        auto slash = text.find('/', start);
        auto end = slash == std::string_view::npos ? text.size() : slash;
        auto component = text.substr(start, end - start);
        if (!component.empty() && component != ".")
            components.push_back(component);
        // Without a further slash, end is text.size(), so start moves past it and the loop ends
        // after the last component.
        start = end + 1;
    }
    // Only a final ".." is refused here. Earlier ones stay in the folder, for canonical() to
    // resolve together with links.
    if (components.empty() || components.back() == "..")
        return std::unexpected(std::string("Diagnostics export needs a file name."));
    std::string name(components.back());
    if (name.starts_with('.'))
        return std::unexpected(std::string("Diagnostics cannot be exported to a hidden file."));
    components.pop_back();
    std::filesystem::path folder = "/";
    for (auto component : components)
        folder /= std::string(component);

    std::error_code error;
    // Fails when the folder does not exist. Resolving links first means a link inside the home
    // folder that leads elsewhere is judged by its real target.
    auto canonical_folder = std::filesystem::canonical(folder, error);
    if (error)
        return std::unexpected(fmt::format("Could not open the export folder: {}", system_message(error.value())));
    auto home = release_qa::home_dir();
    if (!home)
        return std::unexpected(fmt::format("Could not resolve the home folder: {}", home.error()));
    auto canonical_home = std::filesystem::canonical(*home, error);
    if (error)
        canonical_home = *home;

    // Compares whole components, not characters: with home /home/u, the folder /home/u2 is refused
    // although its text begins the same way. On success folder_part stands at the first component
    // below home.
    auto folder_part = canonical_folder.begin();
    for (const auto& home_part : canonical_home) {
        if (home_part.empty())
            continue; // a trailing separator
        if (folder_part == canonical_folder.end() || *folder_part != home_part)
            return std::unexpected(std::string("Diagnostics can only be exported inside your home folder."));
        ++folder_part;
    }
    // Starts below home, so a dot in the path of the home folder itself does not matter.
    for (; folder_part != canonical_folder.end(); ++folder_part) {
        if (folder_part->string().starts_with('.'))
            return std::unexpected(std::string("Diagnostics cannot be exported into a hidden folder."));
    }

    auto destination = canonical_folder / name;
    // symlink_status looks at the link itself, not its target. A destination that does not exist
    // yet passes.
    auto status = std::filesystem::symlink_status(destination, error);
    if (!error && std::filesystem::is_symlink(status))
        return std::unexpected(std::string("The export destination is a symbolic link. Choose a regular file path."));
    return destination;
}

std::expected<void, std::string> replace_file_contents(const std::filesystem::path& destination, std::string_view contents)
{
    auto token = random_hex_token();
    // The temporary file shares the destination's folder because rename cannot move a file across
    // file systems. The process id stands in when no random token is available.
    auto temporary = destination.parent_path()
        / fmt::format(".{}.{}.tmp", destination.filename().string(), token ? *token : std::to_string(::getpid()));
    // O_EXCL makes the open fail if the name is already taken, so no existing file is written
    // into. Mode 0600 limits the new file to its owner.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return std::unexpected(system_message(errno));
    auto fail = [&](int error) -> std::expected<void, std::string> {
        ::close(fd);
        ::unlink(temporary.c_str());
        return std::unexpected(system_message(error));
    };
    std::size_t written = 0;
    while (written < contents.size()) {
        // write may accept only part of the data. If 4096 of 10000 bytes go out, the next round
        // starts at offset 4096 with 5904 left.
        ssize_t count = ::write(fd, contents.data() + written, contents.size() - written);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno);
        }
        written += static_cast<std::size_t>(count);
    }
    // The data must be on disk before the rename, or a crash could leave the destination name on
    // incomplete contents.
    if (::fsync(fd) != 0)
        return fail(errno);
    // Does not go through fail, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(system_message(error));
    }
    if (::rename(temporary.c_str(), destination.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(system_message(error));
    }
    return {};
}

// Takes the path by value so the coroutine owns it across suspensions; state and runtime are
// references and must outlive the awaitable.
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
        // The strict handler throws on text that is not valid UTF-8, which ends the export before
        // any file is created.
        text = report->dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& error) {
        co_return std::unexpected(fmt::format("Could not encode diagnostics: {}", error.what()));
    }
    std::expected<void, std::string> written;
    try {
        // Capturing by reference relies on destination and text staying in this coroutine's frame
        // while it awaits the task.
        auto work = [&] { return replace_file_contents(*destination, text); };
        auto pending = run_blocking(std::move(work));
        written = co_await std::move(pending);
    } catch (const std::exception& error) {
        written = std::unexpected(std::string(error.what()));
    }
    if (!written)
        co_return std::unexpected(fmt::format("Could not export diagnostics: {}", written.error()));
    co_return std::expected<void, std::string> {};
}

}
