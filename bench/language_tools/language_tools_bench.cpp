// Language tools, side by side in one run:
//  - a refresh (every catalogue tool re-verified: the machine's clangd and an installed
//    Dockerfile server) beside a bare client that runs the same initialize exchanges, four at
//    a time;
//  - a cold snapshot beside a bare loop of the same file-status calls, and a cached snapshot;
//  - an installation of the Dockerfile server with a warm npm cache beside `npm ci` with the
//    same arguments and one initialize by hand.
// Usage: language_tools_bench <scratch folder> [rounds]
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "base/async_runtime.hpp"
#include "language_tools/catalog.hpp"
#include "language_tools/installer.hpp"
#include "language_tools/launches.hpp"
#include "language_tools/status.hpp"
#include "language_tools/storage.hpp"

namespace lt = tavrin_vazi_lib::language_tools;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Measures installing, refreshing and reading the status of language tools against bare processes
// and file-status calls, and prints medians with ratios and goals. A first installation fills an
// npm cache, which is copied into a separate root for every timed installation and its floor. The
// refresh and snapshot blocks then work on the root left by the first timed installation, so the
// blocks must run in this order and with at least one round. Coroutines run on the shared runtime
// while the main thread waits, except where a loop is timed inside the runtime.
template<typename T>
T run(boost::asio::awaitable<T> task)
{
    // Blocks this thread until the coroutine ends; an exception thrown inside comes out of `get`.
    // The time of the two hand-overs is thus part of what is measured around this call.
    return boost::asio::co_spawn(tavrin_vazi_lib::AsyncRuntime::shared().executor(), std::move(task), boost::asio::use_future).get();
}

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Works on a copy and needs at least one value. An even count gives the upper middle one: of 100
// samples, the one at index 50.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A ratio equal to the goal still counts as met: with a goal of 1.5, 3 ms over a floor of 2 ms
// passes.
void report(const char* what, double measured, double floor, double goal)
{
    std::printf("%-62s %9.3f ms  floor %9.3f ms  ratio %.3f  goal %.2fx  %s\n", what, measured, floor, measured / floor, goal,
        measured / floor <= goal ? "met" : "missed");
}

/// Starts a server, sends initialize, reads until the answer, kills it: the bare exchange.
void bare_initialize(const lt::LaunchSpec& launch)
{
    // The first pipe carries the request to the server's input and the second its answer back.
    // Close-on-exec keeps the child from holding spare ends, which would hide the end of input
    // from either side.
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
        std::abort();
    auto pid = ::fork();
    if (pid == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        // Error output goes nowhere, so a talkative server neither blocks nor mixes its lines into
        // the report. The process group set up below lets the later kill reach the server's own
        // children as well.
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::setpgid(0, 0);
        std::vector<char*> argv { const_cast<char*>(launch.command.c_str()) };
        for (const auto& argument : launch.args)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv(launch.command.c_str(), argv.data());
        _exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    // Folder and process id are null: the exchange asks only for the server's capabilities,
    // without a project.
    nlohmann::json request { { "id", 1 }, { "jsonrpc", "2.0" }, { "method", "initialize" },
        { "params", { { "capabilities", nlohmann::json::object() },
                        { "initializationOptions", launch.initialization_options.value_or(nlohmann::json(nullptr)) },
                        { "processId", nullptr }, { "rootUri", nullptr }, { "workspaceFolders", nullptr } } } };
    auto body = request.dump();
    auto message = fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body);
    (void)!::write(to_child[1], message.data(), message.size());
    std::string buffer;
    char chunk[8192];
    for (;;) {
        auto got = ::read(from_child[0], chunk, sizeof chunk);
        if (got <= 0)
            break;
        buffer.append(chunk, static_cast<std::size_t>(got));
        // Looks for two pieces of text and does not take the message apart. The search covers
        // everything read so far, since the answer may arrive split over several reads, and it
        // expects the id written without a space.
        if (buffer.find("\"id\":1") != std::string::npos && buffer.find("capabilities") != std::string::npos)
            break;
    }
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(to_child[1]);
    ::close(from_child[0]);
}

/// The bare client: the exchanges, four at a time.
void bare_refresh(const std::vector<lt::LaunchSpec>& launches)
{
    // Each batch is joined before the next one starts, so never more than four servers run at
    // once: ten launches go as 4, 4 and 2, and one slow server holds up its batch.
    for (std::size_t start = 0; start < launches.size(); start += 4) {
        std::vector<std::thread> running;
        // Each thread keeps a reference to its element of `launches`, which outlives it because
        // the join comes before the function returns.
        for (auto i = start; i < std::min(start + 4, launches.size()); ++i)
            running.emplace_back([&launch = launches[i]] { bare_initialize(launch); });
        for (auto& thread : running)
            thread.join();
    }
}

