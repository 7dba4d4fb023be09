// The read-only project inspection of HTTP helper models over fixture trees: confinement
// (links inside and out, a FIFO, dot, generated and key names), the bounds of listings,
// reads and searches, sanitising, locating executables, and the metadata snapshot.

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "run_discovery/inspection.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

using namespace tavrin_vazi_lib::run_discovery;
namespace fs = std::filesystem;
using tavrin_test::write_file;

namespace {

const std::atomic<bool> not_cancelled { false };

Inspection request(InspectionOperation operation, std::string path, std::string query = "", std::uint64_t offset = 0)
{
    return Inspection { operation, std::move(path), std::move(query), offset };
}

/// The result text of one request (the round's framing removed).
std::string one(const fs::path& project, Inspection asked)
{
    auto round = inspect(project, { asked }, not_cancelled);
    EXPECT_TRUE(round) << (round ? "" : round.error());
    if (!round)
        return {};
    auto header = fmt::format("\n--- inspection {} ---\n", inspection_json(asked));
    EXPECT_TRUE(round->starts_with(header)) << *round;
    return round->substr(header.size(), round->size() - header.size() - 1);
}

}

TEST(InspectionTest, request_lists_are_bounded_before_anything_runs)
{
    std::vector<Inspection> eight(8, request(InspectionOperation::List, "."));
    EXPECT_TRUE(validate_requests(eight));
    auto nine = eight;
    nine.push_back(request(InspectionOperation::List, "."));
    EXPECT_FALSE(validate_requests(nine));
    struct Case {
        Inspection asked;
        bool valid;
    };
    std::vector<Case> cases {
        { request(InspectionOperation::Read, std::string(512, 'a')), true },
        { request(InspectionOperation::Read, std::string(513, 'a')), false },
        { request(InspectionOperation::Search, ".", std::string(200, 'q')), true },
        { request(InspectionOperation::Search, ".", std::string(201, 'q')), false },
        { request(InspectionOperation::Read, "a", "", 2'097'152), true },
        { request(InspectionOperation::Read, "a", "", 2'097'153), false },
        { request(InspectionOperation::Search, ".", "   "), false },
        { request(InspectionOperation::List, ".", ""), true },
        { request(InspectionOperation::Read, "a\tb"), false },
    };
    for (const auto& each : cases)
        EXPECT_EQ(bool(validate_requests({ each.asked })), each.valid) << each.asked.path.size() << " " << each.asked.query.size();
    auto empty = inspect(fs::current_path(), {}, not_cancelled);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");
}

TEST(InspectionTest, listings_page_through_visible_entries_in_byte_order)
{
    tavrin_test::TempDir project;
    for (int i = 0; i < 150; ++i)
        write_file(project.path() / fmt::format("a{:03}.txt", i), "x");
    for (int i = 0; i < 150; ++i)
        write_file(project.path() / fmt::format("B{:03}.txt", i), "x");
    auto first = one(project.path(), request(InspectionOperation::List, "."));
    EXPECT_TRUE(first.starts_with("B000.txt\nB001.txt\n")) << first.substr(0, 40);
    EXPECT_TRUE(first.ends_with("[Listed entries 0..128; at most 2048 directory entries scanned. Use list offset to continue.]\n"));
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 129);
    auto last = one(project.path(), request(InspectionOperation::List, ".", "", 256));
    EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 45);
    EXPECT_TRUE(last.ends_with("[Listed entries 256..300; at most 2048 directory entries scanned. Use list offset to continue.]\n"));
    auto past = one(project.path(), request(InspectionOperation::List, ".", "", 400));
    EXPECT_EQ(past, "[Listed entries 400..300; at most 2048 directory entries scanned. Use list offset to continue.]\n");

    // Only the first 2,048 entries of a large folder are read.
    tavrin_test::TempDir large;
    for (int i = 0; i < 3000; ++i)
        write_file(large.path() / fmt::format("f{:04}", i), "");
    auto listed = one(large.path(), request(InspectionOperation::List, ".", "", 2000));
    EXPECT_TRUE(listed.ends_with("[Listed entries 2000..2048; at most 2048 directory entries scanned. Use list offset to continue.]\n")) << listed;
}

