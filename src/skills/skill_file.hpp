#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sys/stat.h>

namespace tavrin_vazi_lib::skills {

/// The most bytes a skill file or a document of one may hold.
inline constexpr std::size_t skill_file_limit = 1'048'576;

/// Why a skill file could not be read: a fixed code ("read-error", "file-size-limit",
/// "changed-file", "invalid-utf8") that callers decide by, and the user's sentence.
struct SkillFileIssue {
    std::string code;
    std::string message;
};

/// A skill file's text with the status its open file reported before the read.
struct SkillFileText {
    std::string text;
    struct ::stat status {};
};

/// Reads a Markdown file of the skills folder `folder` (canonical): at most 1 MiB, never
/// through a link, never a file that is replaced or changes while it is read.
std::expected<SkillFileText, SkillFileIssue> read_skill_file(const std::filesystem::path& folder,
    const std::filesystem::path& path);

/// True when `path` is canonical, lies inside `folder` and still names that file.
bool is_same_file_in_folder(const std::filesystem::path& folder, const std::filesystem::path& path,
    ::dev_t device, ::ino_t inode);

/// True when two statuses tell the same modification time to the nanosecond.
bool same_modification_time(const struct ::stat& a, const struct ::stat& b);

/// The leading front-matter block's description (if it has one) and the text after the
/// block (the whole text when there is none).
std::pair<std::optional<std::string>, std::string_view> split_front_matter(std::string_view text);

/// At most `limit` characters of valid UTF-8 text, never cut inside one.
std::string first_characters(std::string_view text, std::size_t limit);

/// The description of a skill: its front matter's, else its first three plain lines,
/// else "Instructions from {file_name}"; at most 240 characters.
std::string skill_description(std::string_view text, std::string_view file_name);

/// True when the part of `path` below `folder` passes through a hidden name or a link.
bool crosses_hidden_or_link(const std::filesystem::path& folder, const std::filesystem::path& path);

/// "Could not read {} as UTF-8: {}"'s second part: where the bytes stop being UTF-8.
std::string utf8_failure_description(std::string_view bytes);

}
