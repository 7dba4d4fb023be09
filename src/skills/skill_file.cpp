/*
 * Reads skill files under strict checks and derives from their text what is shown about them. The
 * reader returns text only if the file stayed the same regular file inside its folder from the
 * first look to the last, within the size limit and valid UTF-8. The description comes from the
 * front matter if it names one, otherwise from the first lines of the body, otherwise from the
 * file name. Path checks for identity and for hidden or linked components complete the set.
 */
#include "skills/skill_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/file_handle.hpp"
#include "base/utf8.hpp"
#include "skills/skill_paths.hpp"

namespace tavrin_vazi_lib::skills {

namespace fs = std::filesystem;

namespace {

// Counted in decoded characters, not bytes.
constexpr std::size_t description_limit = 240;

SkillFileIssue issue(const char* code, std::string message)
{
    return SkillFileIssue { code, std::move(message) };
}

// Lines of the text with their line feeds (the last may lack one).
template<typename Each>
void for_each_line(std::string_view text, Each each)
{
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        auto next = end == std::string_view::npos ? text.size() : end + 1;
        // The callback gets the line and the offset just past it, and stops the walk by returning
        // false. For "a\nb" the calls are ("a\n", 2) and ("b", 3); an empty text makes none.
        if (!each(text.substr(start, next - start), next))
            return;
        start = next;
    }
}

// Removes one line ending at most, either "\n" or "\r\n", and also a lone "\r" at the end.
std::string_view without_line_end(std::string_view line)
{
    if (line.ends_with('\n'))
        line.remove_suffix(1);
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    return line;
}

}

bool same_modification_time(const struct ::stat& a, const struct ::stat& b)
{
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// `path` must already be canonical: if resolving it gives anything else, a link now lies on the
// way and the answer is false. Every failure counts as not the same file.
bool is_same_file_in_folder(const fs::path& folder, const fs::path& path, ::dev_t device, ::ino_t inode)
{
    auto resolved = canonical_path(path);
    if (!resolved || *resolved != path || !lies_inside(*resolved, folder))
        return false;
    struct ::stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return false;
    return status.st_dev == device && status.st_ino == inode;
}

std::string utf8_failure_description(std::string_view bytes)
{
    auto check = utf8::check(bytes);
    // An error length means bytes that can never be valid; without one, the text ends in the
    // middle of a character.
    if (check.error_length)
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *check.error_length, check.valid_up_to);
    return fmt::format("incomplete utf-8 byte sequence from index {}", check.valid_up_to);
}

// Metadata is taken before and after the read and compared, so a text mixed from two versions is
// refused. The status returned is the one from before the read.
std::expected<SkillFileText, SkillFileIssue> read_skill_file(const fs::path& folder, const fs::path& path)
{
    auto shown = utf8::path_text(path);
    // Non-blocking, so that a named pipe or a device cannot stall the open.
    FileHandle file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file)
        return std::unexpected(issue("read-error", fmt::format("Could not read {}: {}", shown, system_error_text(errno))));
    SkillFileText result;
    if (::fstat(file.get(), &result.status) != 0)
        return std::unexpected(issue("read-error", system_error_text(errno)));
    const auto& before = result.status;
    if (!S_ISREG(before.st_mode) || !is_same_file_in_folder(folder, path, before.st_dev, before.st_ino))
        return std::unexpected(
            issue("changed-file", fmt::format("{} changed or is not a regular file in the selected folder.", shown)));
    auto too_large = [&] { return issue("file-size-limit", fmt::format("{} is larger than 1 MB", shown)); };
    if (static_cast<std::uint64_t>(before.st_size) > skill_file_limit)
        return std::unexpected(too_large());
    // The size check above can be outdated by now. Asking for one byte more than the limit reveals
    // a file that has grown since.
    auto bytes = read_at_most(file.get(), skill_file_limit + 1);
    if (!bytes)
        return std::unexpected(issue("read-error", bytes.error()));
    if (bytes->size() > skill_file_limit)
        return std::unexpected(too_large());
    struct ::stat after {};
    if (::fstat(file.get(), &after) != 0)
        return std::unexpected(issue("read-error", system_error_text(errno)));
    bool unchanged = after.st_size == before.st_size && same_modification_time(before, after)
        && after.st_mode == before.st_mode && is_same_file_in_folder(folder, path, after.st_dev, after.st_ino);
    if (!unchanged)
        return std::unexpected(
            issue("changed-file", fmt::format("{} changed while its dependencies were read. Try again.", shown)));
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!utf8::is_valid(text))
        return std::unexpected(issue("invalid-utf8",
            fmt::format("Could not read {} as UTF-8: {}", shown, utf8_failure_description(text))));
    result.text.assign(text);
    return result;
}

