// Check commands verified against small projects of each recognised form, and the refusals:
// watch flags, long chains, changes of folder out of the project, dev servers, installs, and
// scripts that reach outside through a link.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_discovery/check_verification.hpp"
#include "support/test_support.hpp"

using namespace tavrin_vazi_lib::run_discovery;
namespace fs = std::filesystem;
using tavrin_test::write_file;

namespace {

// One project and one verdict. The make function fills an empty folder with just the files the
// case is about, so the verdict can be traced to them.
struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string command;
    bool verified;
};

// The scripts are pasted in as raw JSON, so the caller passes a complete object, braces included.
// A quote inside a script has to be escaped for JSON, as the placeholder case does.
void npm_project(const fs::path& root, std::string scripts)
{
    write_file(root / "package.json", R"({"name":"app","scripts":)" + scripts + "}");
}

// Sets the mode to owner read, write and execute, replacing what the file was created with. The
// parent folders come from write_file, as the .venv case needs.
void executable(const fs::path& path, std::string_view text)
{
    write_file(path, text);
    fs::permissions(path, fs::perms::owner_all);
}

}

// Many cases come in pairs that differ in one detail, such as a test marker, a script's name or
// one more chained command. When a rule changes, both halves should be looked at, since the
// refused one shows where the accepted one ends.
TEST(CheckVerificationTest, each_recognised_form_is_verified_by_its_own_configuration)
{
    // Writes no package.json, so "bun test" has to be verified from the test file alone.
    auto test_file = [](const fs::path& root) { write_file(root / "src" / "app.test.ts", "it('works', () => {});\n"); };
    std::vector<Case> cases {
        { "npm test with vitest", [](const fs::path& r) { npm_project(r, R"({"test":"vitest run"})"); }, "npm test", true },
        { "npm placeholder", [](const fs::path& r) { npm_project(r, R"({"test":"echo \"Error: no test specified\" && exit 1"})"); }, "npm test", false },
        { "npm test with jest", [](const fs::path& r) { npm_project(r, R"({"test":"jest"})"); }, "npm test", true },
        { "vitest in watch mode", [](const fs::path& r) { npm_project(r, R"({"test":"vitest --watch"})"); }, "npm test", false },
        { "bun test by test files alone", test_file, "bun test", true },
        { "npm run dev is never a check", [](const fs::path& r) { npm_project(r, R"({"dev":"vitest"})"); }, "npm run dev", false },
        { "yarn build is never a check", [](const fs::path& r) { npm_project(r, R"({"build":"tsc"})"); }, "yarn build", false },
        { "pnpm install", [](const fs::path& r) { npm_project(r, R"({"install":"jest"})"); }, "pnpm install", false },
        { "yarn lint runs eslint", [](const fs::path& r) { npm_project(r, R"({"lint":"eslint ."})"); }, "yarn lint", true },
        { "a test script calling another script",
            [](const fs::path& r) { npm_project(r, R"({"test":"npm run unit","unit":"vitest run"})"); }, "npm test", true },
        { "a test script calling a missing script",
            [](const fs::path& r) { npm_project(r, R"({"test":"npm run unit && jest"})"); }, "npm test", false },
        { "a bare vite script", [](const fs::path& r) { npm_project(r, R"({"check":"vite"})"); }, "npm run check", false },
        { "pytest with test files",
            [](const fs::path& r) { write_file(r / "tests" / "test_app.py", "def test_x(): pass\n"); }, "pytest", true },
        { "pytest four folders down",
            [](const fs::path& r) { write_file(r / "a" / "b" / "c" / "d" / "test_app.py", "def test_x(): pass\n"); }, "pytest", false },
        { "python -m pytest", [](const fs::path& r) { write_file(r / "test_app.py", ""); }, "python3 -m pytest", true },
        { "a project interpreter",
            [](const fs::path& r) {
                // The interpreter is an empty file, so the verdict rests on the path, its mode and
                // the test file beside it, not on anything Python would report.
                executable(r / ".venv" / "bin" / "python", "");
                write_file(r / "test_app.py", "");
            },
            ".venv/bin/python -m pytest", true },
        { "cargo test with test markers",
            [](const fs::path& r) {
                // The manifest alone does not make "cargo test" a check: the source also needs a
                // test marker. The next case has the same manifest with a library lacking one and
                // is refused.
                write_file(r / "Cargo.toml", "[package]\n");
                write_file(r / "src" / "lib.rs", "#[cfg(test)]\nmod tests {}\n");
            },
            "cargo test", true },
        { "cargo test without tests",
            [](const fs::path& r) {
                write_file(r / "Cargo.toml", "[package]\n");
                write_file(r / "src" / "lib.rs", "pub fn x() {}\n");
            },
            "cargo test", false },
        { "go test",
            [](const fs::path& r) {
                // Both files matter to the form shown: go.mod marks the module, and the _test.go
                // ending marks a test file.
                write_file(r / "go.mod", "module x\n");
                write_file(r / "x_test.go", "package x\n");
            },
            "go test ./...", true },
        { "make test running pytest",
            [](const fs::path& r) {
                // The first target just echoes, so the recipe has to be looked up under the name
                // given on the command line and not taken from the top of the file.
                write_file(r / "Makefile", "all:\n\techo hi\ntest:\n\tpytest -q\n");
            },
            "make test", true },
        { "make test that only echoes", [](const fs::path& r) { write_file(r / "Makefile", "test:\n\techo tests\n"); }, "make test", false },
        { "a GNUmakefile recipe", [](const fs::path& r) { write_file(r / "GNUmakefile", "check: ; cargo test\n"); }, "make check", true },
        { "make -C into a folder",
            [](const fs::path& r) { write_file(r / "server" / "Makefile", "test:\n\tgo test ./...\n"); }, "make -C server test", true },
        { "a just recipe", [](const fs::path& r) { write_file(r / "justfile", "test:\n    pytest\n"); }, "just test", true },
        { "a composer script",
            [](const fs::path& r) { write_file(r / "composer.json", R"({"scripts":{"test":"phpunit"}})"); }, "composer test", true },
        { "composer install", [](const fs::path& r) { write_file(r / "composer.json", R"({"scripts":{"install":"phpunit"}})"); },
            "composer install", false },
        { "a test script by its name",
            [](const fs::path& r) { write_file(r / "scripts" / "test.sh", "#!/bin/sh\npytest\n"); }, "./scripts/test.sh", true },
        { "a ci script without test files",
            [](const fs::path& r) { write_file(r / "scripts" / "ci.sh", "#!/bin/sh\npytest\n"); }, "./scripts/ci.sh", false },
        { "a ci script with test files",
            [](const fs::path& r) {
                // The same script as in the case before, which is refused. A name like ci.sh does
                // not say that it tests, so test files must back it up, while scripts/test.sh is
                // accepted without them.
                write_file(r / "scripts" / "ci.sh", "#!/bin/sh\npytest\n");
                // An empty file is enough, because its name is what makes it a test file.
                write_file(r / "test_a.py", "");
            },
            "bash scripts/ci.sh", true },
        { "a script of echo lines", [](const fs::path& r) { write_file(r / "scripts" / "test.sh", "echo test\n"); }, "./scripts/test.sh", false },
        { "npm test in a sub-folder",
            [](const fs::path& r) { npm_project(r / "web", R"({"test":"vitest run"})"); }, "cd web && npm test", true },
        { "four chained checks",
            [](const fs::path& r) { npm_project(r, R"({"test":"jest","lint":"eslint .","types":"tsc --noEmit","audit":"npm audit"})"); },
            "npm test && npm run lint && npm run types && npm run audit", true },
        { "five chained checks",
            [](const fs::path& r) {
                // The first four scripts are those of the accepted case before, and "spec" runs
                // jest just as "test" does. So the number of chained commands, five against four,
                // is what gets it refused.
                npm_project(r, R"({"test":"jest","lint":"eslint .","types":"tsc --noEmit","audit":"npm audit","spec":"jest"})");
            },
            "npm test && npm run lint && npm run types && npm run audit && npm run spec", false },
    };
    // A new folder for each case keeps files of one project from verifying the command of another.
    // EXPECT lets the loop go on after a wrong verdict, so one run shows every case that is off.
    for (const auto& each : cases) {
        tavrin_test::TempDir project;
        each.make(project.path());
        EXPECT_EQ(verify_check_command(project.path(), each.command), each.verified) << each.name << ": " << each.command;
    }
}

TEST(CheckVerificationTest, commands_that_could_run_anything_else_are_refused)
{
    // The project lies one level down, so that "elsewhere" can be a real folder outside it that
    // the test still owns and cleans up.
    tavrin_test::TempDir outer;
    auto project = outer.path() / "project";
    npm_project(project, R"({"test":"vitest run"})");
    // This folder would pass if it were inside the project. Refusing "cd ../elsewhere" and "cd
    // linked" is therefore about leaving the project, not about a missing manifest.
    npm_project(outer.path() / "elsewhere", R"({"test":"vitest run"})");
    fs::create_directory_symlink(outer.path() / "elsewhere", project / "linked");
    // Each command is a valid check with something added: a pipe, a second command, a
    // substitution, a line break, watch mode or a change of folder. "|| true" belongs here too,
    // because it would turn a failing check into a passing one.
    for (std::string command : {
             "npm test | tee out.txt", "npm test; rm x", "npm test `x`", "npm test $(x)", "npm test\nx", "npm test -w", "npm test watch",
             "npm test --watch", "cd ../elsewhere && npm test", "cd /tmp && npm test", "cd C:/x && npm test", "cd linked && npm test",
             "npm test || true",
         })
        EXPECT_FALSE(verify_check_command(project, command)) << command;
    // The plain command passes in the same project, which shows that the refusals above come from
    // the added parts and not from the setup.
    EXPECT_TRUE(verify_check_command(project, "npm test"));
}

TEST(CheckVerificationTest, manifests_and_scripts_are_never_read_through_a_link)
{
    tavrin_test::TempDir outer;
    auto project = outer.path() / "project";
    // The folders must exist first, because creating a symlink does not create its parents.
    fs::create_directories(project / "scripts");
    // Both link targets would be accepted as regular files inside the project: the manifest runs
    // vitest and the script has a test name. If links were followed, the two checks below would
    // come out true.
    npm_project(outer.path(), R"({"test":"vitest run"})");
    write_file(outer.path() / "test.sh", "pytest\n");
    fs::create_symlink(outer.path() / "package.json", project / "package.json");
    fs::create_symlink(outer.path() / "test.sh", project / "scripts" / "test.sh");
    EXPECT_FALSE(verify_check_command(project, "npm test"));
    EXPECT_FALSE(verify_check_command(project, "./scripts/test.sh"));
    // A FIFO in place of a manifest is refused without blocking.
    fs::remove(project / "package.json");
    // Opening a FIFO to read normally waits until someone opens it for writing, and nobody does
    // here. Code that opened the manifest without looking at its file type would hang this test
    // instead of failing it.
    ASSERT_EQ(::mkfifo((project / "package.json").c_str(), 0600), 0);
    EXPECT_FALSE(verify_check_command(project, "npm test"));
}

TEST(CheckVerificationTest, the_probes_split_commands_into_their_parts)
{
    // The prefix must end at a word boundary: further arguments after "npm run dev" still match,
    // but "devtools" is a different script.
    EXPECT_TRUE(part_starts_with_any("npm run dev --port 3000", { "npm run dev" }));
    EXPECT_FALSE(part_starts_with_any("npm run devtools", { "npm run dev" }));
    // Vite without a subcommand starts its dev server, which does not end by itself, while "vite
    // build" finishes. The part is found after "&&" too.
    EXPECT_TRUE(has_bare_vite_part("cd web && vite"));
    EXPECT_FALSE(has_bare_vite_part("vite build"));
    EXPECT_TRUE(is_non_test_script("next dev"));
    // The echo part is passed over and pytest decides. In the next line the word "test" is merely
    // printed, so nothing is left that runs tests.
    EXPECT_TRUE(is_test_invocation("@echo off && pytest"));
    EXPECT_FALSE(is_test_invocation("echo test && exit 0"));
    // The command splits at ";", "&&" and "|" into "echo a", "true", "@ jest" and "printf x". The
    // echo, true and printf parts are dropped as doing no work, and the leading "@" is stripped,
    // which leaves "jest".
    EXPECT_EQ(command_segments("echo a; true && @ jest | printf x"), std::vector<std::string> { "jest" });
}
