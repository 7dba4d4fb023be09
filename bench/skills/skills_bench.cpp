// The skills library's file work beside the plainest work on the same files, one warm run:
//   (a) local_skills_scan's scan of 300 packages (3,000 documents) and 100 loose skills linking
//       4 documents each, beside a walk that reads and SipHashes the same files with no checks;
//   (b) the runtime sync of 50 skills with 300 documents, beside `cp -r` of their sources and one `mv`;
//   (c) prompt resolution naming 3 skills that pull 20 documents, beside reading those 23 files;
//   (d) installing a 13-file 144 KB publisher package from a loopback stand-in of the raw-file
//       host, beside one `curl` run fetching the same 13 addresses with the test CA and `sha256sum`;
//   (e) the scan of a folder of nine installed publisher packages (every file read for the package
//       digest and the modification check), beside `sha256sum` of the same files.
// Usage: skills_bench <scratch folder> [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/sha256.hpp"
#include "base/siphash.hpp"
#include "official_skills/installation.hpp"
#include "support/https_server.hpp"

#include <nlohmann/json.hpp>
#include "skill_dependencies/prompt_resolution.hpp"
#include "skills/skill_runtime.hpp"
#include "skills/skill_scan.hpp"

namespace fs = std::filesystem;
using namespace tavrin_vazi_lib;
using Clock = std::chrono::steady_clock;