TEST(InspectionTest, hidden_generated_key_and_linked_names_stay_invisible_and_unreachable)
{
    tavrin_test::TempDir outer;
    auto project = outer.path() / "project";
    for (const char* folder : { ".github", ".vscode", ".venv", ".git", ".cache", "node_modules", "Build", "src" })
        fs::create_directories(project / folder);
    for (const char* file : { "id_rsa", "id_ecdsa", "server.PEM", "cert.pfx", "store.jks", "putty.ppk", ".env", "main.py" })
        write_file(project / file, "secret=1\n");
    write_file(outer.path() / "outside.txt", "outside\n");
    fs::create_symlink(outer.path() / "outside.txt", project / "escape.txt");
    fs::create_symlink(project / "main.py", project / "inner.py");
    fs::create_directory_symlink(project / "src", project / "linked-src");
    ASSERT_EQ(::mkfifo((project / "pipe").c_str(), 0600), 0);

    auto listed = one(project, request(InspectionOperation::List, "."));
    EXPECT_EQ(listed, ".github/\n.venv/\n.vscode/\nmain.py\npipe\nsrc/\n"
                      "[Listed entries 0..6; at most 2048 directory entries scanned. Use list offset to continue.]\n");

    struct Case {
        std::string path;
        std::string result;
    };
    std::vector<Case> cases {
        { "../outside.txt", "Inspection unavailable: That path is outside the inspectable project files." },
        { "/etc/passwd", "Inspection unavailable: Use a path relative to the project folder." },
        { "C:/x", "Inspection unavailable: Use a path relative to the project folder." },
        { ".env", "Inspection unavailable: That path is outside the inspectable project files." },
        { "node_modules/x", "Inspection unavailable: That path is outside the inspectable project files." },
        { "escape.txt", "Inspection unavailable: Symbolic links are not followed during project inspection." },
        { "inner.py", "Inspection unavailable: Symbolic links are not followed during project inspection." },
        { "linked-src/a.py", "Inspection unavailable: Symbolic links are not followed during project inspection." },
        { "pipe", "Inspection unavailable: Choose a regular text file." },
        { "src", "Inspection unavailable: Choose a regular text file." },
        { "missing.txt", "Inspection unavailable: No such file or directory (os error 2)" },
        { "missing/a.py", "Inspection unavailable: No such file or directory (os error 2)" },
        { "main.py/a.py", "Inspection unavailable: Not a directory (os error 20)" },
        { "pipe/a.py", "Inspection unavailable: Not a directory (os error 20)" },
        { "./main.py", "[redacted sensitive setting]" },
        { ".\\main.py", "[redacted sensitive setting]" },
    };
    for (const auto& each : cases)
        EXPECT_EQ(one(project, request(InspectionOperation::Read, each.path)), each.result) << each.path;
}