/// The file-status calls a snapshot makes to find every tool's servers, in a bare loop.
std::size_t bare_stats(const fs::path& prefix_root)
{
    std::size_t found = 0;
    struct stat status {};
    const auto& values = lt::parameters();
    // A copy, so that the folders added below do not alter the shared parameters. Those under the
    // home folder come last and only if a home is known.
    auto folders = values.fixed_folders;
    if (auto home = values.home())
        for (const char* part : { ".cargo/bin", "go/bin", ".dotnet/tools", ".local/bin", ".local/share/swiftly/bin", ".volta/bin",
                 ".local/share/mise/shims" })
            folders.push_back(*home / part);
    // Stops at the first folder that has the name, so a tool that is missing costs one call for
    // every folder.
    auto find = [&](std::string_view name) {
        for (const auto& folder : folders)
            if (::stat((folder / name).c_str(), &status) == 0)
                return true;
        return false;
    };
    for (const auto& row : lt::catalog()) {
        if (row.is_npm()) {
            find("node");
            // Unlike `find`, this goes through all three prefixes without stopping at a hit, so
            // one script present in two of them is counted twice. The count only gives the calls a
            // result; the time is what matters.
            for (const auto& candidate : { prefix_root, fs::path("/usr/local/lib"), fs::path("/usr/lib") })
                for (const auto& [package, script] : row.entries)
                    found += ::stat((candidate / "node_modules" / package / script).c_str(), &status) == 0;
        } else {
            found += find(*row.binary);
        }
    }
    return found;
}

