/*
 * Decides from a project's own files whether a command really runs its tests or checks. The public
 * entry resolves the project to a canonical root, opens it once and hands both to a Verifier,
 * which peels off a leading "cd", splits the chain at " && " and judges each link by its first
 * words. A link passes on evidence in its folder: a runner's configuration, test files, or the
 * text of a script or recipe. That text goes through the free functions at the end, where
 * is_non_test_script can veto it before is_test_invocation looks for a tool name.
 */
#include "run_discovery/check_verification.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "run_discovery/helper_answers.hpp"
#include "run_discovery/inspection.hpp"
#include "run_discovery/project_files.hpp"

namespace tavrin_vazi_lib::run_discovery {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Default limit of read_text, so it covers package.json, composer.json, make and just files, and
// also the shell scripts opened by test_script.
constexpr std::size_t manifest_limit = 262'144;
// A Rust source longer than this is passed over in the test scan; its name can still count, its
// content cannot.
constexpr std::size_t source_limit = 65'536;
// Counted after a leading "cd" has been removed, so "cd web && a && b && c && d" is still within
// the limit and a fifth command is refused.
constexpr std::size_t max_chain = 4;
// Package scripts may call one another in a circle. Levels 0 to 8 are read and level 9 answers no,
// which ends such a circle.
constexpr int max_nesting = 8;
// The starting folder has depth 0, so files lying directly in a folder three levels down are still
// looked at.
constexpr std::size_t test_scan_depth = 3;
// One budget for the whole scan, not per folder. Going past it answers no, even if a test file
// might have come later.
constexpr std::size_t test_scan_entries = 511;

// Searched as substrings of lowered text, so "type" also finds "typecheck" and "lint" finds
// "golangci-lint". Entries must stay in lower case to match.
constexpr std::string_view test_keywords[] = { "test", "spec", "check", "verify", "lint", "type", "audit", "quality", "vitest", "jest",
    "playwright", "cypress", "pytest", "eslint", "tsc", "biome", "rspec", "unittest", "phpunit", "behat" };
constexpr std::string_view package_managers[] = { "npm", "pnpm", "yarn", "bun" };
// Compared with the whole script name: "build" is refused, while "build:test" goes on to be judged
// by its body.
constexpr std::string_view refused_script_names[] = { "dev", "start", "serve", "build", "deploy", "install", "prepare", "release",
    "postinstall" };
// One of these anywhere in the text rejects all of it. "||" is here because it can hide a failing
// check behind a succeeding command, and "watchall" is in lower case because the text is lowered
// first, so it also finds "--watchAll".
constexpr std::string_view non_test_markers[] = { "no test specified", "exit 1", "--watch", "watchall", "||", "npm install", "npm ci",
    "pnpm install", "yarn install", "bun install", "pip install", "uv sync", "poetry install", "cargo install", "composer install",
    "dotnet restore" };
const std::vector<std::string_view> dev_server_commands = { "npm run dev", "pnpm dev", "yarn dev", "bun dev", "next dev", "astro dev",
    "tauri dev", "npm start", "pnpm start", "webpack serve", "vite dev", "vite --host", "vite serve" };
constexpr std::string_view test_file_endings[] = { "_test.go", ".test.ts", ".test.tsx", ".test.js", ".test.jsx", ".spec.ts", ".spec.tsx",
    ".spec.js", ".spec.jsx", "_spec.rb", ".feature", "_test.rs", "tests.rs" };

template<std::size_t N>
bool one_of(std::string_view word, const std::string_view (&list)[N])
{
    return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> list)
{
    return std::find(list.begin(), list.end(), word) != list.end();
}

// The words are views into the text, which must outlive them. Quotes have no meaning here: a
// quoted argument with a blank inside becomes two words.
std::vector<std::string_view> words_of(std::string_view text)
{
    std::vector<std::string_view> words;
    std::size_t start = 0;
    while (start < text.size()) {
        while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' || text[start] == '\r'
                   || text[start] == '\f' || text[start] == '\v'))
            ++start;
        auto end = start;
        while (end < text.size() && !(text[end] == ' ' || text[end] == '\t' || text[end] == '\n' || text[end] == '\r' || text[end] == '\f'
                   || text[end] == '\v'))
            ++end;
        // White space at the end of the text leaves an empty last run, which is dropped here.
        if (end > start)
            words.push_back(text.substr(start, end - start));
        start = end;
    }
    return words;
}