namespace {

// Makes the parent folders first, since an ofstream creates only the file. The stream is a
// temporary, so the file is flushed and closed before the function returns.
void write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Text that depends only on the seed: the same seed gives the same 40 lines, and another seed
// gives different ones. A document comes to a little under 3 KB.
std::string paragraph(int seed)
{
    std::string text;
    for (int line = 0; line < 40; ++line)
        text += fmt::format("Line {} of document {}: check the release notes and the changelog.\n", line, seed);
    return text;
}

// Runs the work once untimed, so that caches are filled and folders from an earlier round exist,
// then times it the given number of rounds. The work therefore runs rounds + 1 times. The
// milliseconds come back sorted, as median needs them.
template<typename Work>
std::vector<double> times(int rounds, Work work)
{
    std::vector<double> taken;
    work(); // warm
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        work();
        taken.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(taken.begin(), taken.end());
    return taken;
}

// Expects sorted, non-empty input, so the rounds must be at least 1. An even count gives the upper
// of the two middle values: 20 rounds pick index 10, the eleventh fastest.
double median(const std::vector<double>& values)
{
    return values[values.size() / 2];
}

// The verdict rests on the ratio alone: 12 ms over a floor of 10 ms is 1.2x, which meets a goal of
// 1.5x.
void report(const char* what, const char* floor, double measured, double base, double goal)
{
    std::printf("%s: %.2f ms; floor (%s) %.2f ms; ratio %.2fx; goal %.1fx: %s\n", what, measured, floor, base, measured / base, goal,
        measured / base <= goal ? "met" : "missed");
}

// The hashes are joined with XOR, so the result does not depend on the order in which the
// directory walk yields the files. Returning it gives the hashing a use.
std::uint64_t plain_walk(const fs::path& root)
{
    std::uint64_t mixed = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        SipHash13 hash;
        hash.update(text);
        mixed ^= hash.finish();
    }
    return mixed;
}

}

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: skills_bench <scratch folder> [rounds]\n");
        return 2;
    }
    fs::path scratch = argv[1];
    int rounds = argc > 2 ? std::atoi(argv[2]) : 20;

    // For (d) and (e), set before the catalogue's first use (the scans of (a) read it): nine
    // catalogue entries of 13 files and 144,094 bytes each (one file of 124,310
    // bytes, as theme-factory's PDF), served by a loopback stand-in of the raw-file host.
    std::map<std::string, std::string> served;
    nlohmann::json catalog = nlohmann::json::array();
    // The revision goes into the served addresses, the catalogue entries and the curl command,
    // which must all agree for a file to be found.
    const std::string revision(40, 'b');
    for (int package = 0; package < 9; ++package) {
        nlohmann::json files = nlohmann::json::array();
        std::uint64_t total = 0;
        for (int file = 0; file < 13; ++file) {
            // The eleven theme files share what the first two leave: 144,094 - 4,000 - 124,310 =
            // 15,784 bytes, or 1,434 each with 10 over. The last file takes the remainder and has
            // 1,444.
            std::size_t size = file == 0 ? 4'000 : file == 1 ? 124'310 : (144'094 - 4'000 - 124'310) / 11 + (file == 12 ? (144'094 - 4'000 - 124'310) % 11 : 0);
            std::string text;
            // Whole lines are added until the size is reached or passed, and the resize then cuts
            // the text to the exact byte count.
            while (text.size() < size)
                text += fmt::format("Package {} file {} line {}.\n", package, file, text.size());
            text.resize(size);
            auto path = file == 0 ? std::string("SKILL.md") : file == 1 ? std::string("theme-showcase.pdf") : fmt::format("themes/theme-{}.md", file);
            // The key is the full request path, because the server below looks up each request in
            // this map as it arrives.
            served[fmt::format("/anthropics/skills/{}/skills/bench-{}/{}", revision, package, path)] = text;
            // Hash and size are taken from the very text that is served, so a download agrees with
            // its catalogue entry.
            files.push_back({ { "path", path }, { "sha256", sha256_hex(text) }, { "size", size }, { "executable", false } });
            total += size;
        }
        // Guards the size arithmetic above: a change to one file size that breaks the total stops
        // the run instead of shifting the figures of (d) and (e).
        if (total != 144'094) {
            std::fprintf(stderr, "package of %llu bytes\n", static_cast<unsigned long long>(total));
            std::abort();
        }
        catalog.push_back({ { "id", fmt::format("anthropic-bench-{}", package) }, { "publisher", "anthropic" }, { "title", "Bench" },
            { "description", "Bench" }, { "repository", "anthropics/skills" }, { "path", fmt::format("skills/bench-{}", package) },
            { "revision", revision }, { "license", "Apache-2.0" }, { "notes", "" }, { "files", files } });
    }
    auto catalog_file = scratch / "official-skills.json";
    // The scratch folder must exist by now, as an ofstream makes no folders. The temporary stream
    // closes at the end of the statement, so the catalogue is complete before the environment
    // points to it.
    std::ofstream(catalog_file) << nlohmann::json { { "catalog", catalog }, { "recognized", nlohmann::json::array() } }.dump();
    ::setenv("TAVRIN_TEST_AUTOMATION", "1", 1);
    ::setenv("TAVRIN_TEST_OFFICIAL_SKILLS", catalog_file.c_str(), 1);

    // (a) 300 packages of 10 documents and 100 loose skills linking 4 shared documents each.
    auto library = scratch / "library";
    for (int package = 0; package < 300; ++package) {
        auto folder = library / fmt::format("package-{:03}", package);
        write(folder / "SKILL.md", fmt::format("---\ndescription: Package {}\n---\n{}", package, paragraph(package)));
        for (int document = 0; document < 9; ++document)
            write(folder / "docs" / fmt::format("doc-{}.md", document), paragraph(package * 10 + document));
    }
    for (int loose = 0; loose < 100; ++loose) {
        std::string links;
        // Each linked document carries the number of its loose skill in its name, so it belongs to
        // that skill alone. The links are relative to the library folder, where the loose skills
        // lie.
        for (int link = 0; link < 4; ++link) {
            auto name = fmt::format("shared/doc-{}-{}.md", loose, link);
            write(library / name, paragraph(loose * 4 + link));
            links += fmt::format("See [part {}]({}).\n", link, name);
        }
        write(library / fmt::format("loose-{:03}.md", loose), links + paragraph(loose));
    }
    std::size_t listed = 0;
    // A failed scan throws from value() and ends the run, so no failure is timed as a fast scan.
    auto scan = times(rounds, [&] { listed = skills::scan_local_skills(library).value().size(); });
    // Gathers the results of the plain reads, here and in (c), and is tested in the return
    // statement, which keeps the compiler from dropping the reads as unused.
    std::uint64_t sink = 0;
    // The walk covers 3,500 files: 3,000 in the packages, the 100 loose skills and their 400
    // documents.
    auto walk = times(rounds, [&] { sink ^= plain_walk(library); });
    std::printf("(a) %zu skills listed\n", listed);
    report("(a) scan of 400 skills and 3,400 documents", "read and SipHash every file", median(scan), median(walk), 1.5);

    // (b) 50 packages of 6 documents synchronised into the runtime.
    auto sources = scratch / "sources";
    std::vector<skills::SkillBridgeConfig> configs;
    for (int skill = 0; skill < 50; ++skill) {
        auto folder = sources / fmt::format("skill-{:02}", skill);
        std::string links;
        for (int document = 0; document < 6; ++document) {
            write(folder / fmt::format("doc-{}.md", document), paragraph(skill * 6 + document));
            links += fmt::format("[d{}](doc-{}.md) ", document, document);
        }
        write(folder / "SKILL.md", links + "\n" + paragraph(skill));
        configs.push_back({ (folder / "SKILL.md").string(), fmt::format("skill-{:02}", skill), true });
    }
    auto runtime = scratch / "app-data" / "skill-runtime";
    // The warm call leaves a runtime folder behind, so the timed rounds sync unchanged sources
    // into a folder that already holds an earlier result.
    auto sync = times(rounds, [&] {
        if (!skills::build_skill_runtime(runtime, sources, configs))
            std::abort();
    });
    auto copy = times(rounds, [&] {
        // Both folders are removed first because cp -r and mv would otherwise place the new folder
        // inside the old one. The removal is part of the floor's time.
        auto command = fmt::format("rm -rf '{0}/copy' '{0}/moved' && cp -r '{1}' '{0}/copy' && mv '{0}/copy' '{0}/moved'", scratch.string(), sources.string());
        if (std::system(command.c_str()) != 0)
            std::abort();
    });
    report("(b) sync of 50 skills with 300 documents", "cp -r of the sources and one mv", median(sync), median(copy), 2.0);

    // (c) three skills each linking documents, 20 documents in all.
    std::vector<skills::SkillBridgeConfig> invoked;
    std::vector<fs::path> files;
    for (int skill = 0; skill < 3; ++skill) {
        // 6 + 7 + 7 documents make the 20 of the title; with the three SKILL.md files, files holds
        // 23 paths.
        int documents = skill == 0 ? 6 : 7;
        std::string links;
        for (int document = 0; document < documents; ++document) {
            auto path = sources / "invoked" / fmt::format("s{}", skill) / fmt::format("doc-{}.md", document);
            // These files lie under the sources of (b), so they are written only after its timing;
            // made earlier, they would be part of its cp -r.
            write(path, paragraph(100 + skill * 10 + document));
            files.push_back(path);
            links += fmt::format("[d{}](doc-{}.md) ", document, document);
        }
        auto path = sources / "invoked" / fmt::format("s{}", skill) / "SKILL.md";
        write(path, links + "\n" + paragraph(skill));
        files.push_back(path);
        invoked.push_back({ path.string(), fmt::format("s{}", skill), true });
    }
    std::size_t length = 0;
    auto resolve = times(rounds, [&] {
        // An unresolved link or other issue aborts the run, since a resolution that skipped
        // documents would look faster than it is.
        auto resolved = skills::resolve_skill_prompts_report_at(sources.string(), "Use @s0, @s1 and @s2.", "", std::nullopt, invoked);
        if (!resolved || !resolved->report.issues.empty())
            std::abort();
        length = resolved->prompt.size();
    });
    auto reads = times(rounds, [&] {
        for (const auto& path : files) {
            std::ifstream in(path, std::ios::binary);
            sink ^= std::string((std::istreambuf_iterator<char>(in)), {}).size();
        }
    });
    std::printf("(c) envelope of %zu bytes\n", length);
    report("(c) resolution of 3 skills pulling 20 documents (p50)", "reading the 23 files", median(resolve), median(reads), 2.0);

    // The handler holds the map by reference. The map is declared before the server and so is
    // destroyed after it. A path that is not in the map gets a 404.
    tavrin_test::HttpsTestServer server([&](const std::string& path) {
        auto found = served.find(path);
        return found == served.end() ? tavrin_test::HttpsTestServer::Response { .status = 404 } : tavrin_test::HttpsTestServer::Response { .body = found->second };
    });
    server.set_keep_alive(true);
    official_skills::DownloadSource source;
    source.ca_file = tavrin_test::TestCertificates::shared().ca_file;
    // In curl's connect-to form, host:port:host:port: requests for the public host go to the
    // loopback port, while the addresses and the name checked in the certificate stay the same.
    // The curl floor is given the same string and CA file.
    source.connect_to = { fmt::format("raw.githubusercontent.com:443:127.0.0.1:{}", server.port()) };
    official_skills::OfficialSkillInstaller installer(official_skills::reviewed_catalog(), source);
    auto installs = scratch / "installs";
    // The folder is emptied in each round, so each one is a full install and not a visit to a
    // package already there. The clearing counts towards the time.
    auto install = times(rounds, [&] {
        fs::remove_all(installs);
        fs::create_directories(installs);
        if (auto done = installer.install(installs, "anthropic-bench-0"); !done) {
            std::fprintf(stderr, "install: %s\n", done.error().c_str());
            std::abort();
        }
    });
    std::string fetch = fmt::format("cd '{}' && curl -s --fail --cacert '{}' --connect-to '{}'", scratch.string(),
        source.ca_file->string(), source.connect_to.front());
    std::string names;
    for (int file = 0; file < 13; ++file) {
        // The same choice of names as in the catalogue loop; the two must change together, or curl
        // asks for paths the server does not have.
        auto path = file == 0 ? std::string("SKILL.md") : file == 1 ? std::string("theme-showcase.pdf") : fmt::format("themes/theme-{}.md", file);
        fetch += fmt::format(" -o fetched/f{} https://raw.githubusercontent.com/anthropics/skills/{}/skills/bench-0/{}", file, revision, path);
        names += fmt::format(" fetched/f{}", file);
    }
    // A fresh folder each round, then one curl process for the 13 files and one sha256sum over
    // them, which stands for the installer's hash check. The && chain makes a failing step fail
    // the command.
    fetch = fmt::format("cd '{}' && rm -rf fetched && mkdir fetched && {} && sha256sum{} >/dev/null", scratch.string(), fetch, names);
    auto curl = times(rounds, [&] {
        if (std::system(fetch.c_str()) != 0)
            std::abort();
    });
    report("(d) install of a 13-file 144 KB package", "one curl run of the 13 addresses and sha256sum", median(install), median(curl), 1.3);

    // A separate folder from the one used in (d), holding all nine packages. They are installed
    // once, before the clock starts.
    auto installed = scratch / "installed";
    fs::create_directories(installed);
    std::string all_files;
    for (int package = 0; package < 9; ++package) {
        auto path = installer.install(installed, fmt::format("anthropic-bench-{}", package));
        if (!path) {
            std::fprintf(stderr, "install: %s\n", path.error().c_str());
            std::abort();
        }
        for (const auto& entry : fs::recursive_directory_iterator(path->parent_path())) {
            // The named JSON file is not among the catalogue's files, so it is left out and the
            // list keeps to the 9 × 13 = 117 package files.
            if (entry.is_regular_file() && entry.path().filename() != ".tavrin-official-skill.json")
                all_files += " '" + entry.path().string() + "'";
        }
    }
    std::size_t publisher = 0;
    auto scan_installed = times(rounds, [&] {
        auto listed = skills::scan_local_skills(installed).value();
        // Counts the skills that carry a source. The last round's count is printed, which shows
        // whether the installed packages were recognised.
        publisher = std::count_if(listed.begin(), listed.end(), [](const auto& skill) { return skill.source.has_value(); });
    });
    auto hash_command = fmt::format("sha256sum{} >/dev/null", all_files);
    auto hashes = times(rounds, [&] {
        if (std::system(hash_command.c_str()) != 0)
            std::abort();
    });
    std::printf("(e) %zu publisher skills listed\n", publisher);
    report("(e) scan of nine installed packages (117 files)", "sha256sum of the same files", median(scan_installed), median(hashes), 1.5);
    // Makes the exit code depend on sink, so the reads gathered in it count as used.
    return sink == 42 ? 1 : 0;
}
