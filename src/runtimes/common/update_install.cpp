/*
 * Updates one runtime at a time, by running either a downloaded installer script or the runtime's
 * own update command, and then checks that a working executable is really there.
 * developer_runtime_update takes the update lock and picks the target's routine, which refuses
 * overrides, runs the change, clears the cached lookup, probes the result and returns a fresh
 * status record. Both kinds of change end in run_runtime_updater, which owns the child process,
 * its two output readers and the deadline. An installer script is fetched, saved to a private
 * folder and offered to the audit sink before it starts.
 */
#include "runtimes/common/update_install.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/async_runtime.hpp"
#include "base/process/process_tree.hpp"
#include "base/random_token.hpp"
#include "base/utf8.hpp"
#include "git/project_git/tool_search_path.hpp"
#include "persistence/audit.hpp"
#include "runtimes/common/installation_sources.hpp"
#include "runtimes/common/runtime_discovery.hpp"
#include "runtimes/common/runtime_output.hpp"
#include "runtimes/common/runtime_state.hpp"
#include "runtimes/common/runtime_versions.hpp"
#include "runtimes/common/update_fetch.hpp"

namespace tavrin_vazi_lib {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t installer_cap = 2'097'152;

std::string sha256_hex(std::string_view data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    return hex_lower(digest, length);
}

// Answers the text between "://" and the next port, path, query or fragment mark, so HOST:8443/x
// after the scheme gives HOST. Without "://" the answer is empty. Case is kept, since
// UpdateHttpClient::create lowers it later.
std::string host_of(const std::string& url)
{
    auto start = url.find("://");
    if (start == std::string::npos)
        return {};
    start += 3;
    auto end = url.find_first_of(":/?#", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

/// A private folder holding the downloaded script and, beside it, the empty folder the
/// script runs in; removed with everything the script left there.
class PrivateScript {
public:
    // Creates the folder, the work folder and the script file in that order. It makes blocking
    // system calls, so it belongs on the blocking pool.
    static std::expected<PrivateScript, std::string> write(const std::string& text)
    {
        // A TMPDIR that is unset, empty or relative gives way to /tmp, so the folder does not
        // depend on the current directory.
        const char* tmp = std::getenv("TMPDIR");
        fs::path base = tmp != nullptr && tmp[0] == '/' ? fs::path(tmp) : fs::path("/tmp");
        std::string pattern = (base / "tavrin-runtime-installer-XXXXXX").string();
        // mkdtemp replaces the six X's inside pattern itself and makes the folder accessible to
        // this user alone.
        if (::mkdtemp(pattern.data()) == nullptr)
            return std::unexpected(std::string(std::strerror(errno)));
        // Owns the folder from here on, so each later error return removes it through the
        // destructor.
        PrivateScript script(pattern);
        // The script works in a folder of its own, so that nothing it writes can land on the
        // file it is read from, nor in the application's working folder.
        auto work = script.m_folder / "work";
        if (::mkdir(work.c_str(), 0700) != 0)
            return std::unexpected(std::string(std::strerror(errno)));
        script.m_work_folder = work;
        auto file = script.m_folder / "install.sh";
        // O_EXCL and O_NOFOLLOW make sure the file is new and not a link, and O_CLOEXEC keeps the
        // descriptor out of programs started meanwhile.
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return std::unexpected(std::string(std::strerror(errno)));
        std::string_view left(text);
        // write may take only part of the text, so the rest is offered again; a signal before any
        // byte was written just repeats the call.
        while (!left.empty()) {
            ssize_t wrote = ::write(fd, left.data(), left.size());
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0) {
                // Saved first, because close may overwrite errno.
                int error = errno;
                ::close(fd);
                return std::unexpected(std::string(std::strerror(error)));
            }
            left.remove_prefix(static_cast<std::size_t>(wrote));
        }
        // Some file systems report a failed write only at close, so its result counts too.
        if (::close(fd) != 0)
            return std::unexpected(std::string(std::strerror(errno)));
        script.m_file = file;
        return script;
    }

    // Empties the source, because its destructor would otherwise delete the folder the new object
    // now owns. write moves the object into its result, and run_runtime_installer moves it again
    // into a shared_ptr.
    PrivateScript(PrivateScript&& other) noexcept
        : m_folder(std::exchange(other.m_folder, {}))
        , m_file(std::exchange(other.m_file, {}))
        , m_work_folder(std::exchange(other.m_work_folder, {}))
    {
    }
    PrivateScript& operator=(PrivateScript&&) = delete;
    ~PrivateScript()
    {
        if (!m_folder.empty()) {
            // The error-code form keeps a failed removal from throwing out of the destructor.
            std::error_code ignored;
            fs::remove_all(m_folder, ignored);
        }
    }
    const fs::path& file() const { return m_file; }
    const fs::path& work_folder() const { return m_work_folder; }

private:
    explicit PrivateScript(fs::path folder)
        : m_folder(std::move(folder))
    {
    }
    fs::path m_folder;
    fs::path m_file;
    fs::path m_work_folder;
};

asio::awaitable<void> append_to_state_db(SharedState& shared, std::string kind, nlohmann::json payload)
{
    // The update the user asked for goes on without its record.
    auto appended = co_await append_audit_event(shared, std::move(kind), std::nullopt, std::move(payload));
    (void)appended;
}

// Shared between a reader task and its joiner, so neither depends on the other's frame. done is
// set after text, which tells a complete read from one that stopped on the way.
struct ReaderOutput {
    std::string text;
    bool done = false;
};

SpawnedTask spawn_reader(asio::any_io_executor executor, process::Child::Pipe pipe, std::shared_ptr<ReaderOutput> into)
{
    // The pipe and the output are passed as parameters, not captured: parameters are kept in the
    // coroutine's frame, while captures would die with this temporary lambda.
    return SpawnedTask::spawn(executor, [](process::Child::Pipe stream, std::shared_ptr<ReaderOutput> output) -> asio::awaitable<void> {
        output->text = co_await read_runtime_output(std::move(stream));
        output->done = true;
    }(std::move(pipe), std::move(into)));
}

/// Gives one output reader the grace time and answers its text, or the empty text.
asio::awaitable<std::string> join_updater_output(SpawnedTask& task, const std::shared_ptr<ReaderOutput>& output, std::chrono::milliseconds grace)
{
    // A process the updater left behind may still hold the pipe open after the updater has exited,
    // so the end of the output cannot be waited for without a limit.
    bool joined = co_await task.join_for(grace);
    if (!joined) {
        task.abort();
        co_return std::string();
    }
    co_return output->done ? output->text : std::string();
}

}

// The sink keeps a reference, so the SharedState must outlive every use of it.
AuditSink state_db_audit(SharedState& shared)
{
    return [&shared](std::string kind, nlohmann::json payload) { return append_to_state_db(shared, std::move(kind), std::move(payload)); };
}

process::Command runtime_updater_command(const fs::path& executable)
{
    process::Command command(executable);
    command.standard_input = process::Stdio::Null;
    command.standard_output = process::Stdio::Pipe;
    command.standard_error = process::Stdio::Pipe;
    command.group = process::ProcessGroup::Own;
    // An update that has begun runs to its end even when the application dies, rather than
    // leaving a runtime half replaced.
    command.ends_with_application = false;
    return command;
}

// On success the answer is the updater's output; otherwise the error is that output or a sentence
// of its own. Streams and group are set again here, so a command built elsewhere, such as the
// shell in run_runtime_installer, gets them too; ends_with_application stays as the caller set it.
asio::awaitable<std::expected<std::string, std::string>> run_runtime_updater(process::Command command, UpdaterTiming timing)
{
    auto executor = co_await asio::this_coro::executor;
    command.standard_input = process::Stdio::Null;
    command.standard_output = process::Stdio::Pipe;
    command.standard_error = process::Stdio::Pipe;
    command.group = process::ProcessGroup::Own;
    // Fixed before the spawn, so starting the process counts against the limit.
    auto deadline = std::chrono::steady_clock::now() + timing.deadline;
    auto spawned = process::Child::spawn(command, executor);
    if (!spawned)
        co_return std::unexpected(fmt::format("Could not start the runtime updater: {}", spawned.error()));
    auto child = std::move(*spawned);
    auto out_pipe = child.take_stdout();
    if (!out_pipe)
        co_return std::unexpected(std::string("The runtime updater did not provide stdout"));
    auto err_pipe = child.take_stderr();
    if (!err_pipe)
        co_return std::unexpected(std::string("The runtime updater did not provide stderr"));
    auto out_text = std::make_shared<ReaderOutput>();
    auto err_text = std::make_shared<ReaderOutput>();
    // Both readers start before the wait: an updater that fills a pipe nobody reads would block
    // and not exit.
    auto out_reader = spawn_reader(executor, std::move(*out_pipe), out_text);
    auto err_reader = spawn_reader(executor, std::move(*err_pipe), err_text);

    asio::steady_timer timer(executor, deadline);
    auto waited = co_await (child.wait() || timer.async_wait(asio::use_awaitable));
    std::optional<std::string> failure;
    std::optional<process::ExitStatus> status;
    if (waited.index() == 1) {
        failure = "The runtime update timed out";
    } else if (auto& result = std::get<0>(waited); !result) {
        failure = fmt::format("Could not wait for the runtime updater: {}", result.error());
    } else {
        status = *result;
    }
    if (failure) {
        // On a timeout the tree is killed before the child alone, because children of a dead
        // process are handed to another parent and can no longer be traced from its pid. The child
        // is then killed and waited for, and the readers are joined just to end them; their text
        // is dropped.
        if (failure->starts_with("The runtime update timed out")) {
            if (auto pid = child.id())
                (void)kill_process_tree(*pid);
        }
        (void)child.start_kill();
        (void)co_await child.wait();
        (void)co_await join_updater_output(out_reader, out_text, timing.reader_grace);
        (void)co_await join_updater_output(err_reader, err_text, timing.reader_grace);
        co_return std::unexpected(*failure);
    }

    // Joined side by side, so two pipes that stay open cost one grace period, not two. Standard
    // output comes first in the message: "done" there and "warning" on standard error become two
    // lines in that order.
    auto [out, err] = co_await (join_updater_output(out_reader, out_text, timing.reader_grace)
        && join_updater_output(err_reader, err_text, timing.reader_grace));
    std::string combined(utf8::trim_white_space(out));
    auto err_trimmed = utf8::trim_white_space(err);
    if (!err_trimmed.empty()) {
        if (!combined.empty())
            combined += "\n";
        combined += err_trimmed;
    }
    if (status->success())
        co_return combined.empty() ? std::string("Runtime update completed.") : combined;
    // A failing updater's own words are preferred to its exit status.
    if (!combined.empty())
        co_return std::unexpected(combined);
    co_return std::unexpected(fmt::format("The runtime updater exited with {}", status->describe()));
}

asio::awaitable<std::expected<std::string, std::string>> run_runtime_installer(
    const UpdateServiceSettings& settings, const AuditSink& audit, std::string url, bool codex, UpdaterTiming timing)
{
    UpdateClientSettings client_settings;
    client_settings.connect_timeout = std::chrono::seconds(10);
    client_settings.request_timeout = std::chrono::seconds(20);
    client_settings.trusted_ca_file = settings.trusted_ca_file;
    client_settings.require_ok_with_body = true;
    client_settings.allowed_redirect_hosts = settings.installer_redirect_hosts;
    // The two installer hosts join the configured ones, so a redirect within them is accepted.
    // They also keep the list from being empty, which host_allowed would read as permission for
    // any host.
    client_settings.allowed_redirect_hosts.push_back(host_of(settings.claude_installer_base));
    client_settings.allowed_redirect_hosts.push_back(host_of(settings.codex_installer_base));
    auto client = UpdateHttpClient::create(client_settings);
    if (!client)
        co_return std::unexpected(client.error().message);
    auto script = co_await fetch_update_service_text(*client, url, installer_cap);
    if (!script)
        co_return std::unexpected(script.error().message);

    // The script runs from a private file rather than a pipe, so what ran is exactly what
    // was recorded, and it cannot read further input meant for itself.
    auto write_script = [text = *script]() -> std::expected<std::shared_ptr<PrivateScript>, std::string> {
        auto written = PrivateScript::write(text);
        if (!written)
            return std::unexpected(written.error());
        return std::make_shared<PrivateScript>(std::move(*written));
    };
    // File work is done on the blocking pool. The returned pointer stays in this coroutine's frame
    // to the end, which keeps the folder in place while the shell reads the script.
    auto file = co_await run_blocking(std::move(write_script));
    if (!file)
        co_return std::unexpected(fmt::format("Could not save the installer for the updater: {}", file.error()));
    // Recorded before the run, so that a script that never returns is on record too.
    if (audit) {
        nlohmann::json payload;
        // Size and digest describe the trimmed text that was written to the file, which can be
        // shorter than what the server sent.
        payload["bytes"] = script->size();
        payload["sha256"] = sha256_hex(*script);
        payload["target"] = codex ? "codex" : "claude";
        payload["url"] = url;
        co_await audit(runtime_installer_audit_kind, std::move(payload));
    }

    process::Command command("/bin/sh");
    command.arg((*file)->file().string());
    command.working_directory = (*file)->work_folder();
    // As the updater: an installation that has begun runs to its end.
    command.ends_with_application = false;
    // The script starts from an empty environment; a name listed below that has no value here
    // stays unset for it.
    command.env_clear();
    static const char* const kept[] = { "HOME", "USER", "LANG", "TMPDIR" };
    for (const char* name : kept) {
        if (auto value = env_value(name))
            command.env(name, *value);
    }
    // The inherited search path's absolute folders only: an empty or relative entry would
    // let a file in whatever folder the script changes to run in place of a tool.
    auto search_path = project_git::tool_search_path(env_value("PATH"), runtime_home());
    // A second try without the home folder, in case the first gave no path. If both give none,
    // PATH is left out.
    if (!search_path)
        search_path = project_git::tool_search_path(env_value("PATH"), std::nullopt);
    if (search_path)
        command.env("PATH", *search_path);
    if (codex)
        command.env("CODEX_NON_INTERACTIVE", "true");
    auto outcome = co_await run_runtime_updater(std::move(command), timing);
    co_return outcome;
}

namespace {

nlohmann::ordered_json update_result(nlohmann::ordered_json status, const std::string& message, bool restart_required)
{
    nlohmann::ordered_json result;
    result["status"] = std::move(status);
    result["message"] = message;
    result["restartRequired"] = restart_required;
    return result;
}

asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> update_codex(
    RuntimeState& state, const AuditSink& audit, UpdaterTiming timing, ReleaseFetchTiming check_timing)
{
    // Refused before anything is downloaded, so an override is left untouched.
    if (codex_runtime_override())
        co_return std::unexpected(std::string(
            "Tavrin Zedi will not overwrite a custom Codex path. Update that executable yourself or remove TAVRIN_VAZI_CODEX_PATH."));
    auto installed = co_await run_runtime_installer(state.update_service, audit, state.update_service.codex_installer_script(), true, timing);
    // Cleared before the outcome is looked at, since an installer that failed may still have
    // replaced files.
    co_await clear_codex_executable_cache(state);
    if (!installed)
        co_return std::unexpected(installed.error());
    auto official = official_codex_selection();
    if (!official)
        co_return std::unexpected(std::string(
            "The Codex installer finished, but Tavrin Zedi couldn't determine where it installs Codex. Check again."));
    // Probes the official location itself and not whatever the normal lookup prefers, since
    // another working copy could hide a failed installation there.
    auto probed = co_await probe_codex_runtime(official->executable);
    std::optional<std::string> version;
    if (probed)
        version = normalized_runtime_version(probed->version);
    if (!version)
        co_return std::unexpected(fmt::format(
            "The Codex installer finished, but {} can't be started or didn't report a recognizable version. Try the update "
            "again. If it keeps failing, repair or remove that installation, or set TAVRIN_VAZI_CODEX_PATH to a working Codex "
            "executable.",
            utf8::lossy_text(official->executable.native())));
    auto status = co_await check_developer_runtime_updates(state, check_timing);
    const auto& codex = status["codex"];
    // latestVersion is null when the feed failed; the comparison is then skipped and the update
    // counts as done. With 1.2.0 reported and 1.3.0 as the latest, the update is an error even
    // though the installer exited cleanly.
    if (codex["latestVersion"].is_string()) {
        auto latest = codex["latestVersion"].get<std::string>();
        if (runtime_update_available(probed->version, latest))
            co_return std::unexpected(fmt::format(
                "The Codex installer finished, but {} still reports Codex {} while the latest release is {}. Try the update again.",
                utf8::lossy_text(official->executable.native()), *version, latest));
    }
    // Read before the move below, because codex refers into status.
    bool restart = codex["restartRequired"].get<bool>();
    co_return update_result(std::move(status), *installed, restart);
}

asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> update_claude(
    RuntimeState& state, const AuditSink& audit, UpdaterTiming timing, ReleaseFetchTiming check_timing)
{
    // The hook may be unset, in which case no check for active turns is made.
    if (state.claude_turns_active) {
        bool active = co_await state.claude_turns_active();
        if (active)
            co_return std::unexpected(std::string("Stop active Claude tasks before updating Claude Zedi."));
    }
    if (claude_runtime_override())
        co_return std::unexpected(std::string("Tavrin Zedi will not overwrite a custom Claude Zedi path. Update that "
                                              "executable yourself or remove TAVRIN_VAZI_CLAUDE_PATH."));
    auto found = co_await resolve_claude_executable();
    std::expected<std::string, std::string> updated;
    auto installer = state.update_service.claude_installer_script();
    // A missing runtime, or one that came from a package manager named below, goes through the
    // downloaded installer. Any other copy updates itself through its own update command.
    if (!found) {
        updated = co_await run_runtime_installer(state.update_service, audit, installer, false, timing);
    } else {
        auto source = claude_runtime_source(*found);
        if (source == "npm" || source == "Homebrew" || source == "WinGet") {
            updated = co_await run_runtime_installer(state.update_service, audit, installer, false, timing);
        } else {
            auto command = runtime_updater_command(*found);
            command.arg("update");
            updated = co_await run_runtime_updater(std::move(command), timing);
        }
    }
    // Done after a failure as well, so a half-finished update is not hidden by the old lookup.
    co_await clear_claude_binary_cache();
    if (!updated)
        co_return std::unexpected(updated.error());
    // An updater that exits cleanly but leaves no working Claude Zedi behind is a failure.
    auto now_found = co_await resolve_claude_executable();
    std::optional<std::string> version;
    if (now_found) {
        auto output = co_await claude_runtime_version(*now_found, true);
        if (output)
            version = normalized_runtime_version(*output);
    }
    if (!version)
        co_return std::unexpected(std::string("The Claude Zedi update finished, but Claude Zedi can't be found or didn't "
                                              "report a recognizable version. Try the update again."));
    auto status = co_await check_developer_runtime_updates(state, check_timing);
    co_return update_result(std::move(status), *updated, false);
}

}

asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> developer_runtime_update(
    RuntimeState& state, std::string target, AuditSink audit, UpdaterTiming timing, ReleaseFetchTiming check_timing)
{
    // Refuses a second update instead of queuing it. admitted lives in this frame until the
    // awaited routine ends, so the lock covers the whole update, including the closing check.
    auto admitted = state.runtime_update_lock.try_lock();
    if (!admitted)
        co_return std::unexpected(std::string("A developer runtime update is already running."));
    if (target == "codex")
        co_return co_await update_codex(state, audit, timing, check_timing);
    if (target == "claude")
        co_return co_await update_claude(state, audit, timing, check_timing);
    co_return std::unexpected(std::string("Unknown developer runtime update target"));
}

}
