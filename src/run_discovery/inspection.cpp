#include "run_discovery/inspection.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "run_discovery/helper_answers.hpp"
#include "run_discovery/native_helper.hpp"
#include "run_discovery/project_files.hpp"
#include "run_discovery/provider_failures.hpp"

namespace tavrin_vazi_lib::run_discovery {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::size_t max_requests = 8;
constexpr std::size_t max_path_bytes = 512;
constexpr std::size_t max_query_bytes = 200;
constexpr std::uint64_t max_offset = 2'097'152;
constexpr std::size_t read_excerpt_bytes = 8'192;
constexpr std::size_t list_page = 128;
constexpr std::size_t entries_per_folder = 2'048;
constexpr std::size_t search_folders = 32;
constexpr std::size_t search_files = 64;
constexpr std::size_t search_file_bytes = 32'768;
constexpr std::size_t search_pending = 512;
constexpr std::size_t search_hit_bytes = 8'192;
constexpr std::size_t request_result_bytes = 8'448;
constexpr std::size_t round_bytes = 16'384;
constexpr std::size_t initial_context_bytes = 32'768;
constexpr std::size_t line_limit = 2'000;
constexpr std::size_t snapshot_file_bytes = 16'384;

constexpr std::string_view redacted = "[redacted sensitive setting]";
constexpr std::string_view relative_only = "Use a path relative to the project folder.";
constexpr std::string_view outside_inspectable = "That path is outside the inspectable project files.";
constexpr std::string_view link_refused = "Symbolic links are not followed during project inspection.";
constexpr std::string_view regular_only = "Choose a regular text file.";
constexpr std::string_view binary_refused = "Binary files are not read during discovery.";
constexpr std::string_view locate_refused = "Locate accepts only an executable name, such as python3, love or dotnet.";

bool holds_control_character(std::string_view text)
{
    for (std::size_t offset = 0; offset < text.size();) {
        auto [character, length] = utf8::decode_at(text, offset);
        if (is_control_character(character))
            return true;
        offset += length;
    }
    return false;
}

/// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::size_t boundary_at_or_below(std::string_view text, std::size_t limit)
{
    if (limit >= text.size())
        return text.size();
    while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80)
        --limit;
    return limit;
}

std::string text_of_name(std::string_view name)
{
    return utf8::lossy_text(name);
}

// Lines split at line feeds, a carriage return before one removed.
template<typename Visit>
void for_each_evidence_line(std::string_view text, Visit visit)
{
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        bool last = end == std::string_view::npos;
        auto line = text.substr(start, (last ? text.size() : end) - start);
        if (!last && line.ends_with('\r'))
            line.remove_suffix(1);
        if (last && line.empty() && start == text.size() && start != 0)
            break;
        visit(line);
        if (last)
            break;
        start = end + 1;
    }
}

bool is_ascii_white_space(unsigned char byte)
{
    return byte == ' ' || (byte >= '\t' && byte <= '\r');
}

/// The line without Unicode white space at its end; ASCII is looked at byte by byte.
std::string_view without_trailing_white_space(std::string_view line)
{
    while (!line.empty()) {
        auto last = static_cast<unsigned char>(line.back());
        if (last < 0x80) {
            if (!is_ascii_white_space(last))
                break;
            line.remove_suffix(1);
            continue;
        }
        std::size_t start = line.size() - 1;
        while (start > 0 && line.size() - start < 4 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80)
            --start;
        auto [character, length] = utf8::decode_at(line, start);
        if (start + length != line.size() || !utf8::is_white_space(character))
            break;
        line.remove_suffix(length);
    }
    return line;
}

/// False when no byte can start a control character other than the tab: none below 0x20,
/// no DEL and no lead byte 0xC2 (U+0080 to U+009F are C2 80 to C2 9F).
bool may_hold_control_character(std::string_view line)
{
    for (unsigned char byte : line)
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F || byte == 0xC2)
            return true;
    return false;
}

bool opens_private_key(std::string_view line)
{
    auto begin = line.find("-----BEGIN ");
    return begin != std::string_view::npos && line.find("PRIVATE KEY-----", begin) != std::string_view::npos;
}

bool closes_private_key(std::string_view line)
{
    auto end = line.find("-----END ");
    return end != std::string_view::npos && line.find("PRIVATE KEY-----", end) != std::string_view::npos;
}

// ---- Path resolution --------------------------------------------------------------------

struct ProjectRoot {
    fs::path path;
    FileHandle handle;
};

std::expected<ProjectRoot, std::string> open_project(const fs::path& project)
{
    std::error_code error;
    auto canonical = fs::canonical(project, error);
    if (error)
        return std::unexpected(os_error_text(error.value()));
    auto handle = open_root(canonical);
    if (!handle)
        return std::unexpected(os_error_text(handle.error()));
    return ProjectRoot { std::move(canonical), std::move(*handle) };
}

