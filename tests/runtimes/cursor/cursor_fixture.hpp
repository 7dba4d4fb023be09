#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "runtimes/common/runtime_fixture.hpp"
#include "runtimes/cursor/cursor_state.hpp"
#include "support/async_support.hpp"

namespace tavrin_test {

/// A discovery machine for the Cursor agent: no Cursor overrides, a login shell that logs
/// the name it is asked for, a fake agent's log and sign-in folder, and an empty folder
/// first on PATH for terminals.
struct CursorMachine : RuntimeMachine {
    std::filesystem::path shell_log = root.path() / "shell.log";
    std::filesystem::path agent_log = root.path() / "agent.log";
    std::filesystem::path agent_home = root.path() / "agent-home";
    std::filesystem::path terminal_bin = root.path() / "terminal-bin";
    std::filesystem::path terminal_log = root.path() / "terminal.log";

    CursorMachine()
    {
        environment.unset("TAVRIN_VAZI_CURSOR_PATH");
        environment.unset("BRENVOLT_CURSOR_PATH");
        environment.unset("FAKE_CURSOR_STATUS");
        environment.unset("FAKE_CURSOR_STATUS_DELAY_MS");
        std::filesystem::create_directories(agent_home);
        std::filesystem::create_directories(terminal_bin);
        environment.set("FAKE_CURSOR_LOG", agent_log.string());
        environment.set("FAKE_CURSOR_HOME", agent_home.string());
        environment.set("FAKE_TERMINAL_LOG", terminal_log.string());
        // Nothing of the machine itself: an installed agent or terminal must not answer.
        environment.set("PATH", terminal_bin.string() + ":" + path_bin.string());
        auto shell = root.path() / "logging_shell";
        // The fake shell is started as "-lc SCRIPT sh NAME".
        write_file(shell, "#!/bin/sh\necho \"$4\" >> '" + shell_log.string() + "'\nexec '" + std::string(TAVRIN_FAKES_DIR)
                + "/fake_login_shell' \"$@\"\n");
        ::chmod(shell.c_str(), 0755);
        environment.set("SHELL", shell.string());
        std::ofstream(root.path() / "shells", std::ios::app) << shell.string() << "\n";
    }

    /// The names the login shell was asked for, one per line.
    std::string shell_questions() const { return std::filesystem::exists(shell_log) ? read_file(shell_log) : ""; }

    /// Copies the fake agent to `path` (made executable) and answers it.
    std::filesystem::path install_agent(const std::filesystem::path& path) const
    {
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::copy_file(std::string(TAVRIN_FAKES_DIR) + "/fake_cursor_agent", path,
            std::filesystem::copy_options::overwrite_existing);
        return path;
    }

    /// Installs the fake terminal first on PATH under `name`.
    void install_terminal(const std::string& name) const
    {
        std::filesystem::copy_file(std::string(TAVRIN_FAKES_DIR) + "/fake_terminal", terminal_bin / name,
            std::filesystem::copy_options::overwrite_existing);
    }

    /// The runs of the fake agent so far, each "ARG ARG ..." without its process id.
    std::vector<std::string> agent_runs() const
    {
        std::vector<std::string> runs;
        if (!std::filesystem::exists(agent_log))
            return runs;
        std::string text = read_file(agent_log);
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            auto line = text.substr(start, end - start);
            auto tab = line.find('\t');
            std::string arguments = tab == std::string::npos ? "" : line.substr(tab + 1);
            for (auto& c : arguments)
                c = c == '\t' ? ' ' : c;
            runs.push_back(arguments);
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return runs;
    }
};

}
