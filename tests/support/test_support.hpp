#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_test {

/// Writes a file with exactly these bytes (creating parent folders).
void write_file(const std::filesystem::path& path, std::string_view bytes);

/// The whole content of a file.
std::string read_file(const std::filesystem::path& path);

/// Standard Base64 (with padding) of the bytes.
std::string base64(std::string_view bytes);

/// The asset-scheme request path the page's path conversion makes of a local path (every
/// byte but letters, digits, "-", "_" and "." percent-encoded), with its leading "/".
std::string asset_request_path(const std::filesystem::path& path);

/// What a finished child process left behind.
struct ProcessOutcome {
    int exit_status = -1;   // -1 when it ended by a signal
    int signal = 0;
    std::string standard_output;
    std::string standard_error;
};

/// Runs a program to its end with exactly this environment, standard input from the null
/// device, and collects both output streams.
ProcessOutcome run_program(const std::string& program, const std::vector<std::string>& arguments,
    const std::map<std::string, std::string>& environment, int timeout_seconds = 30);

/// A child process started for a test; killed and reaped when the object goes.
class ChildProcess {
public:
    enum class Group { Inherit, OwnGroup };

    static ChildProcess start(const std::string& program, const std::vector<std::string>& arguments, Group group);
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ~ChildProcess();

    int pid() const { return m_pid; }
    /// One line of the child's standard output, without the line break.
    std::string read_line();
    /// Waits for the child's end; answers the signal that ended it, or 0.
    int wait_for_signal();

private:
    ChildProcess() = default;
    int m_pid = -1;
    int m_stdout = -1;
};

/// A temporary folder removed with its content when the object goes.
class TempDir {
public:
    TempDir();
    /// In `parent` rather than the temporary folder.
    explicit TempDir(const std::filesystem::path& parent);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

/// The text of a process's /proc/<pid>/stat, or nothing once the process is gone (which
/// may happen between opening the file and reading it).
std::optional<std::string> process_stat(int pid);

/// True when a process with that id exists and is not a zombie.
bool process_alive(int pid);

/// For a test that changes what lasts as long as its process (a catalogue read once, the
/// application's exit begun): runs the current test again, alone, in a new process of this
/// executable and reports that run's failures here. Answers true in that new process, where
/// the test goes on, and false in the calling one, which then returns:
///     if (!tavrin_test::in_own_process())
///         return;
bool in_own_process();

}
