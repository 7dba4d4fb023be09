#pragma once

// A Git world of its own for each test: a temporary HOME, no system configuration, a
// fixture identity, a fresh repository, and a folder first on PATH for a fake "git".

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace tavrin_test {

class GitFixture : public ::testing::Test {
protected:
    GitFixture() = default;
    /// The fixture's folders in `parent` rather than the temporary folder.
    explicit GitFixture(const std::filesystem::path& parent)
        : m_root(parent)
    {
    }

    void SetUp() override
    {
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(repository());
        std::filesystem::create_directories(fake_bin());
        m_env.set("HOME", home().string());
        m_env.set("GIT_CONFIG_NOSYSTEM", "1");
        m_env.set("GIT_AUTHOR_NAME", "Fixture Author");
        m_env.set("GIT_AUTHOR_EMAIL", "author@fixture.invalid");
        m_env.set("GIT_COMMITTER_NAME", "Fixture Author");
        m_env.set("GIT_COMMITTER_EMAIL", "author@fixture.invalid");
        for (const char* name : { "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR", "FAKE_GIT_MODE", "FAKE_GIT_MARK" })
            m_env.unset(name);
        shell(with_path("git init -q -b main '{}'", repository()));
    }

    std::filesystem::path home() const { return m_root.path() / "home"; }
    std::filesystem::path repository() const { return m_root.path() / "repository"; }
    std::filesystem::path fake_bin() const { return m_root.path() / "bin"; }
    std::filesystem::path mark() const { return m_root.path() / "git-started"; }
    ScopedEnv& env() { return m_env; }

    /// Puts the fake git first on PATH, in `mode`, recording its process id in mark().
    void use_fake_git(const std::string& mode)
    {
        std::filesystem::path target = std::filesystem::path(TAVRIN_FAKES_DIR) / "fake_git";
        if (!std::filesystem::exists(fake_bin() / "git"))
            std::filesystem::create_symlink(target, fake_bin() / "git");
        const char* path = std::getenv("PATH");
        m_env.set("PATH", fake_bin().string() + ":" + (path ? path : "/usr/bin:/bin"));
        m_env.set("FAKE_GIT_MODE", mode);
        m_env.set("FAKE_GIT_MARK", mark().string());
    }

    /// The process id the fake git recorded last, or -1.
    int started_pid() const
    {
        std::ifstream in(mark());
        int pid = -1;
        int last = -1;
        while (in >> pid)
            last = pid;
        return last;
    }

    /// Whether every member of the process group `pgid` is gone (waits for the system to
    /// finish killed members, which may still be dying).
    static bool group_gone(int pgid)
    {
        for (int round = 0; round < 1000; ++round) {
            if (::kill(-pgid, 0) != 0 && errno == ESRCH)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static void shell(const std::string& line)
    {
        ASSERT_EQ(std::system(line.c_str()), 0) << line;
    }

    static std::string with_path(std::string pattern, const std::filesystem::path& path)
    {
        return pattern.replace(pattern.find("{}"), 2, path.string());
    }

private:
    TempDir m_root;
    ScopedEnv m_env;
};

}
