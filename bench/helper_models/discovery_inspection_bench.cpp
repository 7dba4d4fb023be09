// Project inspection for HTTP helper models on a 20,000-file repository: the initial context
// plus one round (a listing, three reads, two searches, one locate) beside the same bounded
// walk and reads done by a plain loop of openat and read without sanitising; then three
// chat-completions rounds of a discovery against a loopback server answering at once, core
// time per round (one task runs the three, as a discovery does) beside posting the same bodies
// with a bare libcurl handle.
// Usage: discovery_inspection_bench <scratch folder> [rounds]

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "base/async_runtime.hpp"
#include "base/https_get.hpp"
#include "bench_support.hpp"
#include "ipc/shared_state.hpp"
#include "platform/credential_store.hpp"
#include "run_discovery/chat_completions.hpp"
#include "run_discovery/discovery.hpp"
#include "run_discovery/helper_answers.hpp"
#include "run_discovery/inspection.hpp"
#include "support/https_server.hpp"
#include "support/memory_credential_store.hpp"

namespace fs = std::filesystem;
namespace rd = tavrin_vazi_lib::run_discovery;
using bench_support::fail;
using bench_support::file_name;
using json = nlohmann::json;

namespace {

// The plain loop below spells out these same paths, the offset 4096 and the two queries by hand,
// so a change here has to be made in plain_context_and_round too or the ratio compares different
// work.
const std::vector<rd::Inspection> round_requests {
    { rd::InspectionOperation::List, ".", "", 0 },
    { rd::InspectionOperation::Read, "package.json", "", 0 },
    { rd::InspectionOperation::Read, "d010/f000.txt", "", 0 },
    { rd::InspectionOperation::Read, "d150/sub/f051.txt", "", 4096 },
    { rd::InspectionOperation::Search, "d020", "needle", 0 },
    { rd::InspectionOperation::Search, ".", "main(", 0 },
    { rd::InspectionOperation::Locate, "python3", "", 0 },
};

// ---- The plain loop: the same bounds, no name filters beyond links, no sanitising ----------

std::vector<std::pair<std::string, unsigned char>> plain_list(int folder, std::size_t limit)
{
    std::vector<std::pair<std::string, unsigned char>> entries;
    // closedir closes the descriptor that fdopendir was given. Listing a duplicate leaves `folder`
    // open for the caller, who still has to close it.
    int copy = ::dup(folder);
    DIR* listing = ::fdopendir(copy);
    if (!listing)
        return entries;
    // A duplicate shares the position of the descriptor it copies.
    ::rewinddir(listing);
    while (auto* entry = ::readdir(listing)) {
        // Only the entries "." and ".." are dropped here; other names with a leading dot, such as
        // .git, stay in the list.
        if (entry->d_name[0] == '.' && (entry->d_name[1] == 0 || (entry->d_name[1] == '.' && entry->d_name[2] == 0)))
            continue;
        // The test comes before the entry is added, so at most `limit` entries are returned.
        // Skipped links do not count towards it.
        if (entries.size() == limit)
            break;
        if (entry->d_type != DT_LNK)
            entries.emplace_back(entry->d_name, entry->d_type);
    }
    ::closedir(listing);
    // readdir gives no fixed order. Sorting by name makes the walks built on this list visit
    // entries in the same order each time, though when the limit cuts a folder short, which names
    // are in the list still depends on readdir.
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Opens one path component at a time, each relative to the folder before it, because O_NOFOLLOW
// guards only the last component of a path. A link anywhere below `root` therefore fails the open.
// Returns a descriptor the caller must close, or -1.
int plain_open_folder(int root, const std::string& relative)
{
    // Starting from a duplicate means an empty path also yields a descriptor of its own, so
    // callers can close the result without closing `root`.
    int current = ::dup(root);
    std::size_t start = 0;
    while (start < relative.size()) {
        auto end = relative.find('/', start);
        auto name = relative.substr(start, (end == std::string::npos ? relative.size() : end) - start);
        // For "d150/sub" the first pass finds the slash at 4, takes "d150" and sets start to 5;
        // the second finds none, takes "sub" and sets start to 8, the length, which ends the loop.
        start = end == std::string::npos ? relative.size() : end + 1;
        if (name.empty() || name == ".")
            continue;
        int next = ::openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(current);
        // The parent is already closed at this point, so a failed step leaves no descriptor open.
        if (next < 0)
            return -1;
        current = next;
    }
    return current;
}

// Reads at most `limit` bytes from `offset` with a single pread. A missing file, a link, a folder
// and an offset past the end all give an empty string, so the caller cannot tell them apart.
std::string plain_read(int root, const std::string& relative, std::uint64_t offset, std::size_t limit)
{
    auto slash = relative.rfind('/');
    int folder = plain_open_folder(root, slash == std::string::npos ? "" : relative.substr(0, slash));
    if (folder < 0)
        return {};
    // O_NONBLOCK keeps the open from waiting for a writer if the name turns out to be a FIFO.
    int file = ::openat(folder, relative.substr(slash == std::string::npos ? 0 : slash + 1).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    ::close(folder);
    if (file < 0)
        return {};
    std::string bytes(limit, '\0');
    auto got = ::pread(file, bytes.data(), limit, static_cast<off_t>(offset));
    ::close(file);
    // pread returns -1 on failure and 0 at the end of the file; both become an empty string, and a
    // short read is cut to the bytes that arrived.
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
}

// Walks breadth first and returns the number of hits. The queue holds bare paths without their
// type: each is first tried as a folder, and what does not open as one is read as a file.
std::size_t plain_search(int root, const std::string& start, const std::string& query)
{
    std::deque<std::string> queue { start == "." ? "" : start };
    std::size_t folders = 0, files = 0, hits = 0;
    while (!queue.empty()) {
        auto path = queue.front();
        queue.pop_front();
        int folder = plain_open_folder(root, path);
        if (folder >= 0) {
            // Only the first 32 folders are listed. Later ones are still opened and closed, but
            // add nothing to the queue.
            if (folders++ < 32)
                for (auto& [name, type] : plain_list(folder, 2048))
                    if (queue.size() < 512)
                        queue.push_back(path.empty() ? name : path + "/" + name);
            ::close(folder);
            continue;
        }
        // The 65th path that is not a folder ends the whole search, even with folders still
        // waiting.
        if (files++ == 64)
            break;
        auto text = plain_read(root, path, 0, 32768);
        // Moving on by one byte counts overlapping hits too: "aa" occurs twice in "aaa". A hit
        // that runs past the first 32768 bytes is not seen.
        for (auto at = text.find(query); at != std::string::npos; at = text.find(query, at + 1))
            ++hits;
    }
    return hits;
}

// The result adds up entry counts, byte counts and hits. It has no meaning as a figure; it exists
// so that the work has a result the caller uses.
std::size_t plain_context_and_round(const fs::path& project)
{
    int root = ::open(project.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::size_t bytes = plain_list(root, 2048).size();
    // The metadata walk: breadth first, 192 folders, 16,384 entries, 48 files of 16,385 bytes.
    std::deque<std::pair<std::string, int>> queue { { "", 0 } };
    std::size_t read_folders = 0, entries = 0;
    std::vector<std::string> candidates;
    // The limits are tested between folders, so one folder holding many matching names can take
    // the candidates past 48.
    while (!queue.empty() && read_folders < 192 && entries < 16384 && candidates.size() < 48) {
        auto [path, depth] = queue.front();
        queue.pop_front();
        ++read_folders;
        int folder = plain_open_folder(root, path);
        if (folder < 0)
            continue;
        // Passing on what is left of the 16,384 keeps the total within the bound even when the
        // last folder is larger than the remainder.
        auto listed = plain_list(folder, 16384 - entries);
        ::close(folder);
        entries += listed.size();
        for (auto& [name, type] : listed) {
            // The root has depth 0, so folders down to depth 4 are queued and listed, but the
            // folders inside those are not. Folders with a leading dot, .git among them, are left
            // out here, unlike in plain_search.
            if (type == DT_DIR && depth <= 3 && name[0] != '.')
                queue.emplace_back(path.empty() ? name : path + "/" + name, depth + 1);
            else if (type == DT_REG && (name == "package.json" || name.starts_with("README")))
                candidates.push_back(path.empty() ? name : path + "/" + name);
        }
    }
    for (const auto& candidate : candidates)
        bytes += plain_read(root, candidate, 0, 16385).size();
    // The round.
    bytes += plain_list(root, 2048).size();
    bytes += plain_read(root, "package.json", 0, 8193).size();
    bytes += plain_read(root, "d010/f000.txt", 0, 8193).size();
    bytes += plain_read(root, "d150/sub/f051.txt", 4096, 8193).size();
    bytes += plain_search(root, "d020", "needle");
    bytes += plain_search(root, ".", "main(");
    // Stands beside the Locate request: all three folders are tried, even after a hit.
    for (const char* folder : { "/usr/local/bin", "/usr/bin", "/bin" }) {
        struct stat seen {};
        bytes += ::stat((std::string(folder) + "/python3").c_str(), &seen) == 0 ? 1 : 0;
    }
    ::close(root);
    return bytes;
}

// ---- A bare POST ------------------------------------------------------------------------

std::size_t collect(char* data, std::size_t size, std::size_t count, void* sink)
{
    // libcurl may deliver one body in several calls, hence the append. Returning any count other
    // than the one received would make it abort the transfer.
    static_cast<std::string*>(sink)->append(data, size * count);
    return size * count;
}

// Each call makes and drops its own handle, so no connection is carried over from one POST to the
// next and each pays for its own connect.
void bare_post(const std::string& url, const std::string& body)
{
    CURL* handle = curl_easy_init();
    std::string answer;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Authorization: Bearer lm-studio");
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // libcurl keeps this pointer and does not copy the bytes, so `body` must stay alive until the
    // transfer ends. Setting the option also turns the request into a POST.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
    if (curl_easy_perform(handle) != CURLE_OK || answer.empty())
        fail("the bare POST");
    curl_slist_free_all(headers);
    curl_easy_cleanup(handle);
}

}

int main(int argc, char** argv)
{
    if (argc < 2)
        fail("usage: discovery_inspection_bench <scratch folder> [rounds]");
    fs::path root = argv[1];
    int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
    fs::path project = root / "repository";
    // A repository left by an earlier run in the same folder is used again.
    bool made = fs::exists(project / ".git");
    fs::create_directories(project);
    // The fixed seed gives the same file contents each time the repository is built, so runs in
    // different folders measure the same tree.
    std::mt19937_64 random(11);
    for (int index = 0; index < (made ? 0 : 20'000); ++index) {
        auto path = project / file_name(index);
        fs::create_directories(path.parent_path());
        std::string text;
        while (text.size() < 10'000) {
            for (int c = 0; c < 79; ++c)
                text += "abcdefghijklmnopqrstuvwxyz (){};"[random() % 32];
            // A line is 79 characters and a newline, so 125 lines make 10,000 bytes. In every 97th
            // file the size is 79 and then 166 when tested, both under 200, so its first two lines
            // end in " needle"; at 253 the third does not.
            text += index % 97 == 0 && text.size() < 200 ? " needle\n" : "\n";
        }
        std::ofstream(path) << text;
    }
    std::ofstream(project / "package.json") << R"({"name":"bench","scripts":{"dev":"vite","test":"vitest run"}})" << "\n";
    std::ofstream(project / "README.md") << "# Bench\n\nRun it with npm run dev.\n";
    // git init comes after all files are written. A run stopped while writing them leaves no .git,
    // so the next one writes them all again.
    if (!made)
        bench_support::shell("cd '" + project.string() + "' && git init -q -b main && git add -A && git -c user.name=Bench -c "
                                                      "user.email=bench@bench.invalid commit -q -m base");

    std::printf("Project inspection on %d files of 10 kB, %d rounds (load %s)\n", 20'000, rounds, [] {
        static char load[64] = {};
        std::ifstream("/proc/loadavg").getline(load, sizeof load);
        return load;
    }());
    std::atomic<bool> cancelled { false };
    // Collects something from the measured results so that the compiler cannot drop the work.
    std::size_t sink = 0;
    auto context_and_round = [&] {
        auto context = rd::initial_context(project, cancelled);
        auto round = rd::inspect(project, round_requests, cancelled);
        if (!context || !round)
            fail("the inspection");
        sink += context->size() + round->size();
    };
    // One untimed run of each first: the one measured first would otherwise pay for the
    // process's first reads of the tree alone.
    context_and_round();
    sink += plain_context_and_round(project);
    // Round by round, the two side by side, so that both meet the same load.
    std::vector<double> ours_times, floor_times;
    for (int round = 0; round < rounds; ++round) {
        ours_times.push_back(bench_support::elapsed_ms(context_and_round));
        floor_times.push_back(bench_support::elapsed_ms([&] { sink += plain_context_and_round(project); }));
    }
    auto ours = bench_support::median(std::move(ours_times));
    auto floor = bench_support::median(std::move(floor_times));
    auto context_alone = bench_support::median_ms(rounds, [&] { sink += rd::initial_context(project, cancelled)->size(); });
    // Resolved outside the timed lambda, so the snapshot figure does not include it.
    auto canonical = fs::canonical(project);
    auto snapshot_alone = bench_support::median_ms(rounds, [&] {
        sink += rd::project_metadata_snapshot(canonical, rd::SnapshotLimits {}, cancelled)->size();
    });
    std::printf("  of which the initial context %.2f ms (its metadata snapshot %.2f ms); each request of the round:", context_alone, snapshot_alone);
    // Each request goes through an `inspect` call of its own, so any cost per call is counted in
    // each of these figures and their sum need not match the round.
    for (const auto& request : round_requests)
        std::printf(" %s %.2f", std::string(rd::operation_name(request.operation)).c_str(),
            bench_support::median_ms(rounds, [&] { sink += rd::inspect(project, { request }, cancelled)->size(); }));
    std::printf(" ms\n");
    std::printf("initial context + one round: %.2f ms; plain openat/read loop %.2f ms: %.2fx (goal 1.5x)\n", ours, floor, ours / floor);

    // Three exchanges of a discovery against a server answering at once.
    tavrin_vazi_lib::platform::install_credential_store(std::make_shared<tavrin_test::MemoryCredentialStore>());
    auto context = rd::initial_context(project, cancelled);
    // The answer is placed in the completion as a string, JSON text inside JSON, so reading a
    // reply takes two parses: the completion first, then its content.
    json answer { { "command", "npm run dev" }, { "setupCommand", "" }, { "label", "Dev" }, { "explanation", "package.json" }, { "inspect", json::array() } };
    json completion { { "id", "c" }, { "choices", json::array({ json { { "index", 0 }, { "finish_reason", "stop" },
                                                     { "message", { { "role", "assistant" }, { "content", answer.dump() } } } } }) } };
    tavrin_test::HttpsTestServer server(
        [text = completion.dump()](const tavrin_test::HttpsTestServer::Request&) {
            tavrin_test::HttpsTestServer::Response response;
            response.status = 200;
            response.headers = { { "Content-Type", "application/json" } };
            response.body = text;
            return response;
        },
        tavrin_test::HttpsTestServer::Mode::Plain);
    rd::RunDiscoveryOptions options;
    options.request_id = "bench";
    options.provider = "lmstudio";
    options.model = "standin-model";
    options.effort = "default";
    options.lm_studio_base_url = server.base_url() + "/v1";
    auto state = std::make_shared<rd::RunDiscoveryState>();
    state->set_usage_sink([](const std::string&) {});
    // The conversation is never extended with an answer, so the exchanges all send the same body,
    // and the bare POST can send that body too.
    json conversation = json::array({ json { { "role", "user" }, { "content", rd::http_discovery_prompt(rd::DiscoveryPurpose::Run, *context) } } });
    auto body = rd::chat_completion_body(options, conversation);
    tavrin_vazi_lib::SharedState app;
    auto answer_parser = [] {
        return rd::ChatAnswerParser([](std::string_view text) -> std::expected<void, std::string> {
            auto parsed = rd::parse_provider_output(text);
            if (!parsed)
                return std::unexpected(parsed.error());
            return {};
        });
    };
    // One exchange as a discovery's round makes it: the body built from the conversation, the
    // exchange awaited by the task that runs the rounds.
    auto exchange = [&](std::shared_ptr<rd::ActiveDiscovery> entry) -> boost::asio::awaitable<void> {
        auto asking = rd::request_chat_completion(app, options, rd::chat_completion_body(options, conversation), state, std::move(entry),
            rd::NativeTaskKind::Discovery, answer_parser(), rd::application_deadlines);
        auto asked = co_await std::move(asking);
        if (!asked)
            fail(asked.error());
    };
    auto reserve = [&] {
        auto reserved = state->reserve("bench");
        if (!reserved)
            fail(reserved.error());
        return std::move(*reserved);
    };
    // The three rounds of one discovery: one reservation and one task on the runtime, as
    // `discover_over_http` runs them.
    auto three_rounds = [&] {
        // Declared outside the coroutine, which refers to it and to `exchange` by reference. The
        // blocking get() below keeps both alive until the last round is done.
        auto reserved = reserve();
        boost::asio::co_spawn(
            tavrin_vazi_lib::AsyncRuntime::shared().executor(),
            [&]() -> boost::asio::awaitable<void> {
                for (int round = 0; round < 3; ++round) {
                    auto asking = exchange(reserved.entry());
                    co_await std::move(asking);
                }
            },
            boost::asio::use_future)
            .get();
    };
    // The same three, each its own reservation and task started from this thread and waited for
    // here (the figure of earlier runs: two more hand-offs per exchange than a discovery's
    // rounds make).
    auto three_tasks = [&] {
        for (int round = 0; round < 3; ++round) {
            // Goes out of scope at the end of each pass, before the next one reserves the same id.
            auto reserved = reserve();
            boost::asio::co_spawn(tavrin_vazi_lib::AsyncRuntime::shared().executor(), exchange(reserved.entry()), boost::asio::use_future)
                .get();
        }
    };
    // Written out once, outside the timing: the bare POST pays only for the transfer, while each
    // of our exchanges also builds its body.
    auto text = body.dump();
    auto url = server.base_url() + "/v1/chat/completions";
    auto three_bare_posts = [&] {
        for (int round = 0; round < 3; ++round)
            bare_post(url, text);
    };
    three_rounds();
    three_tasks();
    three_bare_posts();
    // Round by round, side by side, as above.
    std::vector<double> round_times, task_times, bare_times;
    for (int round = 0; round < rounds; ++round) {
        // Each sample covers three exchanges; dividing by 3 gives the time of one.
        round_times.push_back(bench_support::elapsed_ms(three_rounds) / 3);
        bare_times.push_back(bench_support::elapsed_ms(three_bare_posts) / 3);
        task_times.push_back(bench_support::elapsed_ms(three_tasks) / 3);
    }
    auto round_ours = bench_support::median(std::move(round_times));
    auto task_ours = bench_support::median(std::move(task_times));
    auto exchange_floor = bench_support::median(std::move(bare_times));
    // The exchange's own work beside the transfer, each piece alone.
    auto build_and_write = bench_support::median_ms(rounds * 10, [&] {
        // With the replace handler, invalid UTF-8 in the conversation becomes a replacement
        // character; the default handler would throw.
        sink += rd::chat_completion_body(options, conversation).dump(-1, ' ', false, json::error_handler_t::replace).size();
    });
    // The temporary session is destroyed at the end of the statement, so the time covers both
    // making and dropping it.
    auto client = bench_support::median_ms(rounds * 10, [&] { sink += tavrin_vazi_lib::HttpsSession() ? 1 : 0; });
    auto reply = completion.dump();
    auto read_answer = bench_support::median_ms(rounds * 10, [&] {
        auto document = rd::parse_json_document(reply);
        sink += document && answer_parser()(document->at(json::json_pointer("/choices/0/message/content")).get<std::string>()) ? 1 : 0;
    });
    std::printf("  of which, alone: building and writing the body %.3f ms, a client made and dropped %.3f ms, reading the answer %.3f ms;"
                " each exchange its own task from this thread %.2f ms\n",
        build_and_write, client, read_answer, task_ours);
    std::printf("one HTTP round (%zu-byte body): %.2f ms; bare libcurl POST %.2f ms: %.2fx (goal 1.2x)\n", text.size(), round_ours,
        exchange_floor, round_ours / exchange_floor);
    // The goals printed above are not enforced; a slow run still exits with 0.
    return sink == 0 ? 1 : 0;
}