/// A resolved inspection path: its names below the root, its kind and, for a folder or a
/// regular file, an open descriptor of it.
struct ResolvedPath {
    std::vector<std::string> components;
    EntryKind kind = EntryKind::Folder;
    FileHandle handle;

    std::string relative() const
    {
        std::string text;
        for (const auto& name : components) {
            if (!text.empty())
                text += '/';
            text += text_of_name(name);
        }
        return text;
    }
};

std::string open_failure_text(const OpenFailure& failure)
{
    if (failure.link)
        return std::string(link_refused);
    if (failure.not_regular)
        return std::string(regular_only);
    return os_error_text(failure.error);
}

std::expected<ResolvedPath, std::string> resolve_inspection_path(const ProjectRoot& root, std::string_view requested)
{
    std::string path(requested);
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.starts_with('/') || path.find(':') != std::string::npos)
        return std::unexpected(std::string(relative_only));
    std::vector<std::string> names;
    for (std::size_t start = 0; start <= path.size();) {
        auto end = path.find('/', start);
        auto name = path.substr(start, (end == std::string::npos ? path.size() : end) - start);
        start = end == std::string::npos ? path.size() + 1 : end + 1;
        if (name.empty() || name == ".")
            continue;
        if (name == ".." || is_excluded_entry(text_of_name(name)))
            return std::unexpected(std::string(outside_inspectable));
        names.push_back(std::move(name));
    }
    auto current = open_folder_path(root.handle.get(), {});
    if (!current)
        return std::unexpected(open_failure_text(current.error()));
    ResolvedPath resolved;
    resolved.handle = std::move(*current);
    for (std::size_t index = 0; index < names.size(); ++index) {
        const auto& name = names[index];
        if (index + 1 < names.size()) {
            // A folder on the way: opened as one, never through a link.
            auto next = open_folder_at(resolved.handle.get(), name);
            if (!next)
                return std::unexpected(open_failure_text(next.error()));
            resolved.handle = std::move(*next);
            resolved.components.push_back(name);
            continue;
        }
        auto kind = kind_at(resolved.handle.get(), name);
        if (!kind)
            return std::unexpected(os_error_text(kind.error()));
        if (*kind == EntryKind::Link)
            return std::unexpected(std::string(link_refused));
        if (*kind == EntryKind::Folder) {
            auto next = open_folder_at(resolved.handle.get(), name);
            if (!next)
                return std::unexpected(open_failure_text(next.error()));
            resolved.handle = std::move(*next);
        } else if (*kind == EntryKind::File) {
            // Looked at just now: a FIFO or device is never opened.
            auto file = open_seen_file_at(resolved.handle.get(), name);
            if (!file)
                return std::unexpected(open_failure_text(file.error()));
            resolved.handle = std::move(*file);
        } else {
            resolved.handle = FileHandle();
        }
        resolved.kind = *kind;
        resolved.components.push_back(name);
    }
    return resolved;
}

// ---- Operations ---------------------------------------------------------------------------