/// Splits at any of the single-character separators, then each piece at "&&".
std::vector<std::string_view> command_parts(std::string_view text, std::string_view separators)
{
    // With ";\n" as separators, "a && b;c" gives "a ", " b" and "c". Pieces are untrimmed views
    // into the text and may be empty, so callers trim and skip them.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The bound includes the end of the text, so a trailing separator yields one last empty piece:
    // "a;" gives "a" and "".
    while (start <= text.size()) {
        auto end = text.find_first_of(separators, start);
        auto piece = text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
        for (std::size_t from = 0; from <= piece.size();) {
            auto and_at = piece.find("&&", from);
            parts.push_back(piece.substr(from, (and_at == std::string_view::npos ? piece.size() : and_at) - from));
            if (and_at == std::string_view::npos)
                break;
            from = and_at + 2;
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return parts;
}

// Compares whole path components, so "/work/app2" is not inside "/work/app" although the strings
// share a prefix. A folder counts as inside itself, and everything is inside an empty root. Both
// paths must be of the same form, both canonical or both relative to the project.
bool is_inside(const fs::path& folder, const fs::path& root)
{
    auto mismatch = std::mismatch(root.begin(), root.end(), folder.begin(), folder.end());
    return mismatch.first == root.end();
}

/// The project's canonical root, its descriptor, and the folder being verified below it.
struct Verifier {
    // Must be canonical, because working_folder compares canonical targets with it. The folders
    // passed to the methods are relative to it, and an empty path means the root itself.
    fs::path root;
    // Needed by the methods that read files or list folders. working_folder and the existence
    // tests do without it, so split_check_directory can leave it empty.
    FileHandle handle;

    fs::path absolute(const fs::path& folder, std::string_view name) const { return root / folder / fs::path(std::string(name)); }

    /// A regular file after following links (existence only; nothing is opened).
    bool is_file(const fs::path& folder, std::string_view name) const
    {
        std::error_code error;
        return fs::is_regular_file(absolute(folder, name), error);
    }
    bool is_folder(const fs::path& folder, std::string_view name) const
    {
        // The error-code overload turns a missing or unreachable path into a plain no instead of
        // an exception.
        std::error_code error;
        return fs::is_directory(absolute(folder, name), error);
    }
    /// A file's text read through descriptors: at most 262,144 bytes of UTF-8.
    std::optional<std::string> read_text(const fs::path& folder, std::string_view name, std::size_t limit = manifest_limit) const
    {
        auto text = read_small_file(handle.get(), folder / fs::path(std::string(name)), limit);
        // Unreadable and wrongly encoded files look the same to the callers, which treat both as
        // missing evidence.
        if (!text || !utf8::is_valid(*text))
            return std::nullopt;
        return text;
    }

    bool has_test_files(const fs::path& folder) const;
    bool verify(const fs::path& folder, std::string_view command) const;
    bool verify_single(const fs::path& folder, std::string_view command) const;
    bool package_script(const fs::path& folder, std::string_view name) const;
    bool package_body(const fs::path& folder, std::string_view body, const json* scripts, int level) const;
    bool test_script(const fs::path& folder, std::string_view path) const;
    std::optional<std::string> recipe(const fs::path& folder, std::initializer_list<std::string_view> names, std::string_view target) const;
    std::optional<fs::path> working_folder(const fs::path& folder, std::string_view command, std::string& rest) const;
};

// Walks the tree depth first with its own stack and stops at the first test file. A subfolder or
// file that cannot be read is passed over, while a used-up entry budget ends the scan with no.
bool Verifier::has_test_files(const fs::path& folder) const
{
    auto start = plain_components(folder);
    if (!start)
        return false;
    // The name matters for the Rust rule below: a scan that starts in a folder called "tests"
    // accepts its .rs files at once. An empty path has no name of its own, so the root's is taken.
    std::string start_name = folder.empty() ? root.filename().string() : folder.filename().string();
    struct Pending {
        std::vector<std::string> components;
        std::size_t depth = 0;
        std::string name;
    };
    std::vector<Pending> stack { Pending { *start, 0, start_name } };
    std::size_t examined = 0;
    while (!stack.empty()) {
        auto current = std::move(stack.back());
        stack.pop_back();
        // Folders at depth 4 are still pushed by their parent and dropped here unopened.
        if (current.depth > test_scan_depth)
            continue;
        if (examined >= test_scan_entries)
            return false;
        auto opened = open_folder_path(handle.get(), current.components);
        if (!opened)
            continue;
        bool more = false;
        // Asks for one entry more than the budget has left, so that an overfull folder is noticed:
        // after 500 entries it requests 12, and the twelfth raises the count to 512 and ends the
        // scan. The check above keeps the subtraction from wrapping.
        auto listed = read_folder(opened->get(), test_scan_entries - examined + 1, &more);
        if (!listed)
            continue;
        for (const auto& entry : *listed) {
            // Folders count too, including those whose names are skipped below.
            if (++examined > test_scan_entries)
                return false;
            auto lower = ascii::lower(utf8::lossy_text(entry.name));
            if (entry.kind == EntryKind::Folder) {
                if (!is_skipped_name(lower)) {
                    auto components = current.components;
                    components.push_back(entry.name);
                    stack.push_back(Pending { std::move(components), current.depth + 1, entry.name });
                }
                continue;
            }
            if (entry.kind != EntryKind::File)
                continue;
            if (lower.size() > 4 && lower.starts_with("test_"))
                return true;
            for (auto ending : test_file_endings)
                if (lower.ends_with(ending))
                    return true;
            // Rust unit tests live inside ordinary sources, so outside a "tests" folder the name
            // proves nothing and the content is searched for a test attribute.
            if (lower.ends_with(".rs")) {
                if (current.name == "tests")
                    return true;
                auto file = open_file_at(opened->get(), entry.name);
                if (!file)
                    continue;
                // The extra byte tells a file of exactly 65,536 bytes, which is accepted, from a
                // longer one without reading the longer one whole.
                auto bytes = read_from(file->get(), 0, source_limit + 1);
                if (!bytes || bytes->size() > source_limit || !utf8::is_valid(*bytes))
                    continue;
                if (bytes->find("#[test]") != std::string::npos || bytes->find("#[cfg(test)]") != std::string::npos)
                    return true;
            }
        }
    }
    return false;
}

// Splits "cd 'web' && npm test" into the folder "web" and the rest "npm test". A command without a
// leading "cd" keeps the given folder. The result is relative to the root, and the rest is written
// only on success, so callers must test the result first.
std::optional<fs::path> Verifier::working_folder(const fs::path& folder, std::string_view command, std::string& rest) const
{
    if (!command.starts_with("cd ")) {
        rest = std::string(command);
        return folder;
    }
    auto after = command.substr(3);
    auto and_at = after.find(" && ");
    // A "cd" with nothing after it checks nothing, so it is refused. This also stops a second "cd"
    // in a chain, because verify hands that link over alone.
    if (and_at == std::string_view::npos)
        return std::nullopt;
    auto part = utf8::trim_white_space(after.substr(0, and_at));
    while (!part.empty() && (part.front() == '\'' || part.front() == '"'))
        part.remove_prefix(1);
    while (!part.empty() && (part.back() == '\'' || part.back() == '"'))
        part.remove_suffix(1);
    // Absolute paths are refused, as is a colon, which would appear in a Windows drive prefix.
    if (part.empty() || part.starts_with('/') || part.find(':') != std::string_view::npos)
        return std::nullopt;
    std::error_code error;
    auto base = fs::canonical(root / folder, error);
    if (error)
        return std::nullopt;
    // Resolving links and ".." has to come before the containment tests, otherwise a link in the
    // project could lead outside it. The test against the base also refuses "cd ..", even where
    // the parent is still in the project.
    auto target = fs::canonical(base / fs::path(std::string(part)), error);
    if (error || !is_inside(target, base) || !is_inside(target, root))
        return std::nullopt;
    rest = std::string(after.substr(and_at + 4));
    // The relative form of the root is ".", but this struct writes the root as an empty path,
    // which has_test_files tests for.
    return target.lexically_relative(root) == "." ? fs::path() : target.lexically_relative(root);
}

// Takes "cd web && npm test && npm run lint" as two commands, both judged in "web". The links hold
// no further " && ", so the recursion goes one level deep.
bool Verifier::verify(const fs::path& folder, std::string_view command) const
{
    std::string rest;
    auto working = working_folder(folder, command, rest);
    if (!working)
        return false;
    if (rest.find(" && ") != std::string::npos) {
        std::vector<std::string_view> parts;
        std::string_view text = rest;
        for (std::size_t start = 0;;) {
            auto at = text.find(" && ", start);
            parts.push_back(text.substr(start, (at == std::string_view::npos ? text.size() : at) - start));
            if (at == std::string_view::npos)
                break;
            start = at + 4;
        }
        if (parts.size() > max_chain)
            return false;
        // One unproven link refuses the chain. An empty link, as left by a doubled separator, does
        // so too.
        return std::all_of(parts.begin(), parts.end(), [&](std::string_view part) { return !part.empty() && verify(*working, part); });
    }
    return verify_single(*working, rest);
}

// Looks in the given folder's own package.json, without searching parent folders. The complete
// scripts object is passed along so that a body can refer to its neighbours.
bool Verifier::package_script(const fs::path& folder, std::string_view name) const
{
    if (one_of(name, refused_script_names))
        return false;
    auto text = read_text(folder, "package.json");
    if (!text)
        return false;
    auto manifest = parse_json_value(*text);
    if (!manifest || !manifest->is_object())
        return false;
    auto scripts = manifest->find("scripts");
    if (scripts == manifest->end() || !scripts->is_object())
        return false;
    auto body = scripts->find(std::string(name));
    if (body == scripts->end() || !body->is_string())
        return false;
    return package_body(folder, body->get_ref<const std::string&>(), &*scripts, 0);
}

// Needs one piece that is a proven check; other pieces may be ordinary steps. A reference to a
// script that does not exist, or a script file that cannot be confirmed, refuses the whole body.
bool Verifier::package_body(const fs::path& folder, std::string_view body, const json* scripts, int level) const
{
    if (level > max_nesting || is_non_test_script(body))
        return false;
    bool good = false;
    for (auto raw : command_parts(body, ";\n")) {
        auto piece = utf8::trim_white_space(raw);
        if (piece.empty())
            continue;
        auto words = words_of(piece);
        // Recognises "npm test", "npm run lint" and both with arguments after "--". The short form
        // "yarn lint" is left to pnpm, yarn and bun, since npm needs "run" for a custom script.
        std::optional<std::string_view> referenced;
        if (words.size() >= 2 && one_of(words[0], package_managers)) {
            if (words[1] == "test" && (words.size() == 2 || words[2] == "--"))
                referenced = "test";
            else if (words.size() == 2 && one_of(words[0], { "pnpm", "yarn", "bun" }))
                referenced = words[1];
            else if (words[1] == "run" && words.size() >= 3 && (words.size() == 3 || words[3] == "--"))
                referenced = words[2];
        }
        if (referenced) {
            if (!scripts || !scripts->is_object())
                return false;
            auto found = scripts->find(std::string(*referenced));
            if (found == scripts->end() || !found->is_string())
                return false;
            // A referenced script that is no check leaves the result as it was. In "npm run build
            // && npm run lint", a build body of "vite build" adds nothing and "eslint ." makes the
            // answer yes.
            if (package_body(folder, found->get_ref<const std::string&>(), scripts, level + 1))
                good = true;
            continue;
        }
        if (!is_test_invocation(piece))
            continue;
        // A tool name in the path of a script is not enough, so its file is read as well. Without
        // a slash, as in "node --test", the words themselves are the evidence.
        if (one_of(words[0], { "sh", "bash", "node", "python", "python3" }) && words.size() >= 2 && words[1].find('/') != std::string_view::npos) {
            if (!test_script(folder, words[1]))
                return false;
        } else if (words[0].starts_with("./")) {
            if (!test_script(folder, words[0]))
                return false;
        }
        good = true;
    }
    return good;
}

// The script's text must name a test tool. If its path does too, as "scripts/test.sh" does, that
// is enough; "scripts/ci.sh" also needs test files in the folder. A veto marker such as "npm ci"
// anywhere in the text refuses the script.
bool Verifier::test_script(const fs::path& folder, std::string_view path) const
{
    while (!path.empty() && (path.front() == '\'' || path.front() == '"'))
        path.remove_prefix(1);
    while (!path.empty() && (path.back() == '\'' || path.back() == '"'))
        path.remove_suffix(1);
    while (path.starts_with("./"))
        path.remove_prefix(2);
    if (path.empty() || path.starts_with('/'))
        return false;
    fs::path relative;
    for (std::size_t start = 0; start <= path.size();) {
        auto end = path.find('/', start);
        auto name = path.substr(start, (end == std::string_view::npos ? path.size() : end) - start);
        // Moving one past the end stops the loop, whose bound includes the end itself.
        start = end == std::string_view::npos ? path.size() + 1 : end + 1;
        if (name.empty())
            continue;
        // Refused by name, so the path cannot climb out of the folder. Empty names from doubled
        // slashes are merely skipped.
        if (name == "." || name == "..")
            return false;
        relative /= std::string(name);
    }
    auto text = read_text(folder, relative.string());
    if (!text)
        return false;
    return is_test_invocation(*text) && (is_test_invocation(path) || has_test_files(folder));
}

// Returns the commands of the first rule found, trying the next file name when one is unreadable
// or lacks the target. Prerequisites are not followed. A rule without commands gives an empty
// body, which is_test_invocation then refuses.
std::optional<std::string> Verifier::recipe(const fs::path& folder, std::initializer_list<std::string_view> names, std::string_view target) const
{
    // The colon must follow the target directly, so "test" does not match a rule named
    // "test-all:".
    auto defining = std::string(target) + ":";
    for (auto name : names) {
        auto text = read_text(folder, name);
        if (!text)
            continue;
        std::vector<std::string_view> lines;
        std::string_view all = *text;
        for (std::size_t start = 0; start < all.size();) {
            auto end = all.find('\n', start);
            auto line = all.substr(start, (end == std::string_view::npos ? all.size() : end) - start);
            if (line.ends_with('\r'))
                line.remove_suffix(1);
            lines.push_back(line);
            start = end == std::string_view::npos ? all.size() : end + 1;
        }
        for (std::size_t index = 0; index < lines.size(); ++index) {
            auto line = lines[index];
            auto leading = line.find_first_not_of(" \t");
            if (leading == std::string_view::npos || !line.substr(leading).starts_with(defining))
                continue;
            std::string body;
            // Make allows a command on the rule's own line: "test: ; pytest" starts the body with
            // " pytest".
            if (auto semicolon = line.find(';'); semicolon != std::string_view::npos)
                body = std::string(line.substr(semicolon + 1)) + "\n";
            for (auto next = index + 1; next < lines.size(); ++next) {
                auto following = lines[next];
                // Blank lines do not end a recipe; the first unindented line with text does.
                if (!(following.starts_with('\t') || following.starts_with(' ') || utf8::is_blank(following)))
                    break;
                body += std::string(following) + "\n";
            }
            return body;
        }
    }
    return std::nullopt;
}

// Expects one command without " && ". Shell operators and watch modes are refused first, then the
// leading words select a runner and the evidence it needs. What matches no runner may still be a
// script file, tried last.
bool Verifier::verify_single(const fs::path& folder, std::string_view command) const
{
    auto lowered = ascii::lower(command);
    // "&&" is still possible here, because verify splits only where it has blanks around it:
    // "a&&b" arrives whole.
    for (std::string_view refused : { ";", "|", "`", "$(", "\n", "\r", "&&", "||" })
        if (lowered.find(refused) != std::string::npos)
            return false;
    for (auto word : words_of(lowered))
        if (word == "-w" || word == "watch" || word == "--watch")
            return false;
    auto words = words_of(command);
    auto n = words.size();
    // Missing words read as empty, so the comparisons below need no length checks of their own.
    auto word = [&](std::size_t index) -> std::string_view { return index < n ? words[index] : std::string_view(); };
    auto w1 = word(0), w2 = word(1), w3 = word(2), w4 = word(3);

    // Package managers.
    if (one_of(w1, package_managers)) {
        if (n == 2 && w2 == "test") {
            // Bun has a test runner of its own, so test files suffice without a "test" script.
            if (w1 == "bun" && has_test_files(folder))
                return true;
            return package_script(folder, "test");
        }
        // A three-word form such as "pnpm exec vitest" matches neither this test nor the next and
        // falls through to the runner rules below.
        if (n == 2 && one_of(w1, { "pnpm", "yarn", "bun" }) && w2 != "install")
            return package_script(folder, w2);
        if (n == 3 && w2 == "run")
            return package_script(folder, w3);
    }

    // Kept as a call so that the folder scan runs only for a matching runner, and after the
    // cheaper configuration test where there is one.
    auto tests = [&] { return has_test_files(folder); };
    auto file_name_of = [](std::string_view path) {
        auto slash = path.find_last_of("/\\");
        return slash == std::string_view::npos ? path : path.substr(slash + 1);
    };
    bool pytest_module = w2 == "-m" && (w3 == "pytest" || w3 == "unittest");
    if (w1 == "pytest")
        return tests();
    if ((w1 == "python" || w1 == "python3") && pytest_module)
        return tests();
    // Accepts an interpreter kept in the project, such as ".venv/bin/python -m pytest", provided
    // that file exists. An absolute path is refused.
    if (pytest_module && one_of(file_name_of(w1), { "python", "python3", "python.exe" }) && !w1.starts_with('/'))
        return is_file(folder, w1) && tests();
    if ((w1.ends_with("/pytest") || (w1.size() > 10 && w1.ends_with("\\pytest.exe"))) && !w1.starts_with('/'))
        return is_file(folder, w1) && tests();
    if (one_of(w1, { "uv", "poetry", "pipenv" }) && w2 == "run" && w3 == "pytest")
        return tests();
    if (w1 == "tox")
        return is_file(folder, "tox.ini") && tests();
    if (w1 == "nox")
        return is_file(folder, "noxfile.py") && tests();
    if (w1 == "cargo" && (w2 == "test" || (w2 == "nextest" && w3 == "run")))
        return is_file(folder, "Cargo.toml") && tests();
    if (w1 == "go" && w2 == "test")
        return is_file(folder, "go.mod") && tests();
    bool js_runner = false;
    if (w1 == "npx" && one_of(w2, { "jest", "vitest", "cypress", "playwright" }))
        js_runner = true;
    if ((w1 == "pnpm" || w1 == "yarn") && w2 == "exec" && one_of(w3, { "jest", "vitest", "cypress", "playwright" }))
        js_runner = true;
    if (js_runner)
        return is_file(folder, "package.json") && tests();
    if (w1 == "deno" && w2 == "test")
        return (is_file(folder, "deno.json") || is_file(folder, "deno.jsonc")) && tests();
    if (w1 == "zig" && w2 == "build" && w3 == "test")
        return is_file(folder, "build.zig") && tests();
    // The list of test file endings has none for Elixir, PHP, Swift, Dart or Java sources, so for
    // these a conventional test folder is the evidence.
    if (w1 == "mix" && w2 == "test")
        return is_file(folder, "mix.exs") && is_folder(folder, "test");
    if (w1 == "php" && w2 == "artisan" && w3 == "test")
        return is_file(folder, "artisan") && is_folder(folder, "tests");
    if (w1 == "bundle" && w2 == "exec" && w3 == "rspec")
        return is_file(folder, "Gemfile") && is_folder(folder, "spec");
    if (w1 == "swift" && w2 == "test")
        return is_file(folder, "Package.swift") && is_folder(folder, "Tests");
    if ((w1 == "dart" || w1 == "flutter") && w2 == "test")
        return is_file(folder, "pubspec.yaml") && is_folder(folder, "test");
    if ((w1 == "mvn" || w1 == "./mvnw") && one_of(w2, { "test", "check", "verify" }))
        return is_file(folder, "pom.xml") && is_folder(folder, "src/test");
    if (w1 == "dotnet" && w2 == "test") {
        // The name of a solution or project file is not known in advance, so the folder's entries
        // are listed. Failing to list them leaves the answer at no.
        bool solution = false;
        if (auto opened = open_folder_path(handle.get(), plain_components(folder).value_or(std::vector<std::string> {}))) {
            if (auto listed = read_folder(opened->get(), static_cast<std::size_t>(-1))) {
                for (const auto& entry : *listed) {
                    auto lower = ascii::lower(utf8::lossy_text(entry.name));
                    solution = solution || lower.ends_with(".sln") || lower.ends_with(".csproj");
                }
            }
        }
        return solution && is_folder(folder, "tests");
    }
    // The task name has to contain "test" or "check", as ":app:test" does. The wrapper must also
    // exist before the build script is looked for.
    if (n == 2 && (w1 == "gradle" || w1 == "./gradlew") && (w2.find("test") != std::string_view::npos || w2.find("check") != std::string_view::npos)) {
        if (w1 == "./gradlew" && !is_file(folder, "gradlew"))
            return false;
        return is_file(folder, "build.gradle") || is_file(folder, "build.gradle.kts");
    }
    if (n == 2 && w1 == "make") {
        auto body = recipe(folder, { "Makefile", "makefile", "GNUmakefile" }, w2);
        return body && is_test_invocation(*body);
    }
    if (n == 4 && w1 == "make" && w2 == "-C") {
        std::string rest;
        // Rewriting "make -C sub test" as "cd sub && make test" puts the folder through the same
        // containment rules as a written "cd".
        auto below = working_folder(folder, "cd " + std::string(w3) + " && make " + std::string(w4), rest);
        if (!below || !is_inside(*below, folder))
            return false;
        auto body = recipe(*below, { "Makefile", "makefile", "GNUmakefile" }, w4);
        return body && is_test_invocation(*body);
    }
    if (n == 2 && w1 == "just") {
        auto body = recipe(folder, { "justfile", "Justfile" }, w2);
        return body && is_test_invocation(*body);
    }
    if (n == 2 && w1 == "composer" && !one_of(w2, { "update", "create-project", "install", "require" })) {
        auto text = read_text(folder, "composer.json");
        if (!text)
            return false;
        auto manifest = parse_json_value(*text);
        if (!manifest || !manifest->is_object())
            return false;
        auto scripts = manifest->find("scripts");
        if (scripts == manifest->end() || !scripts->is_object())
            return false;
        // Only a script given as a single string is read; a list of commands is refused.
        auto script = scripts->find(std::string(w2));
        return script != scripts->end() && script->is_string() && is_test_invocation(script->get_ref<const std::string&>());
    }
    // The second word is taken as the script's path, so an option in that place is looked up as a
    // file name.
    if (n >= 2 && one_of(w1, { "bash", "sh", "node", "python", "python3" }))
        return test_script(folder, w2);
    if (w1.starts_with("./"))
        return test_script(folder, w1);
    // Reached after the one-word runners such as "pytest" and "tox", which must not be mistaken
    // for files.
    if (n == 1)
        return test_script(folder, w1);
    return false;
}

}

bool verify_check_command(const fs::path& project, std::string_view command)
{
    std::error_code error;
    auto root = fs::canonical(project, error);
    if (error)
        return false;
    auto handle = open_root(root);
    if (!handle)
        return false;
    Verifier verifier { root, std::move(*handle) };
    return verifier.verify(fs::path(), command);
}

// Splits without judging the rest. When the folder is the project itself, the path comes back as
// the caller wrote it, otherwise in canonical form.
std::optional<std::pair<fs::path, std::string>> split_check_directory(const fs::path& project, std::string_view command)
{
    std::error_code error;
    auto root = fs::canonical(project, error);
    if (error)
        return std::nullopt;
    Verifier verifier { root, FileHandle() };
    std::string rest;
    auto folder = verifier.working_folder(fs::path(), command, rest);
    if (!folder)
        return std::nullopt;
    return std::pair { folder->empty() ? project : root / *folder, std::move(rest) };
}

// The given folder becomes the root here, so its own name counts for the Rust rule.
bool has_test_files(const fs::path& folder)
{
    std::error_code error;
    auto root = fs::canonical(folder, error);
    if (error)
        return false;
    auto handle = open_root(root);
    if (!handle)
        return false;
    Verifier verifier { root, std::move(*handle) };
    return verifier.has_test_files(fs::path());
}

// Also splits at "|", so the commands of a pipe are judged separately. "@echo running; @pytest -q"
// leaves "pytest -q", since "@" is make's silent prefix. The skipped words are in lower case, so
// the text should be lowered first. The results are copies and may outlive the text.
std::vector<std::string> command_segments(std::string_view text)
{
    std::vector<std::string> segments;
    for (auto raw : command_parts(text, ";\n|")) {
        auto piece = utf8::trim_white_space(raw);
        while (piece.starts_with('@'))
            piece = utf8::trim_white_space(piece.substr(1));
        auto is_word = [&](std::string_view word) { return piece == word || piece.starts_with(std::string(word) + " "); };
        if (piece.empty() || is_word("echo") || is_word("printf") || is_word("exit") || piece.starts_with("true") || is_word("rem")
            || piece.starts_with("::"))
            continue;
        segments.emplace_back(piece);
    }
    return segments;
}

// The veto sees the whole text, while tool names are sought in the remaining segments. "echo test
// && ls" is therefore no check: the echo is dropped and "ls" names no tool.
bool is_test_invocation(std::string_view text)
{
    if (is_non_test_script(text))
        return false;
    auto lowered = ascii::lower(utf8::trim_white_space(text));
    for (const auto& segment : command_segments(lowered))
        for (auto keyword : test_keywords)
            if (segment.find(keyword) != std::string::npos)
                return true;
    return false;
}

// Vite without arguments starts its development server, whereas "vite build" ends by itself and is
// not matched.
bool has_bare_vite_part(std::string_view lowered)
{
    for (auto part : command_parts(lowered, ";\n"))
        if (utf8::trim_white_space(part) == "vite")
            return true;
    return false;
}

bool part_starts_with_any(std::string_view lowered, const std::vector<std::string_view>& phrases)
{
    for (auto part : command_parts(lowered, ";\n")) {
        auto start = part.find_first_not_of(" \t\r\f\v");
        if (start == std::string_view::npos)
            continue;
        part.remove_prefix(start);
        // The blank after the phrase keeps to whole words: "next dev --port 3000" matches, "next
        // devtools" does not.
        for (auto phrase : phrases)
            if (part == phrase || (part.starts_with(phrase) && part.size() > phrase.size() && part[phrase.size()] == ' '))
                return true;
    }
    return false;
}

bool is_non_test_script(std::string_view text)
{
    auto lowered = ascii::lower(utf8::trim_white_space(text));
    // Empty text counts as no test, which is how empty scripts and recipes are refused.
    if (lowered.empty())
        return true;
    for (auto marker : non_test_markers)
        if (lowered.find(marker) != std::string::npos)
            return true;
    return part_starts_with_any(lowered, dev_server_commands) || has_bare_vite_part(lowered);
}

}