// Answers the description, if there is one, and a view of the body into the caller's text, which
// must outlive it. Without a complete front matter the body is the whole text, including a byte
// order mark.
std::pair<std::optional<std::string>, std::string_view> split_front_matter(std::string_view text)
{
    std::pair<std::optional<std::string>, std::string_view> none { std::nullopt, text };
    if (text.size() <= 2)
        return none;
    auto rest = text;
    if (rest.starts_with("\xEF\xBB\xBF"))
        rest.remove_prefix(3);
    std::size_t opening;
    if (rest.starts_with("---\n"))
        opening = 4;
    else if (rest.starts_with("---\r\n"))
        opening = 5;
    else
        return none;
    auto block = rest.substr(opening);
    std::optional<std::size_t> body_start;
    std::optional<std::string> description;
    for_each_line(block, [&](std::string_view line, std::size_t next) {
        // Only a line of exactly three dashes closes the block; "--- " or "----" does not. If none
        // follows, the text has no front matter.
        if (line == "---" || line == "---\n" || line == "---\r\n") {
            body_start = next;
            return false;
        }
        return true;
    });
    if (!body_start)
        return none;
    for_each_line(block.substr(0, *body_start), [&](std::string_view line, std::size_t) {
        line = without_line_end(line);
        // Only the first colon splits the line, so `description: "Fix: tests"` gives `Fix: tests`.
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return true;
        if (!ascii::equal_ignoring_case(utf8::trim_white_space(line.substr(0, colon)), "description"))
            return true;
        auto value = utf8::trim_white_space(line.substr(colon + 1));
        while (!value.empty() && (value.front() == '\'' || value.front() == '"'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\'' || value.back() == '"'))
            value.remove_suffix(1);
        // An empty value does not end the search; a later description line may still supply one.
        if (value.empty())
            return true;
        description = std::string(value);
        return false;
    });
    return { std::move(description), block.substr(*body_start) };
}

std::string first_characters(std::string_view text, std::size_t limit)
{
    std::size_t offset = 0;
    // Advances by whole characters, so the cut never splits one: "éa" with limit 1 keeps both
    // bytes of "é".
    for (std::size_t count = 0; count < limit && offset < text.size(); ++count)
        offset += utf8::decode_at(text, offset).second;
    return std::string(text.substr(0, offset));
}

std::string skill_description(std::string_view text, std::string_view file_name)
{
    auto [description, body] = split_front_matter(text);
    if (description)
        return first_characters(*description, description_limit);
    std::string joined;
    int kept = 0;
    for_each_line(body, [&](std::string_view line, std::size_t) {
        auto trimmed = utf8::trim_white_space(without_line_end(line));
        // Blank lines, headings and lines that open an HTML comment do not count towards the three
        // kept lines.
        if (trimmed.empty() || trimmed.starts_with('#') || trimmed.starts_with("<!--"))
            return true;
        if (kept++ > 0)
            joined.push_back(' ');
        joined.append(trimmed);
        return kept < 3;
    });
    if (!joined.empty())
        return first_characters(joined, description_limit);
    return fmt::format("Instructions from {}", file_name);
}

// Looks only at the components below `folder`; a hidden or linked folder above them does not
// matter. A path outside `folder` answers false, so callers must check containment themselves.
bool crosses_hidden_or_link(const fs::path& folder, const fs::path& path)
{
    if (!lies_inside(path, folder))
        return false;
    // The components of `path` past those of `folder`.
    auto part = path.begin();
    for (const auto& component : folder) {
        // A trailing slash gives an empty last component, which has no counterpart in `path`.
        if (component.empty())
            continue;
        while (part != path.end() && part->empty())
            ++part;
        ++part;
    }
    fs::path working = folder;
    for (; part != path.end(); ++part) {
        const auto& name = part->native();
        if (name.empty() || name == ".")
            continue;
        // Steps back, so that later components are looked up where the path really leads.
        if (name == "..") {
            working = working.parent_path();
            continue;
        }
        working /= *part;
        if (utf8::lossy_text(name).starts_with('.'))
            return true;
        struct ::stat status {};
        // A component that cannot be inspected, such as a missing one, does not count as a link.
        if (::lstat(working.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
            return true;
    }
    return false;
}

}