std::expected<std::vector<FolderEntry>, std::string> list_inspection_folder(int folder, const std::atomic<bool>& cancelled)
{
    if (cancelled.load(std::memory_order_acquire))
        return std::unexpected(std::string(cancelled_sentence));
    auto listed = read_folder(folder, entries_per_folder, nullptr, &cancelled);
    if (!listed) {
        if (listed.error() == ECANCELED)
            return std::unexpected(std::string(cancelled_sentence));
        return std::unexpected(os_error_text(listed.error()));
    }
    std::vector<FolderEntry> kept;
    for (auto& entry : *listed) {
        if (entry.kind == EntryKind::Link || is_excluded_entry(text_of_name(entry.name)))
            continue;
        kept.push_back(std::move(entry));
    }
    std::sort(kept.begin(), kept.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    return kept;
}

struct Excerpt {
    std::string text;
    bool more = false;
};

/// The excerpt as text, not yet sanitised.
std::expected<Excerpt, std::string> read_raw_excerpt(int file, std::uint64_t offset, std::size_t limit)
{
    auto bytes = read_from(file, offset, limit + 1);
    if (!bytes)
        return std::unexpected(os_error_text(bytes.error()));
    if (bytes->find('\0') != std::string::npos)
        return std::unexpected(std::string(binary_refused));
    bool more = bytes->size() > limit;
    auto kept = std::string_view(*bytes).substr(0, std::min(limit, bytes->size()));
    return Excerpt { utf8::lossy_text(kept), more };
}

std::expected<Excerpt, std::string> read_text_excerpt(int file, std::uint64_t offset, std::size_t limit)
{
    auto excerpt = read_raw_excerpt(file, offset, limit);
    if (excerpt)
        excerpt->text = sanitize_evidence(excerpt->text);
    return excerpt;
}

bool is_ascii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

/// Whether a search of the folded ASCII `query` can hit no line of the sanitised `text`, read
/// from `text` and its fold alone: each sanitised line is then a raw line cut short, a line left
/// out or the redaction marker, so a hit in one is a hit in the raw text or in the marker. Only
/// control characters (whose removal joins what they parted) leave it undecided.
bool misses_sanitised_text(std::string_view text, std::string_view folded, std::string_view query)
{
    if (!is_ascii(query) || utf8::lowercase(redacted).find(query) != std::string::npos)
        return false;
    // The bytes that may start a control character, the line feed and the tab aside (a carriage
    // return before a line feed is looked at on its own).
    static constexpr auto flagged = [] {
        std::array<bool, 256> table {};
        for (int byte = 0; byte < 0x20; ++byte)
            table[byte] = byte != '\t' && byte != '\n';
        table[0x7F] = table[0xC2] = true;
        return table;
    }();
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t at = 0;
    while (at < text.size()) {
        // Eight bytes at once while none of them is below 0x20, DEL or 0xC2.
        if (at + 8 <= text.size()) {
            std::uint64_t word;
            std::memcpy(&word, data + at, 8);
            auto below_space = (word - ones * 0x20) & ~word & highs;
            auto del = ((word ^ (ones * 0x7F)) - ones) & ~(word ^ (ones * 0x7F)) & highs;
            auto c2 = ((word ^ (ones * 0xC2)) - ones) & ~(word ^ (ones * 0xC2)) & highs;
            if ((below_space | del | c2) == 0) {
                at += 8;
                continue;
            }
        }
        auto end = std::min(at + 8, text.size());
        for (; at < end; ++at)
            if (flagged[data[at]] && !(data[at] == '\r' && at + 1 < text.size() && data[at + 1] == '\n'))
                return false;
    }
    return folded.find(query) == std::string_view::npos;
}

std::expected<std::string, std::string> list_operation(const ProjectRoot& root, const Inspection& request, const std::atomic<bool>& cancelled)
{
    auto resolved = resolve_inspection_path(root, request.path);
    if (!resolved)
        return std::unexpected(resolved.error());
    if (resolved->kind != EntryKind::Folder)
        return std::unexpected(os_error_text(ENOTDIR));
    auto entries = list_inspection_folder(resolved->handle.get(), cancelled);
    if (!entries)
        return std::unexpected(entries.error());
    std::string text;
    auto first = request.offset;
    auto end = std::min<std::uint64_t>(first + list_page, entries->size());
    for (auto index = first; index < end; ++index) {
        const auto& entry = (*entries)[static_cast<std::size_t>(index)];
        text += text_of_name(entry.name);
        if (entry.kind == EntryKind::Folder)
            text += '/';
        text += '\n';
    }
    text += fmt::format("[Listed entries {}..{}; at most 2048 directory entries scanned. Use list offset to continue.]\n", first, end);
    return text;
}

std::expected<std::string, std::string> read_operation(const ProjectRoot& root, const Inspection& request)
{
    auto resolved = resolve_inspection_path(root, request.path);
    if (!resolved)
        return std::unexpected(resolved.error());
    if (resolved->kind != EntryKind::File)
        return std::unexpected(std::string(regular_only));
    auto excerpt = read_text_excerpt(resolved->handle.get(), request.offset, read_excerpt_bytes);
    if (!excerpt)
        return std::unexpected(excerpt.error());
    if (excerpt->more)
        excerpt->text += fmt::format("\n[More content: read this file with byte offset {}.]", request.offset + read_excerpt_bytes);
    return std::move(excerpt->text);
}

/// Search ends the whole round when cancelled; that is told apart from a request's failure.
struct SearchOutcome {
    std::expected<std::string, std::string> result;
    bool cancelled = false;
};

SearchOutcome search_operation(const ProjectRoot& root, const Inspection& request, const std::atomic<bool>& cancelled)
{
    auto start = resolve_inspection_path(root, request.path);
    if (!start)
        return { std::unexpected(start.error()) };
    auto query = utf8::lowercase(request.query);
    std::deque<std::string> queue { start->relative() };
    std::size_t folders = 0;
    std::size_t files = 0;
    std::string hits;
    bool stop = false;
    while (!queue.empty() && !stop) {
        if (cancelled.load(std::memory_order_acquire))
            return { std::unexpected(std::string(cancelled_sentence)), true };
        auto relative = std::move(queue.front());
        queue.pop_front();
        auto resolved = resolve_inspection_path(root, relative);
        if (!resolved)
            continue;
        if (resolved->kind == EntryKind::Folder) {
            if (folders == search_folders)
                continue;
            auto entries = list_inspection_folder(resolved->handle.get(), cancelled);
            if (!entries) {
                if (cancelled.load(std::memory_order_acquire))
                    return { std::unexpected(std::string(cancelled_sentence)), true };
                return { std::unexpected(entries.error()) };
            }
            for (const auto& entry : *entries) {
                if (queue.size() >= search_pending)
                    break;
                queue.push_back(relative.empty() ? text_of_name(entry.name) : relative + "/" + text_of_name(entry.name));
            }
            ++folders;
            continue;
        }
        if (resolved->kind != EntryKind::File)
            continue;
        if (files == search_files)
            break;
        ++files;
        auto excerpt = read_raw_excerpt(resolved->handle.get(), 0, search_file_bytes);
        if (!excerpt)
            continue;
        // Most files hold no hit: those are told from their raw text, and only the others are
        // sanitised and searched line by line.
        auto folded = utf8::lowercase(excerpt->text);
        if (misses_sanitised_text(excerpt->text, folded, query))
            continue;
        excerpt->text = sanitize_evidence(excerpt->text);
        // The excerpt is folded once; folding keeps every line feed, so the k-th folded line
        // is the k-th line's fold.
        folded = utf8::lowercase(excerpt->text);
        std::string_view text = excerpt->text;
        std::string_view lowered = folded;
        std::size_t number = 0;
        std::size_t at = 0, folded_at = 0;
        while (at <= text.size() && !stop) {
            auto end = text.find('\n', at);
            auto folded_end = lowered.find('\n', folded_at);
            auto line = text.substr(at, (end == std::string_view::npos ? text.size() : end) - at);
            auto folded_line = lowered.substr(folded_at, (folded_end == std::string_view::npos ? lowered.size() : folded_end) - folded_at);
            ++number;
            if (folded_line.find(query) != std::string_view::npos) {
                hits += fmt::format("{}:{}: {}\n", relative, number, line);
                if (hits.size() >= search_hit_bytes)
                    stop = true;
            }
            if (end == std::string_view::npos || folded_end == std::string_view::npos)
                break;
            at = end + 1;
            folded_at = folded_end + 1;
        }
    }
    hits += "\n[Search is bounded to 32 folders, 64 files and 32 KiB per file. Narrow the path or read a file for more evidence.]";
    return { std::move(hits) };
}

bool is_locatable_name(std::string_view name)
{
    if (name.empty() || name.size() > 80 || name.front() == '.')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    });
}

