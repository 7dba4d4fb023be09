/*
 * Turns a list of chosen paths into skill files below one folder and undoes the batch when a path
 * fails. import_local_skill_sources_at resolves and checks each path, then accept_in_place,
 * import_package or import_flat handles it and answers a path or a ready sentence for the user.
 * The two importing routes try to remove their own half-made file or folder before they answer an
 * error, so the batch's list of created paths holds finished imports only. roll_back works from
 * that list alone.
 */
#include "skills/skill_import.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "skills/file_seams.hpp"
#include "skills/markdown_references.hpp"
#include "skills/reference_mirror.hpp"
#include "skills/remove_path.hpp"
#include "skills/skill_editing.hpp"
#include "skills/skill_file.hpp"
#include "skills/skill_names.hpp"
#include "skills/skill_paths.hpp"

namespace tavrin_vazi_lib::skills {

namespace fs = std::filesystem;

namespace {

// The check is "larger than", so a file of exactly 1'048'576 bytes passes and one more byte is
// refused.
constexpr std::uint64_t import_size_limit = 1'048'576;
// Counts the file name too: "a/b/SKILL.md" has three components, so a file may lie at most eight
// folders deep.
constexpr std::size_t in_place_components = 9;
// The names tried for a package "notes" are "notes", "notes-2" and so on up to "notes-9999".
constexpr int last_package_variant = 9'999;

// Decides between the package route and the flat route. Only the last component counts and ASCII
// case does not, so "docs/skill.md" is a package entry as well.
bool is_skill_entry_name(const fs::path& path)
{
    return ascii::equal_ignoring_case(path.filename().native(), "SKILL.md");
}

// Judges by the path text alone and changes nothing on disk. Both paths arrive canonical, with
// `source` inside `folder`, so the relative path holds no ".." steps.
std::expected<std::string, std::string> accept_in_place(const fs::path& folder, const fs::path& source)
{
    auto refusal = fmt::format("{} is not a discovered skill. Select a top-level Markdown file or a nested SKILL.md package entry.",
        utf8::path_text(source));
    auto relative = source.lexically_relative(folder);
    std::size_t components = 0;
    // One dotted component anywhere below the folder is enough to refuse: "tools/.cache/SKILL.md"
    // fails at its second part.
    for (const auto& part : relative) {
        ++components;
        if (part.native().starts_with("."))
            return std::unexpected(refusal);
    }
    if (components > in_place_components)
        return std::unexpected(refusal);
    if (source.parent_path() != folder && !is_skill_entry_name(source))
        return std::unexpected(refusal);
    return utf8::path_text(source);
}

// Every check of the text runs before create_import_file, so a refused source leaves nothing in
// the skills folder.
std::expected<fs::path, std::string> import_flat(const fs::path& folder, const fs::path& source)
{
    auto file_name = source.filename().native();
    auto name = utf8::is_valid(file_name) ? file_name : std::string("skill.md");
    auto parent = source.parent_path();
    if (parent.empty())
        return std::unexpected<std::string>("The skill source path has no parent folder.");
    auto read = read_skill_file(parent, source);
    if (!read)
        return std::unexpected(read.error().message);
    // References are looked for in the body only, but the text written later is the whole file
    // with its front matter.
    auto body = split_front_matter(read->text).second;
    auto source_text = utf8::path_text(source);
    if (markdown_references(body).size() > markdown_reference_limit)
        return std::unexpected(fmt::format("Cannot inspect every dependency reference in {}; import it as a SKILL.md package.", source_text));
    if (auto images = markdown_image_targets(body); !images.empty())
        return std::unexpected(fmt::format(
            "Local image `{}` in {} cannot be imported or mirrored as a skill asset. Use a text-only skill package.", images.front(), source_text));
    if (auto links = markdown_document_links(body); !links.empty())
        return std::unexpected(fmt::format("Document link `{}` in {} would lose its target during flat import. Put this file and its "
                                           "references in a SKILL.md package, then import that package.",
            links.front(), source_text));
    auto created = create_import_file(folder, name);
    if (!created)
        return std::unexpected(created.error());
    auto path = created->path;
    // The handle moves into write_import_file and is closed by the time that returns, so after a
    // failure only the name on disk is left to remove.
    auto written = write_import_file(std::move(created->file), read->status, path, read->text, source);
    if (!written) {
        if (auto removed = remove_path_if_present(path); !removed)
            return std::unexpected(fmt::format("{} The incomplete file {} could not be removed: {}", written.error(),
                utf8::path_text(path), removed.error()));
        return std::unexpected(written.error());
    }
    return path;
}

// Answers the path of the new SKILL.md, not the package folder; the batch takes the parent of it
// when it records what to roll back.
std::expected<fs::path, std::string> import_package(const fs::path& folder, const fs::path& source, std::uint64_t size)
{
    auto parent = source.parent_path();
    std::string name = "skill";
    // The package is named after the source's folder: "My Tools!" becomes "my-tools". A SKILL.md
    // directly below "/" has no folder name and keeps "skill".
    if (!parent.empty() && parent.has_filename() && utf8::is_valid(parent.filename().native()))
        name = normalize_skill_name(parent.filename().native());
    // A folder name without any ASCII letter or digit normalizes to nothing. An empty name would
    // make the first candidate the skills folder itself.
    if (name.empty())
        name = "skill";
    fs::path package;
    for (int number = 1; number <= last_package_variant && package.empty(); ++number) {
        auto candidate = folder / (number == 1 ? name : fmt::format("{}-{}", name, number));
        // mkdir both tests and claims the name in one step, so two imports running at once cannot
        // get the same folder. Mode 0700 keeps the package to its owner.
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            package = candidate;
            break;
        }
        // errno is saved first because the lstat below may overwrite it.
        int error = errno;
        struct ::stat existing {};
        // Anything already at the name, even a dangling link, moves on to the next number. An
        // error with nothing there would likely repeat for every number, so it ends the import.
        if (error == EEXIST || ::lstat(candidate.c_str(), &existing) == 0)
            continue;
        return std::unexpected(fmt::format("Could not create a private skill package: {}", system_error_text(error)));
    }
    if (package.empty())
        return std::unexpected<std::string>("This skills folder has too many packages with the same name. Choose a different name.");
    auto target = package / "SKILL.md";
    if (auto filled = copy_import_package(source, size, package, target); !filled) {
        if (auto removed = remove_path_if_present(package); !removed)
            return std::unexpected(fmt::format("{} The incomplete package {} could not be removed: {}", filled.error(),
                utf8::path_text(package), removed.error()));
        return std::unexpected(filled.error());
    }
    return target;
}

/// Removes what the batch made, newest first, never following a link; answers the notes of
/// what could not be removed.
std::vector<std::string> roll_back(const std::vector<fs::path>& created)
{
    std::vector<std::string> notes;
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
        struct ::stat status {};
        // A path that is already gone needs no removal and no note; any other lstat error is noted
        // and the loop goes on to the older entries.
        if (::lstat(it->c_str(), &status) != 0) {
            if (errno != ENOENT)
                notes.push_back(fmt::format("{}: {}", utf8::path_text(*it), system_error_text(errno)));
            continue;
        }
        // A nonzero answer stands for a failed removal: the path stays where it is and is noted
        // with that error.
        if (int injected = file_seams::reach("import-rollback"); injected != 0) {
            notes.push_back(fmt::format("{}: {}", utf8::path_text(*it), system_error_text(injected)));
            continue;
        }
        if (auto removed = remove_path_if_present(*it); !removed)
            notes.push_back(fmt::format("{}: {}", utf8::path_text(*it), removed.error()));
    }
    return notes;
}

}

