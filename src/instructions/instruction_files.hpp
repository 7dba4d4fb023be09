#pragma once

// The agents' Markdown instruction files: Claude's "CLAUDE.md", Codex's "AGENTS.override.md"
// and "AGENTS.md". Every byte of instruction text that reaches the page is read here: one
// regular file of at most 32 KiB, opened through a path without links, valid UTF-8 and
// unchanged while it was read, with a revision that the global save compares.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace tavrin_vazi_lib::instruction_files {

/// Both a path and a file's content are at most this many bytes.
inline constexpr std::size_t instruction_limit = 32768;

enum class InstructionFileStatus {
    Ready,
    Missing,
    Empty,
    Unreadable,
    TooLarge,
    InvalidUtf8,
    InvalidPath,
    OutsideProject,
    NotRegularFile,
};

std::string_view status_name(InstructionFileStatus status);

/// Why a read failed: the user's sentence and the status the record shows.
struct ReadFailure {
    std::string sentence;
    InstructionFileStatus status = InstructionFileStatus::Unreadable;
};

/// The record the page receives for one file.
struct InstructionFileState {
    std::string provider;
    std::string path;
    std::string name;
    std::optional<std::string> content;
    std::optional<std::string> revision;
    InstructionFileStatus status = InstructionFileStatus::Missing;
    std::optional<std::string> error;

    /// A "missing" record of the path as the caller named it; `global` labels it "Global {}".
    static InstructionFileState make(std::string_view provider, std::string_view path, bool global);
    /// The record failed with `failure`: no content, no revision.
    static InstructionFileState fail(InstructionFileState state, const ReadFailure& failure);

    nlohmann::ordered_json to_json() const;
};

/// A successful safe read.
struct InstructionFileRead {
    std::string content;
    std::string revision;
    std::string canonical_path;
    /// The file's status as its descriptor reported it after the read.
    struct stat metadata {};
};

/// The failure of an operating-system error number.
ReadFailure io_failure(int error);

/// The 88-byte identity of a file's status that the revision covers.
std::array<std::uint8_t, 88> stat_fingerprint(const struct stat& metadata);

/// Reads one instruction file; `project_root` (canonical) confines it to a project.
std::expected<InstructionFileRead, ReadFailure> read_instruction_file(
    std::string_view path, const std::optional<std::string>& project_root);

/// Opens a canonical path component by component without following any link.
std::expected<int, ReadFailure> open_without_symlinks(
    std::string_view path, const std::optional<std::string>& project_root);

/// Reads an open descriptor (not closed here) under the size and stability rules.
std::expected<InstructionFileRead, ReadFailure> read_open_file(int fd, std::string_view canonical_path);

/// The record of one file: "ready", "empty" or the failure.
InstructionFileState read_file_state(std::string_view provider, std::string_view path, bool global,
    const std::optional<std::string>& project_root);

/// True when the text is empty once Unicode white space is trimmed from both ends.
bool is_blank(std::string_view text);

/// True when two absolute paths name the same components (repeated and trailing "/" ignored).
bool same_components(std::string_view left, std::string_view right);

/// `folder` joined with a file name.
std::string join(std::string_view folder, std::string_view name);

// ---- Global files ------------------------------------------------------------------------

/// The remembered Codex override: a blank "AGENTS.override.md" the user reloaded or saved.
struct SelectedGlobalSource {
    std::string path;
    std::string revision;
};

/// The provider's configuration folder: the variable's value, or the default folder in `home`.
std::expected<std::string, ReadFailure> resolve_instruction_dir(
    const char* variable, std::string_view default_folder, const std::optional<std::string>& home);

/// The user's home folder, as the desktop shell reports it.
std::optional<std::string> home_folder();

/// The Codex file in effect in a folder: a non-blank override, else "AGENTS.md".
InstructionFileState read_agents_pair(
    std::string_view folder, bool global, const std::optional<std::string>& project_root);

/// The global files in effect, Codex first, then Claude.
std::vector<InstructionFileState> discover_globals_sync();

/// The editable state of a global file just reloaded or saved with this text and revision. A
/// blank Codex override (`is_override`) becomes the remembered source; text in it forgets it.
InstructionFileState global_file_state(std::string_view provider, std::string_view path, bool is_override,
    std::string content, std::string revision, std::optional<SelectedGlobalSource>& remembered);

/// Reloads one global file for editing; may replace the remembered source.
std::expected<InstructionFileState, std::string> read_global_sync(
    std::string_view provider, std::string_view path, std::optional<SelectedGlobalSource>& remembered);

/// The provider's configuration folder for reload and save.
std::expected<std::string, ReadFailure> provider_folder(std::string_view provider);

// ---- Project files -----------------------------------------------------------------------

/// The project's files of the enabled providers, Codex first.
std::expected<std::vector<InstructionFileState>, std::string> read_project_sync(
    std::string_view project_path, bool agents_enabled, bool claude_enabled);

// ---- Save --------------------------------------------------------------------------------

/// The places of a global save where the file system can fail; tests fail each in turn.
enum class SaveStep {
    OpenTarget,
    CreateTemporary,
    StatTemporary,
    ChangeOwner,
    ChangeMode,
    CopyAcl,
    Write,
    ChangeModeAgain,
    Flush,
    Recheck,
    OpenFolderAgain,
    ReadTargetAgain,
    StatTemporaryName,
    Rename,
};

/// Called before each step; a non-zero error number fails the step as the system would.
/// Tests set it; the application leaves it empty.
using SaveFault = std::function<int(SaveStep)>;
void set_save_fault(SaveFault fault);

/// Called between a file's read and its second status; tests change the file there.
void set_read_hook(std::function<void()> hook);

/// Saves the page's draft over a global file it loaded at `expected_revision`.
std::expected<InstructionFileState, std::string> save_global_sync(std::string_view provider,
    std::string_view path, std::string_view content, std::string_view expected_revision,
    std::optional<SelectedGlobalSource>& remembered);

}