std::expected<std::string, std::string> locate_operation(const ProjectRoot& root, const Inspection& request)
{
    const auto& name = request.path;
    if (!is_locatable_name(name))
        return std::unexpected(std::string(locate_refused));
    std::vector<fs::path> folders;
    for (const char* environment : { ".venv", "venv", "env" })
        for (const char* sub : { "bin", "Scripts" }) {
            auto resolved = resolve_inspection_path(root, std::string(environment) + "/" + sub);
            if (resolved && resolved->kind == EntryKind::Folder) {
                auto folder = root.path;
                for (const auto& component : resolved->components)
                    folder /= component;
                folders.push_back(std::move(folder));
            }
        }
    if (const char* search = std::getenv("PATH")) {
        std::string_view list(search);
        for (std::size_t start = 0; start <= list.size();) {
            auto end = list.find(':', start);
            auto entry = list.substr(start, (end == std::string_view::npos ? list.size() : end) - start);
            start = end == std::string_view::npos ? list.size() + 1 : end + 1;
            // An empty entry would name the application's own working folder.
            if (!entry.empty())
                folders.emplace_back(entry);
        }
    }
    for (const char* standard : { "/usr/local/bin", "/usr/bin", "/bin", "/opt/homebrew/bin" })
        folders.emplace_back(standard);
    auto bundle = fs::path(name + ".app") / "Contents" / "MacOS";
    folders.push_back(fs::path("/Applications") / bundle);
    if (const char* home = std::getenv("HOME"))
        folders.push_back(fs::path(home) / "Applications" / bundle);
    std::vector<std::string> kept;
    for (const auto& folder : folders) {
        auto candidate = folder / name;
        struct stat seen {};
        // Existence only: nothing is opened or run.
        if (::stat(candidate.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode) || (seen.st_mode & 0111) == 0)
            continue;
        auto text = utf8::path_text(candidate);
        if (std::find(kept.begin(), kept.end(), text) == kept.end())
            kept.push_back(std::move(text));
    }
    if (kept.empty())
        return fmt::format("No installed {} executable found in PATH or standard application locations. A bare command requires this "
                           "runtime to be installed/on PATH.",
            name);
    std::string joined;
    for (const auto& path : kept) {
        if (!joined.empty())
            joined += '\n';
        joined += path;
    }
    return "Installed executable paths (existence checked, not executed):\n" + joined;
}