// An empty cache path means that nothing is copied, and then a name used before opens the root
// that is already there. With a cache, the copy throws on files that exist, so each run needs a
// new scratch folder.
fs::path fresh_root(const fs::path& scratch, const std::string& name, const fs::path& warm_cache)
{
    auto root = lt::root_in(scratch / name);
    if (!root)
        std::abort();
    if (!warm_cache.empty())
        fs::copy(warm_cache, *root / "npm-cache", fs::copy_options::recursive);
    return *root;
}

}

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: language_tools_bench <scratch folder> [rounds]\n";
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    fs::path scratch = argv[1];
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

    // Warm the npm cache once.
    auto warm = fresh_root(scratch, "warm", {});
    // Besides the cache this leaves a finished installation, from which the floor takes its
    // package files below.
    if (auto installed = run(lt::install_tool(nullptr, warm, "docker", *lt::runtime(warm), false, std::nullopt)); !installed) {
        std::cerr << "warm-up installation failed: " << installed.error() << "\n";
        return 1;
    }
    auto cache = warm / "npm-cache";

    // Installation beside npm ci and one initialize by hand.
    std::vector<double> installs, floors;
    auto node = *lt::system_binary("node");
    auto npm = *lt::npm_cli(node);
    for (int round = 0; round < rounds; ++round) {
        // Every round gets its own root and its own copy of the cache, both made before the timer
        // starts. A second installation into one root would find the first one's work.
        auto root = fresh_root(scratch, fmt::format("install-{}", round), cache);
        auto state = *lt::runtime(root);
        auto start = Clock::now();
        auto installed = run(lt::install_tool(nullptr, root, "docker", state, false, std::nullopt));
        installs.push_back(ms_since(start));
        if (!installed) {
            std::cerr << installed.error() << "\n";
            return 1;
        }
        auto floor_root = fresh_root(scratch, fmt::format("floor-{}", round), cache);
        auto target = floor_root / "target";
        fs::create_directories(target);
        // The name of the installation's folder is stored in the settings, so it is looked up
        // there. `npm ci` needs both `package.json` and the lock file in its prefix.
        fs::copy(warm / "tools/docker" / run(lt::runtime(warm).value()->copy_settings()).installations["docker"] / "package.json", target);
        fs::copy(warm / "tools/docker" / run(lt::runtime(warm).value()->copy_settings()).installations["docker"] / "package-lock.json", target);
        // Two empty files take the place of the user's and the machine's npm settings, which could
        // otherwise change registry or cache and with them the time.
        lt::private_empty_file(floor_root / "empty-user-npmrc");
        lt::private_empty_file(floor_root / "empty-global-npmrc");
        std::string command = fmt::format("{} --use-openssl-ca {} ci", node.string(), npm.string());
        // Starts at 1 because the string already has its own `ci`; the shared arguments follow
        // from the second on.
        for (std::size_t i = 1; i < lt::npm_install_arguments().size(); ++i)
            command += " " + lt::npm_install_arguments()[i];
        command += fmt::format(" --prefix {} --userconfig {} --globalconfig {} --cache {} >/dev/null 2>&1", target.string(),
            (floor_root / "empty-user-npmrc").string(), (floor_root / "empty-global-npmrc").string(), (floor_root / "npm-cache").string());
        start = Clock::now();
        if (std::system(command.c_str()) != 0)
            return 1;
        // The floor ends with one exchange with the server just installed. `at` throws if no
        // launch was found in the target folder.
        bare_initialize(lt::launches(*lt::find_tool("docker"), target).at(0));
        floors.push_back(ms_since(start));
    }
    report("language_tools_install docker (warm npm cache), median", median(installs), median(floors), 1.15);

    // Refresh of every tool beside the bare exchanges; the installed docker is one of them.
    auto root = fresh_root(scratch, "install-0", {});
    auto state = *lt::runtime(root);
    std::vector<lt::LaunchSpec> found;
    auto settings = run(state->copy_settings());
    for (const auto& row : lt::catalog()) {
        auto launches = lt::launches(row, lt::managed_prefix(root, settings, row.id));
        // A tool enters the bare list only if all its servers were found. One with two servers of
        // which one is missing is left out whole.
        if (launches.size() == row.server_count())
            found.insert(found.end(), launches.begin(), launches.end());
    }
    std::vector<double> refreshes, bare;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        lt::StatusRequest request { std::nullopt, std::nullopt, root, state };
        if (!run(lt::collect_status(request)))
            return 1;
        // Marks the stored state as changed, so that the snapshot that follows is worked out anew
        // and counted in the refresh.
        lt::changed(root, nullptr);
        if (!run(lt::snapshot(root, state)))
            return 1;
        refreshes.push_back(ms_since(start));
        start = Clock::now();
        bare_refresh(found);
        bare.push_back(ms_since(start));
    }
    report(fmt::format("language_tools_refresh ({} servers), median", found.size()).c_str(), median(refreshes), median(bare), 1.2);

    // Snapshots: cold (a new generation each time) beside the bare status calls, and cached.
    std::vector<double> cold, stats, cached;
    // Snapshots are short, so twenty times as many samples are taken: the default of 5 rounds
    // gives 100.
    for (int round = 0; round < rounds * 20; ++round) {
        lt::changed(root, nullptr);
        auto start = Clock::now();
        if (!run(lt::snapshot(root, state)))
            return 1;
        cold.push_back(ms_since(start));
        // Cached: timed inside the runtime, without the hand-over to this thread.
        auto timed = [](fs::path at, std::shared_ptr<lt::LanguageToolRuntime> shared) -> boost::asio::awaitable<double> {
            auto begin = Clock::now();
            for (int i = 0; i < 100; ++i)
                (void)co_await lt::snapshot(at, shared);
            co_return ms_since(begin) / 100;
        };
        cached.push_back(run(timed(root, state)));
        start = Clock::now();
        // `volatile` makes the compiler store the count, so the loop of status calls has a result
        // it must produce.
        volatile auto counted = bare_stats(root);
        (void)counted;
        stats.push_back(ms_since(start));
    }
    report("language_tools_snapshot cold, median", median(cold), median(stats), 1.5);
    // The derivation alone, on this thread: what the snapshot adds beyond it is the hand-over
    // to the blocking pool and back.
    std::vector<double> derivation;
    auto copied = run(state->copy_settings());
    for (int round = 0; round < rounds * 20; ++round) {
        auto start = Clock::now();
        // One memo lives through a whole pass over the catalogue and a new one starts with each
        // round, so no round profits from the one before.
        lt::SystemBinaryMemo memo;
        for (const auto& row : lt::catalog())
            (void)lt::tool_status(root, row, copied, {});
        derivation.push_back(ms_since(start));
    }
    // The number of tools in the label is written by hand, while the loop runs over the whole
    // catalogue; a change there needs a change here.
    report("  of which the status derivation of 25 tools, median", median(derivation), median(stats), 1.5);
    // A cached snapshot is held to an absolute limit of 0.1 ms, as there is no bare counterpart to
    // divide by.
    std::printf("%-62s %9.3f ms  goal under 0.1 ms  %s\n", "language_tools_snapshot cached, median", median(cached),
        median(cached) < 0.1 ? "met" : "missed");
    return 0;
}