TEST(InspectionTest, reads_are_bounded_excerpts_of_sanitised_text)
{
    tavrin_test::TempDir project;
    std::string text;
    while (text.size() < 20'000)
        text += "abcdefghi\n";
    text.resize(20'000);
    text.back() = 'x';
    write_file(project.path() / "big.txt", text);
    auto first = one(project.path(), request(InspectionOperation::Read, "big.txt"));
    EXPECT_TRUE(first.ends_with("\n[More content: read this file with byte offset 8192.]")) << first.substr(first.size() - 80);
    auto tail = one(project.path(), request(InspectionOperation::Read, "big.txt", "", 16'384));
    EXPECT_EQ(tail.size(), 3'616u);
    auto exact = one(project.path(), request(InspectionOperation::Read, "big.txt", "", 20'000 - 8'192));
    EXPECT_EQ(exact.find("[More content"), std::string::npos);

    // A zero byte just after the read limit still marks the file as binary.
    std::string binary(8'192, 'a');
    binary += '\0';
    write_file(project.path() / "tail-zero.txt", binary);
    EXPECT_EQ(one(project.path(), request(InspectionOperation::Read, "tail-zero.txt")),
        "Inspection unavailable: Binary files are not read during discovery.");

    // Long lines vanish, control characters go, key blocks and secret settings are redacted.
    write_file(project.path() / "README.md",
        "# App\r\nAPI_KEY=abc123\n" + std::string(2001, 'y') + "\nbell\x07 here  \n-----BEGIN OPENSSH PRIVATE KEY-----\nAAAAB3Nza\nmore\n"
            "-----END OPENSSH PRIVATE KEY-----\nafter\n-----BEGIN PRIVATE KEY-----" + std::string(2100, 'K') + "\nbody\n-----END PRIVATE KEY-----\nend\n");
    EXPECT_EQ(one(project.path(), request(InspectionOperation::Read, "README.md")),
        "# App\n[redacted sensitive setting]\nbell here\n[redacted sensitive setting]\nafter\n[redacted sensitive setting]\nend");
}

TEST(InspectionTest, search_numbers_sanitised_lines_and_stays_within_its_bounds)
{
    tavrin_test::TempDir project;
    write_file(project.path() / "src" / "main.py", "import os\n" + std::string(2001, 'z') + "\nif __name__ == '__MAIN__':\n    main()\n");
    write_file(project.path() / "docs" / "notes.md", "Run MAIN here\n");
    write_file(project.path() / "node_modules" / "x" / "main.js", "main\n");
    auto found = one(project.path(), request(InspectionOperation::Search, ".", "main"));
    EXPECT_EQ(found,
        "docs/notes.md:1: Run MAIN here\n"
        "src/main.py:2: if __name__ == '__MAIN__':\n"
        "src/main.py:3:     main()\n"
        "\n[Search is bounded to 32 folders, 64 files and 32 KiB per file. Narrow the path or read a file for more evidence.]");

    // A result over 8,448 bytes is cut with the truncation note, the search note with it.
    tavrin_test::TempDir many;
    std::string lines;
    for (int i = 0; i < 400; ++i)
        lines += "needle " + std::string(1000, 'n') + "\n";
    write_file(many.path() / "hay.txt", lines);
    auto cut = one(many.path(), request(InspectionOperation::Search, "hay.txt", "NEEDLE"));
    EXPECT_LE(cut.size(), 8'448u);
    EXPECT_TRUE(cut.ends_with(truncation_note));
    EXPECT_EQ(cut.find("[Search is bounded"), std::string::npos);
}

TEST(InspectionTest, search_hits_are_those_of_the_sanitised_text)
{
    // Files without a hit in their raw text are passed over unsanitised; these are the texts
    // whose sanitised lines differ from the raw ones.
    tavrin_test::TempDir project;
    write_file(project.path() / "crlf.txt", "first\r\nneedle last\r\n");
    write_file(project.path() / "joined.txt", std::string("nee\x01" "dle here\n"));
    write_file(project.path() / "notes.txt", "-----BEGIN PRIVATE KEY-----\nneedleinside\n-----END PRIVATE KEY-----\n");
    write_file(project.path() / "plain.txt", "nothing here\n");
    write_file(project.path() / "settings.env", "API_KEY=needle-value\n");
    write_file(project.path() / "word.txt", "STRASSE Straße\n");
    struct Case {
        std::string query;
        std::string hits;
    };
    for (const auto& [query, hits] : std::vector<Case> {
             { "needle", "crlf.txt:2: needle last\njoined.txt:1: needle here\n" },
             { "redacted", "notes.txt:1: [redacted sensitive setting]\nsettings.env:1: [redacted sensitive setting]\n" },
             { "value", "" },
             { "straße", "word.txt:1: STRASSE Straße\n" },
             { "absent", "" },
         })
        EXPECT_EQ(one(project.path(), request(InspectionOperation::Search, ".", query)),
            hits + "\n[Search is bounded to 32 folders, 64 files and 32 KiB per file. Narrow the path or read a file for more evidence.]")
            << query;
}

TEST(InspectionTest, a_round_stops_once_its_text_passes_its_bound)
{
    tavrin_test::TempDir project;
    std::string big;
    while (big.size() < 8'000)
        big += "aaaaaaaaa\n";
    write_file(project.path() / "a.txt", big);
    std::vector<Inspection> four(4, request(InspectionOperation::Read, "a.txt"));
    four[3] = request(InspectionOperation::Read, "missing-fourth.txt");
    auto round = inspect(project.path(), four, not_cancelled);
    ASSERT_TRUE(round);
    EXPECT_LE(round->size(), 16'384u);
    EXPECT_TRUE(round->ends_with(truncation_note));
    EXPECT_EQ(round->find("missing-fourth"), std::string::npos);

    std::atomic<bool> cancelled { true };
    auto stopped = inspect(project.path(), four, cancelled);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "Run command discovery was cancelled.");
}

TEST(InspectionTest, locate_lists_project_interpreters_first_and_never_runs_anything)
{
    tavrin_test::TempDir project;
    auto interpreter = project.path() / ".venv" / "bin" / "python3";
    write_file(interpreter, "#!/bin/sh\ntouch ran\n");
    fs::permissions(interpreter, fs::perms::owner_all);
    write_file(project.path() / "bin" / "tool-x", "");
    tavrin_test::ScopedEnv env;
    env.set("PATH", (project.path() / "bin").string() + ":/usr/bin");
    auto found = one(project.path(), request(InspectionOperation::Locate, "python3"));
    EXPECT_TRUE(found.starts_with("Installed executable paths (existence checked, not executed):\n" + fs::canonical(interpreter).string()))
        << found;
    EXPECT_FALSE(fs::exists(project.path() / "ran"));
    // Found only as a file without an execute bit: not listed.
    EXPECT_EQ(one(project.path(), request(InspectionOperation::Locate, "tool-x")),
        "No installed tool-x executable found in PATH or standard application locations. A bare command requires this runtime to be "
        "installed/on PATH.");
    for (const std::string& name : std::vector<std::string> { ".hidden", "a/b", std::string(81, 'p') })
        EXPECT_EQ(one(project.path(), request(InspectionOperation::Locate, name)),
            "Inspection unavailable: Locate accepts only an executable name, such as python3, love or dotnet.");
}

TEST(InspectionTest, the_metadata_snapshot_gathers_manifests_docs_and_launch_script_names)
{
    tavrin_test::TempDir project;
    auto root = project.path();
    write_file(root / "package.json", R"({"name":"web","version":"1.0.0","scripts":{"dev":"vite","test":"vitest run"},"dependencies":{"react":"1"}})");
    write_file(root / "README.md", "# Web\nRun it with npm.\n");
    write_file(root / "scripts" / "dev.sh", "secret contents\n");
    write_file(root / "a" / "b" / "c" / "run.sh", "x\n");
    write_file(root / "a" / "b" / "c" / "d" / "package.json", "not json\n");
    write_file(root / "a" / "b" / "c" / "d" / "e" / "package.json", "{}\n");
    write_file(root / "node_modules" / "x" / "package.json", "{}\n");
    write_file(root / ".hidden" / "Cargo.toml", "x\n");
    write_file(root / "target" / "Cargo.toml", "x\n");
    fs::create_directories(root / "linked");
    fs::create_symlink(root / "README.md", root / "linked" / "README.md");
    auto snapshot = project_metadata_snapshot(fs::canonical(root), SnapshotLimits {}, not_cancelled);
    ASSERT_TRUE(snapshot) << snapshot.error();
    // Root files first, each group in byte order of its paths.
    EXPECT_EQ(*snapshot,
        "\n--- file: README.md ---\n# Web\nRun it with npm.\n"
        "\n--- file: package.json ---\n{\n  \"name\": \"web\",\n  \"scripts\": {\n    \"dev\": \"vite\",\n    \"test\": \"vitest run\"\n  }\n}\n"
        "\n--- file: a/b/c/d/package.json ---\nnot json\n"
        "\n--- file: scripts/dev.sh ---\n[launch script present; contents intentionally omitted]\n");
}

TEST(InspectionTest, the_snapshot_is_bounded_and_says_so)
{
    EXPECT_EQ(snapshot_limit_notice.size(), 97u);
    tavrin_test::TempDir empty;
    auto nothing = project_metadata_snapshot(empty.path(), SnapshotLimits {}, not_cancelled);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error(), "No conventional project metadata was found.");

    tavrin_test::TempDir project;
    auto lines = [](char letter, std::size_t size) {
        std::string text;
        while (text.size() < size)
            text += std::string(99, letter) + "\n";
        text.resize(size);
        return text;
    };
    write_file(project.path() / "AGENTS.md", "agents\n");
    write_file(project.path() / "CONTRIBUTING.md", lines('c', 16'385));
    write_file(project.path() / "README.md", lines('r', 16'384));
    auto snapshot = project_metadata_snapshot(project.path(), SnapshotLimits {}, not_cancelled);
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->starts_with(snapshot_limit_notice));
    EXPECT_LE(snapshot->size(), 24'576u);
    EXPECT_NE(snapshot->find("--- file: AGENTS.md ---\nagents\n"), std::string::npos);
    // Only the first 16,384 bytes of a larger file, with the note.
    EXPECT_NE(snapshot->find("\n[File exceeded its byte limit; remaining contents were omitted.]\n"), std::string::npos);
    // The next block no longer fits.
    EXPECT_EQ(snapshot->find("--- file: README.md"), std::string::npos);

    std::atomic<bool> cancelled { true };
    auto stopped = project_metadata_snapshot(project.path(), SnapshotLimits {}, cancelled);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "Run command discovery was cancelled.");
}

TEST(InspectionTest, the_initial_context_lists_the_root_and_adds_the_snapshot)
{
    tavrin_test::TempDir project;
    write_file(project.path() / "main.lua", "love.draw = function() end\n");
    auto context = initial_context(project.path(), not_cancelled);
    ASSERT_TRUE(context) << context.error();
    EXPECT_EQ(*context,
        "Project root files and folders:\n\n--- inspection {\"operation\":\"list\",\"path\":\".\",\"query\":\"\",\"offset\":0} ---\nmain.lua\n"
        "[Listed entries 0..1; at most 2048 directory entries scanned. Use list offset to continue.]\n\n\n"
        "Initial configuration/documentation (optional):\n"
        "No conventional metadata was found. Inspect the source and configuration files to determine how this project starts.");
}
