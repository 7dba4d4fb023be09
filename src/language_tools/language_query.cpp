/*
 * Checks a language query and the file it names before either is used. `read_query` turns JSON
 * arguments into a `LanguageToolQuery`, `validate_filters` applies the limits and yields the
 * result count, and `position` converts one-based line and column into the protocol's zero-based
 * form against the file's text. The file comes from `scoped_file`: `scoped_path` checks the names
 * and picks precise error messages, then `read_beneath` opens the path again from the project
 * folder's descriptor. Both split the relative path with `plain_components`, so they agree on what
 * a path may contain.
 */
#include "language_tools/language_query.hpp"

#include <array>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/file_handle.hpp"
#include "base/utf8.hpp"

namespace tavrin_vazi_lib::language_queries {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* path_refused = "Use a project-relative file path without parent-directory or absolute components.";
constexpr const char* project_unavailable = "The thread's project folder is unavailable.";
constexpr const char* file_unavailable = "The requested project file is unavailable.";
constexpr const char* follows_link = "Language queries cannot follow project symlinks or redirected files.";
constexpr const char* outside_project = "Language queries require a file inside this thread's project.";
constexpr const char* unreadable = "Could not read the requested project file.";
constexpr const char* not_utf8 = "Language queries require a UTF-8 source file.";

// The order is part of the contract: `assign` switches on the index, and the array form of the
// arguments follows it. Adding or moving a key means changing both that switch and the count in
// the length error.
constexpr std::array<const char*, 7> keys { "operation", "path", "line", "column", "maxResults", "pathFilter", "nameFilter" };

std::optional<QueryOperation> operation_of(std::string_view name)
{
    if (name == "definition")
        return QueryOperation::definition;
    if (name == "references")
        return QueryOperation::references;
    if (name == "hover")
        return QueryOperation::hover;
    if (name == "symbols")
        return QueryOperation::symbols;
    return std::nullopt;
}

std::string invalid(std::string_view key, std::string_view expected)
{
    return "invalid type for `" + std::string(key) + "`, expected " + std::string(expected);
}

/// An unsigned integer no larger than `largest`; null counts as absent.
std::expected<std::optional<std::uint64_t>, std::string> whole(const json& value, std::string_view key, std::uint64_t largest)
{
    if (value.is_null())
        return std::nullopt;
    // A parsed non-negative number is held as unsigned, but a value built in code may be signed,
    // so signed ones pass when not below zero. A float such as 1.0 is refused.
    if (!value.is_number_integer() || (!value.is_number_unsigned() && value.get<std::int64_t>() < 0))
        return std::unexpected(invalid(key, "an unsigned integer"));
    auto number = value.get<std::uint64_t>();
    if (number > largest)
        return std::unexpected("invalid value for `" + std::string(key) + "`: out of range");
    return number;
}

std::expected<std::optional<std::string>, std::string> text(const json& value, std::string_view key)
{
    if (value.is_null())
        return std::nullopt;
    if (!value.is_string())
        return std::unexpected(invalid(key, "a string"));
    return value.get<std::string>();
}

/// Sets one member of the record from its value.
std::expected<void, std::string> assign(LanguageToolQuery& query, std::size_t index, const json& value, bool& has_operation, bool& has_path)
{
    std::string_view key = keys[index];
    switch (index) {
    case 0: {
        // Unlike the optional members, a null operation or path is an error here.
        if (!value.is_string())
            return std::unexpected(invalid(key, "a string"));
        auto operation = operation_of(value.get_ref<const std::string&>());
        if (!operation)
            return std::unexpected("unknown variant `" + value.get<std::string>() + "`");
        query.operation = *operation;
        has_operation = true;
        return {};
    }
    case 1: {
        if (!value.is_string())
            return std::unexpected(invalid(key, "a string"));
        query.path = value.get<std::string>();
        has_path = true;
        return {};
    }
    case 2:
    case 3: {
        // The bound makes the narrowing below lossless: 4294967295 passes and 4294967296 is out of
        // range.
        auto number = whole(value, key, 0xffffffffULL);
        if (!number)
            return std::unexpected(number.error());
        (index == 2 ? query.line : query.column) = number->transform([](std::uint64_t n) { return static_cast<std::uint32_t>(n); });
        return {};
    }
    case 4: {
        // Any 64-bit value passes at this stage; the range of 1 to 1000 belongs to
        // `validate_filters`.
        auto number = whole(value, key, UINT64_MAX);
        if (!number)
            return std::unexpected(number.error());
        query.max_results = *number;
        return {};
    }
    default: {
        auto given = text(value, key);
        if (!given)
            return std::unexpected(given.error());
        (index == 5 ? query.path_filter : query.name_filter) = std::move(*given);
        return {};
    }
    }
}

// Steps by the decoded length of each character, so `decode_at` has to report at least one byte
// for the loop to advance.
template<typename Visit>
void each_character(std::string_view text, Visit visit)
{
    for (std::size_t at = 0; at < text.size();) {
        auto [character, length] = utf8::decode_at(text, at);
        visit(character);
        at += length;
    }
}

// Looks at code points, not bytes. The letter U+00C0 is stored as C3 80, and its second byte would
// look like a control if bytes were compared; U+0085 is one and is found.
bool has_control(std::string_view value)
{
    bool found = false;
    each_character(value, [&](char32_t c) { found = found || c <= 0x1f || (c >= 0x7f && c <= 0x9f); });
    return found;
}

/// The plain name components of a relative path, or nothing when it is refused.
std::optional<std::vector<std::string>> plain_components(std::string_view relative)
{
    // An embedded NUL would cut the name short once it is passed on as a C string, so the name
    // checked would differ from the one opened.
    if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::vector<std::string> parts;
    bool first = true;
    // Empty pieces are skipped and a dot is dropped unless it comes first: "src//./a.cpp" gives
    // "src" and "a.cpp", while "./a.cpp" is refused. Any ".." is refused, even in "a/../b", which
    // would stay inside. The loop also runs with `start` at the very end, which handles a trailing
    // slash.
    std::size_t start = 0;
    while (start <= relative.size()) {
        auto end = relative.find('/', start);
        auto part = relative.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!part.empty()) {
            if (part == "..")
                return std::nullopt;
            if (part == ".") {
                if (first)
                    return std::nullopt;
            } else {
                parts.emplace_back(part);
            }
            first = false;
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    if (parts.empty())
        return std::nullopt;
    return parts;
}

/// Opens the file beneath the project folder without following any link: openat2 where the
/// kernel has it, else one O_NOFOLLOW step per component.
FileHandle open_beneath(int project, const std::vector<std::string>& parts)
{
    std::string joined;
    for (const auto& part : parts) {
        if (!joined.empty())
            joined += '/';
        joined += part;
    }
    // Zeroed as a whole because the kernel rejects a non-zero mode when no file is being created.
    open_how how {};
    // Without `O_NONBLOCK`, opening a named pipe would wait for a writer; `read_beneath` sorts out
    // non-regular files after the open.
    how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    // `O_NOFOLLOW` covers the last component alone; these flags refuse links at any depth and any
    // step out of the folder.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long opened = ::syscall(SYS_openat2, project, joined.c_str(), &how, sizeof how);
    if (opened >= 0)
        return FileHandle(static_cast<int>(opened));
    // These codes mean the call itself is not usable here: a kernel without it, a sandbox filter
    // that denies it, or an unsupported structure size. Other codes, such as the one for a link on
    // the way, are real refusals and must not reach the fallback.
    if (errno != ENOSYS && errno != EPERM && errno != E2BIG)
        return FileHandle();
    // A duplicate, because `current` is replaced at each step while `project` stays with the
    // caller.
    FileHandle current(::fcntl(project, F_DUPFD_CLOEXEC, 0));
    for (std::size_t index = 0; current && index < parts.size(); ++index) {
        bool last = index + 1 == parts.size();
        // On a link, `O_PATH` with `O_NOFOLLOW` would open the link itself; `O_DIRECTORY` makes
        // that fail. The walk also relies on `plain_components` having refused "..", which
        // `openat` would follow upwards.
        int flags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | (last ? (O_RDONLY | O_NONBLOCK) : (O_PATH | O_DIRECTORY));
        current = FileHandle(::openat(current.get(), parts[index].c_str(), flags));
    }
    return current;
}

}

std::string_view operation_name(QueryOperation operation)
{
    switch (operation) {
    case QueryOperation::definition:
        return "definition";
    case QueryOperation::references:
        return "references";
    case QueryOperation::hover:
        return "hover";
    case QueryOperation::symbols:
        return "symbols";
    }
    // Reached only by a value outside the four enumerators.
    return "definition";
}

std::expected<LanguageToolQuery, std::string> read_query(const json& arguments)
{
    LanguageToolQuery query;
    bool has_operation = false;
    bool has_path = false;
    if (arguments.is_array()) {
        // The positional form needs all seven places, with null for an absent option, as in
        // ["hover", "src/a.cpp", 3, 5, null, null, null].
        if (arguments.size() != keys.size())
            return std::unexpected("invalid length " + std::to_string(arguments.size()) + ", expected 7 elements");
        for (std::size_t index = 0; index < keys.size(); ++index)
            if (auto set = assign(query, index, arguments[index], has_operation, has_path); !set)
                return std::unexpected(set.error());
    } else if (arguments.is_object()) {
        for (const auto& [key, value] : arguments.items()) {
            std::size_t index = 0;
            while (index < keys.size() && key != keys[index])
                ++index;
            // An unknown name ends the reading, so a misspelt option is reported and not silently
            // dropped.
            if (index == keys.size())
                return std::unexpected("unknown field `" + key + "`");
            if (auto set = assign(query, index, value, has_operation, has_path); !set)
                return std::unexpected(set.error());
        }
    } else {
        return std::unexpected(std::string("invalid type, expected a language query"));
    }
    if (!has_operation)
        return std::unexpected(std::string("missing field `operation`"));
    if (!has_path)
        return std::unexpected(std::string("missing field `path`"));
    return query;
}

// Replaces the detailed reason with one general sentence and passes a good query through
// unchanged.
std::expected<LanguageToolQuery, std::string> invalid_query_arguments(std::expected<LanguageToolQuery, std::string> read)
{
    if (!read)
        return std::unexpected(std::string("The language query arguments are invalid."));
    return read;
}

// Returns the number of results to use; which filters are allowed depends on the operation, and a
// filter that does not apply is an error, not ignored.
std::expected<std::uint64_t, std::string> validate_filters(const LanguageToolQuery& query)
{
    if (query.max_results && (*query.max_results < 1 || *query.max_results > 1000))
        return std::unexpected(std::string("maxResults must be between 1 and 1000."));
    if (query.name_filter && query.operation != QueryOperation::symbols)
        return std::unexpected(std::string("nameFilter is supported only for symbol queries."));
    if (query.path_filter && query.operation == QueryOperation::hover)
        return std::unexpected(std::string("pathFilter is supported for definitions, references and symbols."));
    // The size is in bytes, so 128 two-byte letters just fit. An absent filter passes, while one
    // that is present but empty does not.
    for (const auto* filter : { &query.path_filter, &query.name_filter })
        if (*filter && ((*filter)->empty() || (*filter)->size() > 256 || has_control(**filter)))
            return std::unexpected(std::string("Filters must contain 1 to 256 bytes without control characters."));
    return query.max_results.value_or(50);
}

std::expected<std::optional<json>, std::string> position(const LanguageToolQuery& query, std::string_view text)
{
    if (query.operation == QueryOperation::symbols) {
        if (query.line || query.column)
            return std::unexpected(std::string("Symbol queries do not accept a line or column."));
        return std::nullopt;
    }
    if (!query.line || *query.line == 0)
        return std::unexpected(std::string("A one-based line is required."));
    if (!query.column || *query.column == 0)
        return std::unexpected(std::string("A one-based UTF-16 column is required."));
    std::size_t start = 0;
    for (std::uint32_t line = 1; line < *query.line; ++line) {
        auto feed = text.find('\n', start);
        if (feed == std::string_view::npos)
            return std::unexpected(std::string("The requested line is outside the source file."));
        start = feed + 1;
    }
    auto end = text.find('\n', start);
    auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // With CRLF endings the carriage return belongs to the line break, so it must not count as a
    // column.
    while (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    std::uint64_t wanted = *query.column - 1;
    std::uint64_t units = 0;
    // The visitor compares only after a character, so the place before the first one has to be
    // accepted here; without this, column 1 would fail.
    bool valid = wanted == 0;
    each_character(line, [&](char32_t c) {
        // Characters above U+FFFF take two UTF-16 units. In a line of "a", an emoji and "b", the
        // totals are 1, 3 and 4: column 3 wants 2 units and falls inside the emoji, so it is
        // refused, column 4 stands before "b", and column 5 after it is still valid.
        units += c > 0xffff ? 2 : 1;
        valid = valid || units == wanted;
    });
    if (!valid)
        return std::unexpected(std::string("The requested UTF-16 column is outside the line or splits a character."));
    return json { { "character", *query.column - 1 }, { "line", *query.line - 1 } };
}

std::expected<ScopedPath, std::string> scoped_path(const fs::path& project, std::string_view relative)
{
    auto parts = plain_components(relative);
    if (!parts)
        return std::unexpected(std::string(path_refused));
    std::error_code error;
    // Resolves links in the project's own path, which are allowed; the ban on links starts beneath
    // it.
    auto folder = fs::canonical(project, error);
    if (error || !fs::is_directory(folder, error) || error)
        return std::unexpected(std::string(project_unavailable));
    auto walked = folder;
    for (const auto& part : *parts) {
        walked /= part;
        struct stat status {};
        // `lstat` looks at the entry itself, so a link is noticed at any depth, even when it
        // points back into the project.
        if (::lstat(walked.c_str(), &status) != 0)
            return std::unexpected(std::string(file_unavailable));
        if (S_ISLNK(status.st_mode))
            return std::unexpected(std::string(follows_link));
    }
    auto file = fs::canonical(walked, error);
    if (error)
        return std::unexpected(std::string("Could not resolve the requested project file."));
    struct stat status {};
    // A second test on the resolved path: it must lie beneath the folder and be a regular file,
    // which rules out directories, pipes and devices.
    if (!relative_path(file, folder) || file == folder || ::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::unexpected(std::string(outside_project));
    return ScopedPath { folder, file };
}

std::expected<ScopedFile, std::string> scoped_file(const fs::path& project, std::string_view relative)
{
    auto scoped = scoped_path(project, relative);
    if (!scoped)
        return std::unexpected(scoped.error());
    // The checks above read names; the file is opened from the canonical folder's descriptor
    // beneath it without any link, so a folder swapped for a link in between fails the open
    // rather than sending a file from outside the project.
    auto text = read_beneath(scoped->project, relative);
    if (!text)
        return std::unexpected(text.error());
    return ScopedFile { scoped->project, scoped->file, std::move(*text) };
}

// Expects a path that is already canonical: `O_NOFOLLOW` on the folder refuses a link only as its
// last component. It splits `relative` itself and so can be called without `scoped_path`.
std::expected<std::string, std::string> read_beneath(const fs::path& canonical_project, std::string_view relative)
{
    auto parts = plain_components(relative);
    if (!parts)
        return std::unexpected(std::string(path_refused));
    FileHandle folder(::open(canonical_project.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!folder)
        return std::unexpected(std::string(unreadable));
    auto file = open_beneath(folder.get(), *parts);
    if (!file)
        return std::unexpected(std::string(unreadable));
    // Asks the open descriptor and not the name, so what is checked is the same file that is read.
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::unexpected(std::string(outside_project));
    // The flag served only to keep the open from waiting; the reading goes on in the normal mode.
    int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0)
        (void)::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    // Asks for one byte beyond the limit, so an oversized file shows itself without being read
    // whole and one exactly at the limit passes.
    auto bytes = read_at_most(file.get(), source_limit + 1);
    if (!bytes)
        return std::unexpected(std::string(not_utf8));
    std::string text(bytes->begin(), bytes->end());
    if (!utf8::is_valid(text))
        return std::unexpected(std::string(not_utf8));
    if (text.size() > source_limit)
        return std::unexpected(std::string("This source file exceeds the 1 MiB language-query limit."));
    return text;

}

// Compares whole components, so "/work/app2/x" is not beneath "/work/app", as a comparison of text
// prefixes would have it. "/work/app/src/a.cpp" gives "src/a.cpp". Equal paths give an empty
// string and not nothing, which is why `scoped_path` tests for the folder itself separately.
std::optional<std::string> relative_path(const fs::path& file, const fs::path& folder)
{
    auto file_text = fs::path(utf8::lossy_text(file.native()));
    auto folder_text = fs::path(utf8::lossy_text(folder.native()));
    auto at = file_text.begin();
    for (const auto& part : folder_text) {
        // A trailing slash shows up as an empty last component and must not count as a mismatch.
        if (part.empty())
            continue;
        while (at != file_text.end() && at->empty())
            ++at;
        if (at == file_text.end() || *at != part)
            return std::nullopt;
        ++at;
    }
    std::string joined;
    for (; at != file_text.end(); ++at) {
        if (at->empty())
            continue;
        if (!joined.empty())
            joined += '/';
        joined += at->native();
    }
    return joined;
}

}
