/*
 * Maps file names to catalogue rows, for one path or for a whole project tree. Both uses
 * lower-case the name and then test it against a row's suffixes; the project walk also recognises
 * marker files by their exact names. The walk keeps its own stack of folders, reads names and file
 * status but no contents, and gathers ids in a set, so repeated finds cost nothing. Entries it
 * cannot open or inspect are passed over, and only a bad starting folder is an error.
 */
#include "language_tools/detection.hpp"

#include <array>
#include <cerrno>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/utf8.hpp"

namespace tavrin_vazi_lib::language_tools {

namespace fs = std::filesystem;

namespace {

// Counts entries of every kind over the whole walk, including links and folders that are not
// entered.
constexpr std::size_t entry_limit = 6000;
// The project root has depth 0. A file at a/b/c/d/x below it is still seen, since folder d has
// depth 4 and is listed, but a folder inside d is not entered.
constexpr int deepest_listed = 4;

// Compared with exact case: "build" is skipped while "Build" is entered.
constexpr std::array<std::string_view, 15> skipped_folders { "bin", "obj", "dist", "venv", "Temp", "build", "target",
    "vendor", "Library", "coverage", "Packages", "__pycache__", "node_modules", "release-assets", "RELEASE ASSETS" };

// The id has to equal a catalogue row's id; a marker whose id matches no row adds nothing to the
// result.
struct Marker {
    std::string_view id;
    std::string_view name;
};

constexpr std::array<Marker, 13> markers { { { "typescript", "tsconfig.json" }, { "typescript", "jsconfig.json" },
    { "typescript", "package.json" }, { "python", "pyproject.toml" }, { "python", "Pipfile" },
    { "python", "requirements.txt" }, { "php", "composer.json" }, { "rust", "Cargo.toml" }, { "go", "go.mod" },
    { "cpp", "CMakeLists.txt" }, { "swift", "Package.swift" }, { "dart", "pubspec.yaml" }, { "zig", "build.zig.zon" } } };

bool never_entered(std::string_view name)
{
    if (name.starts_with('.'))
        return true;
    for (auto skipped : skipped_folders)
        if (name == skipped)
            return true;
    return false;
}

/// The last component of a path text, ignoring trailing separators.
std::string_view final_name(std::string_view path)
{
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    // A path of only "/" leaves an empty name here, which lowered_name then rejects. "/a/b.x//"
    // has already become "/a/b.x" and gives "b.x".
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

/// The name with ASCII letters lower-cased, or nothing for a name no row can claim.
std::optional<std::string> lowered_name(std::string_view name)
{
    if (name.empty() || name == "/" || name == "." || name == ".." || !utf8::is_valid(name))
        return std::nullopt;
    std::string lower(name);
    // Bytes of multi-byte UTF-8 characters lie outside A to Z, so they pass through unchanged.
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// Expects a name that is already lower-cased, and the row's suffixes must be lower-case to match.
// The first matching suffix in the row wins, so a longer suffix has to stand before a shorter one
// that it ends with. "Dockerfile.dev" arrives as "dockerfile.dev" and is claimed by the docker row
// before its suffixes are tried.
std::optional<std::string_view> language_for_lowered(const LanguageToolSpec& row, std::string_view lower)
{
    if (row.id == "docker" && (lower == "dockerfile" || (lower.size() > 10 && lower.starts_with("dockerfile."))))
        return std::string_view("dockerfile");
    for (const auto& [suffix, language] : row.extensions)
        if (lower.ends_with(suffix))
            return language;
    return std::nullopt;
}

std::optional<std::string> language_for_name(const LanguageToolSpec& row, std::string_view name)
{
    auto lower = lowered_name(name);
    if (!lower)
        return std::nullopt;
    return language_for_lowered(row, *lower).transform([](std::string_view language) { return std::string(language); });
}

}

std::optional<std::string> language_for_file(const LanguageToolSpec& row, std::string_view path)
{
    return language_for_name(row, final_name(path));
}

// The returned pointer refers to the catalogue's own row, so the caller must not free it; the
// language is an owned string.
std::optional<std::pair<const LanguageToolSpec*, std::string>> tool_for_file(std::string_view path)
{
    for (const auto& row : catalog())
        if (auto language = language_for_file(row, path))
            return std::make_pair(&row, std::move(*language));
    return std::nullopt;
}

std::expected<Detection, std::string> detect_project(std::string_view folder)
{
    if (folder.empty() || folder.front() != '/')
        return std::unexpected("Language tool setup requires an absolute project folder.");
    std::string text(folder);
    struct stat status {};
    // An embedded zero byte would end the C string early, and lstat would then check a different,
    // shorter path.
    if (text.find('\0') != std::string::npos || ::lstat(text.c_str(), &status) != 0)
        return std::unexpected("The project folder is unavailable.");
    if (!S_ISDIR(status.st_mode))
        return std::unexpected("Language tool setup requires a real project folder, not a link.");
    std::error_code error;
    // Links among the parent folders are allowed and resolved here, so the reported root can
    // differ from the text passed in.
    auto canonical = fs::canonical(fs::path(text), error);
    if (error)
        return std::unexpected("Could not resolve the project folder.");

    Detection found { canonical, {} };
    // The folder pushed last is listed first, so when the entry limit strikes, folders queued
    // earlier may not have been listed at all.
    std::vector<std::pair<fs::path, int>> stack { { canonical, 0 } };
    std::size_t counted = 0;
    while (!stack.empty()) {
        auto [current, depth] = std::move(stack.back());
        stack.pop_back();
        // O_NOFOLLOW makes the open fail if the folder was replaced by a link after it was queued.
        // A folder that cannot be opened is skipped, so an unreadable root gives an empty set, not
        // an error.
        int descriptor = ::open(current.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0)
            continue;
        // On success the stream owns the descriptor and closedir closes both; on failure the
        // descriptor is still ours to close.
        DIR* listing = ::fdopendir(descriptor);
        if (!listing) {
            ::close(descriptor);
            continue;
        }
        while (true) {
            errno = 0;
            auto* entry = ::readdir(listing);
            if (!entry)
                break;
            std::string_view name(entry->d_name);
            if (name == "." || name == "..")
                continue;
            // Entry 6001 ends the whole walk, and the ids gathered so far are returned as a normal
            // success.
            if (++counted > entry_limit) {
                ::closedir(listing);
                return found;
            }
            // Looked up relative to the open folder and without following links. A link is
            // therefore neither a folder nor a regular file below, and is ignored.
            struct stat entry_status {};
            if (::fstatat(::dirfd(listing), entry->d_name, &entry_status, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISDIR(entry_status.st_mode)) {
                // The lossy text serves only the comparison with the skipped names; the raw bytes
                // go into the path, so a name that is not valid UTF-8 can still be opened.
                if (depth < deepest_listed && !never_entered(utf8::lossy_text(name)))
                    stack.emplace_back(current / std::string(name), depth + 1);
            } else if (S_ISREG(entry_status.st_mode)) {
                // The name is lower-cased once for all rows.
                // The name is lower-cased once, and looked up once among the marker files
                // (each marker names one tool).
                auto lower = lowered_name(name);
                std::string_view marked;
                for (const auto& marker : markers)
                    if (marker.name == name)
                        marked = marker.id;
                for (const auto& row : catalog()) {
                    // A marker hit settles only its own row. The other rows are still tested by
                    // suffix, so one file can add several ids.
                    if (!marked.empty() && row.id == marked) {
                        found.ids.emplace(row.id);
                        continue;
                    }
                    if (lower && language_for_lowered(row, *lower))
                        found.ids.emplace(row.id);
                }
            }
        }
        ::closedir(listing);
    }
    return found;
}

}