std::expected<std::string, std::string> round_over(const ProjectRoot& root, const std::vector<Inspection>& requests, const std::atomic<bool>& cancelled)
{
    std::string text;
    for (const auto& request : requests) {
        if (cancelled.load(std::memory_order_acquire))
            return std::unexpected(std::string(cancelled_sentence));
        std::expected<std::string, std::string> result = std::unexpected(std::string());
        switch (request.operation) {
        case InspectionOperation::List: result = list_operation(root, request, cancelled); break;
        case InspectionOperation::Read: result = read_operation(root, request); break;
        case InspectionOperation::Search: {
            auto searched = search_operation(root, request, cancelled);
            if (searched.cancelled)
                return std::unexpected(std::string(cancelled_sentence));
            result = std::move(searched.result);
            break;
        }
        case InspectionOperation::Locate: result = locate_operation(root, request); break;
        }
        if (cancelled.load(std::memory_order_acquire))
            return std::unexpected(std::string(cancelled_sentence));
        auto body = result ? std::move(*result) : "Inspection unavailable: " + result.error();
        body = cap_evidence(std::move(body), request_result_bytes);
        text += fmt::format("\n--- inspection {} ---\n{}\n", inspection_json(request), body);
        if (text.size() >= round_bytes)
            return cap_evidence(std::move(text), round_bytes);
    }
    return text;
}

// ---- Metadata snapshot --------------------------------------------------------------------

constexpr std::string_view root_metadata_names[] = {
    "package.json", "pyproject.toml", "Cargo.toml", "Makefile", "GNUmakefile", "justfile", "Taskfile.yml", "Taskfile.yaml",
    "CMakeLists.txt", "composer.json", "Gemfile", "go.mod", "Package.swift", "Project.toml", "Procfile", "docker-compose.yml",
    "docker-compose.yaml", "compose.yml", "compose.yaml", "manage.py", "mix.exs", "build.gradle", "build.gradle.kts", "pom.xml",
    "README.md", "README", "README.txt", "AGENTS.md", "CONTRIBUTING.md", "DEVELOPMENT.md",
};
constexpr std::size_t manifest_name_count = 24;

bool is_manifest_name(std::string_view lower)
{
    for (std::size_t index = 0; index < manifest_name_count; ++index)
        if (ascii::equal_ignoring_case(lower, root_metadata_names[index]))
            return true;
    return false;
}

bool has_project_file_ending(std::string_view lower)
{
    for (std::string_view ending : { ".sln", ".csproj", ".fsproj", ".vbproj" })
        if (lower.ends_with(ending))
            return true;
    return false;
}

bool is_documentation_name(std::string_view lower)
{
    return lower == "agents.md" || lower == "contributing.md" || lower == "development.md" || lower.starts_with("readme");
}

struct SnapshotCandidate {
    std::vector<std::string> components;
    bool from_root_probe = false;
};

struct SnapshotCancelled { };

}

std::string_view operation_name(InspectionOperation operation)
{
    switch (operation) {
    case InspectionOperation::List: return "list";
    case InspectionOperation::Read: return "read";
    case InspectionOperation::Search: return "search";
    case InspectionOperation::Locate: return "locate";
    }
    return "list";
}

namespace {

std::expected<InspectionOperation, std::string> operation_from(const json& value)
{
    const json* named = &value;
    if (value.is_object()) {
        if (value.size() != 1 || !value.begin().value().is_null())
            return std::unexpected(std::string("an operation object holds exactly one name with the value null"));
        return operation_from(json(value.begin().key()));
    }
    if (!named->is_string())
        return std::unexpected(std::string("the operation is a name: list, read, search or locate"));
    const auto& name = named->get_ref<const std::string&>();
    for (auto operation : { InspectionOperation::List, InspectionOperation::Read, InspectionOperation::Search, InspectionOperation::Locate })
        if (name == operation_name(operation))
            return operation;
    return std::unexpected(fmt::format("unknown operation `{}`, expected one of list, read, search, locate", name));
}

std::expected<std::uint64_t, std::string> offset_from(const json& value)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::unexpected(std::string("the offset is a non-negative integer"));
}