// Permissions are set before the first byte is written, so the text is never in the file under
// other permission bits than the source's.
std::expected<void, std::string> write_import_file(FileHandle file, const struct ::stat& source_status, const fs::path& path,
    std::string_view text, const fs::path& source)
{
    int changed = 0;
    // A signal may interrupt fchmod, so it is repeated on EINTR. The mask keeps only the nine
    // permission bits: a source with mode 04755 gives 0755, without set-user-ID.
    do
        changed = ::fchmod(file.get(), source_status.st_mode & 0777);
    while (changed != 0 && errno == EINTR);
    if (changed != 0)
        return std::unexpected(fmt::format("Could not set permissions for {}: {}", utf8::path_text(path), system_error_text(errno)));
    if (auto written = write_all(file.get(), text.data(), text.size()); !written)
        return std::unexpected(fmt::format("Could not import {}: {}", utf8::path_text(source), written.error()));
    // Closing can be the first moment a write error shows, so its result decides whether the
    // import succeeded.
    if (auto closed = file.close(); !closed)
        return std::unexpected(fmt::format("Could not import {}: {}", utf8::path_text(source), closed.error()));
    return {};
}

std::expected<void, std::string> copy_import_package(const fs::path& source, std::uint64_t size, const fs::path& package,
    const fs::path& target)
{
    auto source_package = source.parent_path();
    if (source_package.empty())
        return std::unexpected<std::string>("The skill package has no parent folder.");
    // The SKILL.md counts against the mirror's budgets as its first file.
    MirrorBudget budget { 1, size };
    if (auto mirrored = mirror_skill_package(source_package, source, package, 0, budget); !mirrored)
        return mirrored;
    if (auto copied = mirror_skill_reference(source, target, source_package); !copied)
        return copied;
    // Must come last: the links can only be checked once the documents and SKILL.md are all in the
    // package.
    return check_package_document_links(package, package, 0);
}

