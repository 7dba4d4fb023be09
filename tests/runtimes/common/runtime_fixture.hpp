#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace tavrin_test {

/// Copies the fake runtime to `path`; with a version it answers --version with it.
inline std::filesystem::path install_fake_runtime(const std::filesystem::path& path, std::optional<std::string> version)
{
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::copy_file(std::string(TAVRIN_FAKES_DIR) + "/fake_runtime", path,
        std::filesystem::copy_options::overwrite_existing);
    if (version)
        write_file(path.string() + ".version", *version + "\n");
    return path;
}

/// A private machine for discovery tests: a home folder, an empty PATH folder, the fake
/// login shell (which finds nothing unless told), no override variables.
struct RuntimeMachine {
    TempDir root;
    ScopedEnv environment;
    std::filesystem::path home = root.path() / "home";
    std::filesystem::path path_bin = root.path() / "path-bin";
    std::filesystem::path shell_bin = root.path() / "shell-bin";

    RuntimeMachine()
    {
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(path_bin);
        std::filesystem::create_directories(shell_bin);
        environment.set("HOME", home.string());
        environment.set("PATH", path_bin.string() + ":/usr/bin:/bin");
        environment.set("SHELL", std::string(TAVRIN_FAKES_DIR) + "/fake_login_shell");
        // The fake shell counts as a listed login shell only through the test's own list.
        auto shells = root.path() / "shells";
        std::ofstream(shells) << "/bin/sh\n" << TAVRIN_FAKES_DIR << "/fake_login_shell\n";
        environment.set("TAVRIN_TEST_AUTOMATION", "1");
        environment.set("TAVRIN_TEST_SHELLS_FILE", shells.string());
        environment.set("FAKE_SHELL_PATH", shell_bin.string());
        environment.set("XDG_DATA_HOME", (root.path() / "data").string());
        environment.set("TMPDIR", root.path().string());
        for (const char* name : { "TAVRIN_VAZI_CLAUDE_PATH", "BRENVOLT_CLAUDE_PATH", "TAVRIN_VAZI_CODEX_PATH",
                 "BRENVOLT_CODEX_PATH", "CODEX_INSTALL_DIR", "CODEX_HOME", "FAKE_SHELL_BANNER" })
            environment.unset(name);
    }
};

}