std::expected<Inspection, std::string> inspection_from(const json& value)
{
    Inspection request;
    if (value.is_array()) {
        if (value.size() < 2 || value.size() > 4)
            return std::unexpected(std::string("a request array holds two to four values"));
        auto operation = operation_from(value[0]);
        if (!operation)
            return std::unexpected(operation.error());
        request.operation = *operation;
        if (!value[1].is_string())
            return std::unexpected(std::string("the path is a string"));
        request.path = value[1].get<std::string>();
        if (value.size() > 2) {
            if (!value[2].is_string())
                return std::unexpected(std::string("the query is a string"));
            request.query = value[2].get<std::string>();
        }
        if (value.size() > 3) {
            auto offset = offset_from(value[3]);
            if (!offset)
                return std::unexpected(offset.error());
            request.offset = *offset;
        }
        return request;
    }
    if (!value.is_object())
        return std::unexpected(std::string("a request is an object or an array"));
    bool has_operation = false;
    bool has_path = false;
    for (const auto& [key, member] : value.items()) {
        if (key == "operation") {
            auto operation = operation_from(member);
            if (!operation)
                return std::unexpected(operation.error());
            request.operation = *operation;
            has_operation = true;
        } else if (key == "path") {
            if (!member.is_string())
                return std::unexpected(std::string("the path is a string"));
            request.path = member.get<std::string>();
            has_path = true;
        } else if (key == "query") {
            if (!member.is_string())
                return std::unexpected(std::string("the query is a string"));
            request.query = member.get<std::string>();
        } else if (key == "offset") {
            auto offset = offset_from(member);
            if (!offset)
                return std::unexpected(offset.error());
            request.offset = *offset;
        } else {
            return std::unexpected(fmt::format("unknown field `{}`, expected one of operation, path, query, offset", key));
        }
    }
    if (!has_operation)
        return std::unexpected(std::string("missing field `operation`"));
    if (!has_path)
        return std::unexpected(std::string("missing field `path`"));
    return request;
}

}

std::expected<std::vector<Inspection>, std::string> inspections_from_value(const json& value)
{
    if (!value.is_array())
        return std::unexpected(std::string("the inspection requests are an array"));
    std::vector<Inspection> requests;
    for (const auto& item : value) {
        auto request = inspection_from(item);
        if (!request)
            return std::unexpected(request.error());
        requests.push_back(std::move(*request));
    }
    return requests;
}

