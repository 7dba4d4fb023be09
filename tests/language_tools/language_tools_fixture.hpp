/*
 * Gives each test a temporary folder tree, points the shared language-tool parameters at it and
 * puts the earlier parameters back afterwards. Scripts written to the bin folder can be found by
 * name because it is the one fixed search folder. A derived fixture that overrides SetUp or
 * TearDown has to call the base version too, since root and the restored parameters depend on it.
 * processes_in stands apart from the fixture and finds processes through the TMPDIR value they
 * were started with.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "language_tools/state.hpp"
#include "language_tools/storage.hpp"
#include "support/async_support.hpp"
#include "support/test_support.hpp"

namespace tavrin_test {

/// A private application-data folder, search folders and home of the test's own, and a
/// clock the test moves.
class LanguageToolsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Writing to a pipe whose reader has exited would otherwise kill the whole test process;
        // with the signal ignored, the write fails with EPIPE instead.
        std::signal(SIGPIPE, SIG_IGN);
        namespace lt = tavrin_vazi_lib::language_tools;
        // parameters() returns a reference to shared state, so the copy must be taken before the
        // first assignment below.
        m_saved = lt::parameters();
        auto& values = lt::parameters();
        values.fixed_folders = { bin() };
        values.gem_folders = {};
        values.npm_folders = { npm_folder() };
        // The path is copied into this lambda, whereas now captures this and must be replaced in
        // TearDown before the fixture is destroyed.
        values.home = [home = home()]() -> std::optional<std::filesystem::path> { return home; };
        values.now = [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(m_clock.load())); };
        std::filesystem::create_directories(bin());
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(npm_folder());
        auto found = lt::root_in(temp.path() / "app-data");
        ASSERT_TRUE(found) << found.error();
        root = *found;
    }
    void TearDown() override { tavrin_vazi_lib::language_tools::parameters() = m_saved; }

    std::filesystem::path bin() const { return temp.path() / "bin"; }
    std::filesystem::path home() const { return temp.path() / "home"; }
    std::filesystem::path npm_folder() const { return temp.path() / "npm"; }
    void advance(int seconds) { m_clock += seconds; }

    /// An executable script in the test's bin folder.
    std::filesystem::path script(const std::string& name, const std::string& body)
    {
        auto path = bin() / name;
        write_file(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }
    /// A server in the bin folder under `name` that plays a fake case.
    std::filesystem::path fake_server(const std::string& name, const std::string& scenario)
    {
        return script(name, "exec " + fake_server_path() + " " + scenario);
    }
    static std::string fake_server_path() { return std::string(TAVRIN_FAKES_DIR) + "/fake_language_server"; }

    TempDir temp;
    std::filesystem::path root;

private:
    tavrin_vazi_lib::language_tools::Parameters m_saved;
    // Seconds, counted from an arbitrary start: after advance(5) the clock reads 1000005. Atomic,
    // so now can be called on another thread.
    std::atomic<long long> m_clock { 1000000 };
};

/// Live processes whose environment holds TMPDIR=`folder`: the servers this test started
/// and every child of theirs (the cleared launch environment keeps TMPDIR).
inline int processes_in(const std::filesystem::path& folder)
{
    const std::string entry = "TMPDIR=" + folder.string();
    int found = 0;
    for (const auto& process : std::filesystem::directory_iterator("/proc")) {
        auto name = process.path().filename().string();
        // Only all-digit names in /proc are processes; the test process is left out of the count.
        if (name.find_first_not_of("0123456789") != std::string::npos || name == std::to_string(::getpid()))
            continue;
        std::ifstream stat(process.path() / "stat");
        std::string status((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The line reads "pid (name) state ...", and the name may itself hold parentheses, so the
        // last one is taken: in "12 (a) b) S 1" the state S sits two characters after it. Zombies
        // (Z) have already ended and are not counted.
        auto close = status.rfind(')');
        if (close == std::string::npos || close + 2 >= status.size() || status[close + 2] == 'Z')
            continue;
        std::ifstream environ_file(process.path() / "environ");
        std::string environment((std::istreambuf_iterator<char>(environ_file)), std::istreambuf_iterator<char>());
        std::size_t start = 0;
        // Entries are separated by NUL bytes. Comparing a whole entry keeps TMPDIR=/tmp/a from
        // matching TMPDIR=/tmp/ab, and an unreadable file gives an empty text and no match.
        while (start < environment.size()) {
            auto end = environment.find('\0', start);
            if (end == std::string::npos)
                end = environment.size();
            if (environment.compare(start, end - start, entry) == 0) {
                ++found;
                break;
            }
            start = end + 1;
        }
    }
    return found;
}

}