std::expected<std::vector<std::string>, std::string> import_local_skill_sources_at(const fs::path& folder,
    const std::vector<std::string>& paths)
{
    std::error_code error;
    auto root = canonical_path(folder, &error);
    if (!root)
        return std::unexpected(fmt::format("Could not open the skills folder: {}", system_error_text(error.value())));
    std::vector<std::string> answer;
    // Holds a package folder or a flat file per finished import. Files accepted in place are never
    // added, so a rollback does not touch skills that were there before.
    std::vector<fs::path> created;
    auto import_one = [&](const std::string& chosen) -> std::expected<void, std::string> {
        fs::path chosen_path(chosen);
        struct ::stat link {};
        // Must look before canonical_path, which would resolve the link away. Only the last
        // component is tested; when lstat fails, canonical_path reports the error.
        if (::lstat(chosen_path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            return std::unexpected(fmt::format("The selected skill source is a symbolic link and cannot be imported: {}", chosen));
        std::error_code resolve_error;
        auto source = canonical_path(chosen_path, &resolve_error);
        if (!source)
            return std::unexpected(fmt::format("Could not open {}: {}", chosen, system_error_text(resolve_error.value())));
        std::error_code kind_error;
        if (!fs::is_regular_file(*source, kind_error) || !is_markdown_path(*source))
            return std::unexpected(fmt::format("Only Markdown files can be imported: {}", chosen));
        struct ::stat status {};
        if (::stat(source->c_str(), &status) != 0 || static_cast<std::uint64_t>(status.st_size) > import_size_limit)
            return std::unexpected(fmt::format("{} is larger than 1 MB", utf8::path_text(*source)));
        if (lies_inside(*source, *root)) {
            auto accepted = accept_in_place(*root, *source);
            if (!accepted)
                return std::unexpected(accepted.error());
            answer.push_back(std::move(*accepted));
            return {};
        }
        // Each outside path gives a new import, even when it repeats: the same SKILL.md listed
        // twice makes two packages, the second with a higher number.
        auto made = is_skill_entry_name(*source) ? import_package(*root, *source, static_cast<std::uint64_t>(status.st_size))
                                                 : import_flat(*root, *source);
        if (!made)
            return std::unexpected(made.error());
        // For a package the whole folder is recorded, so that a rollback takes the mirrored
        // documents along with SKILL.md.
        created.push_back(is_skill_entry_name(*source) ? made->parent_path() : *made);
        answer.push_back(utf8::path_text(*made));
        return {};
    };
    for (const auto& chosen : paths) {
        auto imported = import_one(chosen);
        if (imported)
            continue;
        // If the third of five paths fails, the first two imports are removed and the last two
        // paths are never tried.
        auto notes = roll_back(created);
        if (notes.empty())
            return std::unexpected(imported.error());
        std::string joined;
        for (const auto& note : notes)
            joined += (joined.empty() ? "" : ", ") + note;
        return std::unexpected(fmt::format("{} Batch rollback could not remove: {}", imported.error(), joined));
    }
    return answer;
}

}