std::string inspection_json(const Inspection& request)
{
    nlohmann::ordered_json object;
    object["operation"] = operation_name(request.operation);
    object["path"] = request.path;
    object["query"] = request.query;
    object["offset"] = request.offset;
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<void, std::string> validate_requests(const std::vector<Inspection>& requests)
{
    auto refuse = [] { return std::unexpected(std::string(invalid_request_sentence)); };
    if (requests.size() > max_requests)
        return refuse();
    for (const auto& request : requests) {
        if (request.path.size() > max_path_bytes || holds_control_character(request.path))
            return refuse();
        if (request.query.size() > max_query_bytes || holds_control_character(request.query))
            return refuse();
        if (request.offset > max_offset)
            return refuse();
        if (request.operation == InspectionOperation::Search && utf8::is_blank(request.query))
            return refuse();
    }
    return {};
}

bool is_skipped_name(std::string_view name)
{
    if (name.empty())
        return false;
    if (name.front() == '.')
        return true;
    auto lower = ascii::lower(name);
    for (std::string_view skipped : { "out", "dist", "venv", "build", "vendor", "target", "coverage", "__pycache__", "node_modules",
             "release assets", "release-assets" })
        if (lower == skipped)
            return true;
    return false;
}

bool is_excluded_entry(std::string_view name)
{
    auto lower = ascii::lower(name);
    for (std::string_view visible : { "env", "venv", ".venv", ".nvmrc", ".vscode", ".github", ".gitignore", ".devcontainer",
             ".node-version", ".tool-versions", ".python-version" })
        if (lower == visible)
            return false;
    if (is_skipped_name(name))
        return true;
    // Key and credential files, with the common private-key names and key-store endings.
    for (std::string_view excluded : { "obj", "temp", "logs", "id_rsa", "library", "auth.json", "id_ed25519", "credentials.json",
             "id_ecdsa", "id_dsa" })
        if (lower == excluded)
            return true;
    if (lower.size() >= 4)
        for (std::string_view ending : { ".pem", ".key", ".p12", ".pfx", ".jks", ".ppk" })
            if (lower.ends_with(ending))
                return true;
    return false;
}

bool is_launch_script_name(std::string_view name)
{
    auto dot = name.find('.');
    if (dot == std::string_view::npos)
        return false;
    auto stem = name.substr(0, dot);
    auto extension = name.substr(dot + 1);
    bool stem_ok = false;
    for (std::string_view each : { "run", "dev", "app", "main", "start", "serve", "server" })
        stem_ok = stem_ok || stem == each;
    if (!stem_ok)
        return false;
    for (std::string_view each : { "command", "bat", "cmd", "ps1", "php", "sh", "py", "rb" })
        if (extension == each)
            return true;
    return false;
}

std::string sanitize_evidence(std::string_view text)
{
    std::string out;
    bool first = true;
    bool in_key = false;
    auto emit = [&](std::string_view line) {
        if (!first)
            out += '\n';
        first = false;
        out += line;
    };
    for_each_evidence_line(text, [&](std::string_view line) {
        line = without_trailing_white_space(line);
        if (in_key) {
            if (closes_private_key(line))
                in_key = false;
            return;
        }
        if (opens_private_key(line)) {
            // The whole key block, through its END line, becomes one marker (also when its
            // first line is too long to show).
            emit(redacted);
            in_key = !closes_private_key(line.substr(line.find("-----BEGIN ") + 11));
            return;
        }
        if (line.size() > line_limit)
            return;
        if (is_sensitive_setting_line(line)) {
            emit(redacted);
            return;
        }
        if (!may_hold_control_character(line)) {
            emit(line);
            return;
        }
        std::string kept;
        for (std::size_t offset = 0; offset < line.size();) {
            auto [character, length] = utf8::decode_at(line, offset);
            if (character == U'\t' || !is_control_character(character))
                kept.append(line.substr(offset, length));
            offset += length;
        }
        emit(kept);
    });
    return out;
}

std::optional<std::string> package_json_summary(std::string_view text)
{
    auto parsed = parse_json_value(text);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    json summary = json::object();
    for (const char* key : { "name", "packageManager", "workspaces", "scripts" })
        if (auto found = parsed->find(key); found != parsed->end())
            summary[key] = *found;
    if (summary.empty())
        return std::nullopt;
    return sanitize_evidence(summary.dump(2, ' ', false, json::error_handler_t::replace));
}

std::string cap_evidence(std::string text, std::size_t cap)
{
    if (text.size() <= cap)
        return text;
    text.resize(boundary_at_or_below(text, cap - truncation_note.size()));
    text += truncation_note;
    return text;
}

std::expected<std::string, std::string> inspect(const fs::path& project, const std::vector<Inspection>& requests, const std::atomic<bool>& cancelled)
{
    if (auto valid = validate_requests(requests); !valid)
        return std::unexpected(valid.error());
    auto root = open_project(project);
    if (!root)
        return std::unexpected(root.error());
    return round_over(*root, requests, cancelled);
}

std::expected<std::string, std::string> initial_context(const fs::path& project, const std::atomic<bool>& cancelled)
{
    auto root = open_project(project);
    if (!root)
        return std::unexpected(root.error());
    auto listing = round_over(*root, { Inspection { InspectionOperation::List, ".", "", 0 } }, cancelled);
    if (!listing)
        return std::unexpected(listing.error());
    auto metadata = project_metadata_snapshot(root->path, SnapshotLimits {}, cancelled);
    if (cancelled.load(std::memory_order_acquire))
        return std::unexpected(std::string(cancelled_sentence));
    auto metadata_text = metadata ? std::move(*metadata)
                                  : std::string("No conventional metadata was found. Inspect the source and configuration files to determine "
                                                "how this project starts.");
    return cap_evidence(
        fmt::format("Project root files and folders:\n{}\nInitial configuration/documentation (optional):\n{}", *listing, metadata_text),
        initial_context_bytes);
}

std::expected<std::string, std::string> project_metadata_snapshot(const fs::path& root_path, const SnapshotLimits& limits, const std::atomic<bool>& cancelled)
{
    auto check = [&] {
        if (cancelled.load(std::memory_order_acquire))
            throw SnapshotCancelled {};
    };
    try {
        auto root_handle = open_root(root_path);
        if (!root_handle)
            return std::unexpected(fmt::format("Could not inspect the project folder: {}", os_error_text(root_handle.error())));
        int root = root_handle->get();
        std::vector<SnapshotCandidate> candidates;
        std::set<std::vector<std::string>> seen;
        struct QueuedFolder {
            std::vector<std::string> components;
            std::size_t depth = 0;
        };
        std::deque<QueuedFolder> queue { QueuedFolder {} };
        std::size_t queued = 1;
        std::size_t folders_read = 0;
        std::size_t entries_taken = 0;
        bool truncated = false;

        // Root probe.
        for (auto name : root_metadata_names) {
            check();
            if (candidates.size() >= limits.max_files) {
                truncated = true;
                break;
            }
            auto kind = kind_at(root, std::string(name));
            if (!kind || *kind != EntryKind::File)
                continue;
            std::vector<std::string> path { std::string(name) };
            if (seen.insert(path).second)
                candidates.push_back(SnapshotCandidate { std::move(path), true });
        }

        // Breadth-first walk.
        while (true) {
            if (entries_taken >= limits.max_entries) {
                if (queue.empty())
                    break;
                check();
                truncated = true;
                break;
            }
            if (queue.empty())
                break;
            auto folder = std::move(queue.front());
            queue.pop_front();
            check();
            if (folders_read >= limits.max_folders || candidates.size() >= limits.max_files) {
                truncated = true;
                break;
            }
            ++folders_read;
            auto opened = open_folder_path(root, folder.components);
            bool more = false;
            std::expected<std::vector<FolderEntry>, int> listed = std::unexpected(0);
            if (opened)
                listed = read_folder(opened->get(), limits.max_entries - entries_taken, &more);
            if (!opened || !listed) {
                if (folder.components.empty())
                    return std::unexpected(fmt::format("Could not inspect the project folder: {}",
                        os_error_text(opened ? listed.error() : opened.error().error != 0 ? opened.error().error : ELOOP)));
                continue;
            }
            auto entries = std::move(*listed);
            entries_taken += entries.size();
            if (more)
                truncated = true;
            std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
            for (const auto& entry : entries) {
                check();
                if (entry.kind == EntryKind::Link)
                    continue;
                // Most names are valid UTF-8 already: only the others are copied.
                std::string converted;
                std::string_view name = entry.name;
                if (!utf8::is_valid(name)) {
                    converted = text_of_name(name);
                    name = converted;
                }
                auto lower = ascii::lower(name);
                if (entry.kind == EntryKind::File) {
                    bool taken = is_manifest_name(lower) || has_project_file_ending(lower)
                        || (folder.depth <= 2 && (is_documentation_name(lower) || is_launch_script_name(lower)));
                    if (!taken)
                        continue;
                    auto path = folder.components;
                    path.push_back(entry.name);
                    if (!seen.insert(path).second)
                        continue;
                    if (candidates.size() >= limits.max_files) {
                        truncated = true;
                        break;
                    }
                    candidates.push_back(SnapshotCandidate { std::move(path), false });
                } else if (entry.kind == EntryKind::Folder) {
                    if (folder.depth > 3 || is_skipped_name(name))
                        continue;
                    if (queued < limits.max_folders) {
                        auto path = folder.components;
                        path.push_back(entry.name);
                        queue.push_back(QueuedFolder { std::move(path), folder.depth + 1 });
                        ++queued;
                    } else {
                        truncated = true;
                    }
                }
            }
            if (more)
                break;
            if (entries_taken >= limits.max_entries && !queue.empty()) {
                truncated = true;
                break;
            }
        }

        // Excerpts.
        std::stable_sort(candidates.begin(), candidates.end(), [](const SnapshotCandidate& a, const SnapshotCandidate& b) {
            if (a.from_root_probe != b.from_root_probe)
                return a.from_root_probe;
            return a.components < b.components;
        });
        std::size_t budget = limits.max_bytes >= snapshot_limit_notice.size() ? limits.max_bytes - snapshot_limit_notice.size() : 0;
        std::string output;
        for (const auto& candidate : candidates) {
            check();
            const auto& file_name = candidate.components.back();
            std::string content;
            if (utf8::is_valid(file_name) && is_launch_script_name(ascii::lower(file_name))) {
                content = "[launch script present; contents intentionally omitted]";
            } else {
                std::vector<std::string> parent(candidate.components.begin(), candidate.components.end() - 1);
                auto folder = open_folder_path(root, parent);
                if (!folder)
                    continue;
                auto file = open_file_at(folder->get(), file_name);
                if (!file)
                    continue;
                auto bytes = read_from(file->get(), 0, snapshot_file_bytes + 1);
                if (!bytes)
                    continue;
                bool more = bytes->size() > snapshot_file_bytes;
                auto text = utf8::lossy_text(std::string_view(*bytes).substr(0, std::min(bytes->size(), snapshot_file_bytes)));
                std::optional<std::string> summary;
                if (ascii::equal_ignoring_case(file_name, "package.json"))
                    summary = package_json_summary(text);
                if (summary) {
                    content = std::move(*summary);
                } else {
                    content = sanitize_evidence(text);
                    if (more)
                        content += "\n[File exceeded its byte limit; remaining contents were omitted.]\n";
                }
            }
            if (utf8::is_blank(content))
                continue;
            std::string relative;
            for (const auto& component : candidate.components) {
                if (!relative.empty())
                    relative += '/';
                relative += text_of_name(component);
            }
            auto block = fmt::format("\n--- file: {} ---\n{}\n", relative, content);
            if (output.size() + block.size() > budget) {
                truncated = true;
                break;
            }
            output += block;
        }
        if (utf8::is_blank(output))
            return std::unexpected(std::string("No conventional project metadata was found."));
        if (truncated)
            output.insert(0, snapshot_limit_notice);
        return output;
    } catch (const SnapshotCancelled&) {
        return std::unexpected(std::string(cancelled_sentence));
    }
}

}
