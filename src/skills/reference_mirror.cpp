/*
 * Copies the Markdown and text documents of a skill package into another folder, and checks that
 * the links between a package's documents stay within it. The package walk and the copying of
 * required references both pass their files to mirror_skill_reference and charge them to the
 * caller's MirrorBudget, so one budget can span several calls. A copy never replaces an existing
 * file, so a repeated mirror needs a fresh target. Verifying the copies and checking links only
 * read. The first failure ends a call with a sentence for the user, and copies already made stay
 * where they are.
 */
#include "skills/reference_mirror.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/file_handle.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "skills/markdown_references.hpp"
#include "skills/mentions.hpp"
#include "skills/skill_file.hpp"
#include "skills/skill_paths.hpp"

namespace tavrin_vazi_lib::skills {

namespace fs = std::filesystem;

namespace {

// A depth equal to the limit is still accepted, so a walk started at 0 reads nine levels of
// folders. The link check uses the same limit.
constexpr int mirror_depth_limit = 8;
constexpr std::uint64_t mirror_byte_limit = 16'777'216;
constexpr std::size_t mirror_file_limit = 500;

bool is_mirrorable(const fs::path& path)
{
    return is_markdown_path(path) || is_text_path(path);
}

// Compares against max - b, which cannot wrap as a + b could. A wrapped sum would look small and
// slip under the byte limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::expected<void, std::string> prepare_folder(const fs::path& folder)
{
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return std::unexpected(fmt::format("Could not prepare skill references: {}", system_error_text(error.value())));
    return {};
}

// The whole file, or the system's error text.
std::expected<std::string, std::string> read_whole(const fs::path& path)
{
    FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file)
        return std::unexpected(system_error_text(errno));
    auto bytes = read_at_most(file.get(), std::numeric_limits<std::size_t>::max());
    if (!bytes)
        return std::unexpected(bytes.error());
    return std::string(bytes->begin(), bytes->end());
}

// Lists a folder without "." and "..". `failure` is a format with two places, the folder and the
// system's error text. Sorting makes the order independent of the file system, so the same package
// meets the same first error or budget stop each time.
std::expected<std::vector<std::string>, std::string> sorted_entries(const fs::path& folder, const char* failure)
{
    DIR* listing = ::opendir(folder.c_str());
    if (!listing)
        return std::unexpected(fmt::format(fmt::runtime(failure), utf8::path_text(folder), system_error_text(errno)));
    std::vector<std::string> names;
    while (true) {
        // readdir answers null both at the end and on an error, and only errno tells them apart,
        // so it is cleared before each call.
        errno = 0;
        auto* entry = ::readdir(listing);
        if (!entry) {
            // Saved before closedir, which may change errno.
            int error = errno;
            ::closedir(listing);
            if (error != 0)
                return std::unexpected(fmt::format(fmt::runtime(failure), utf8::path_text(folder), system_error_text(error)));
            break;
        }
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}

// Goes depth first and shares `budget` with each nested call, so the limits hold for the whole
// tree and not per folder. `skip` is compared as a path, not as a file, so it must be spelled the
// way the walk builds it, as `folder` plus names.
std::expected<void, std::string> mirror_skill_package(const fs::path& folder, const fs::path& skip, const fs::path& target,
    int depth, MirrorBudget& budget)
{
    if (depth > mirror_depth_limit)
        return std::unexpected(fmt::format("Skill reference directory {} exceeds the maximum nesting depth of {}.",
            utf8::path_text(folder), mirror_depth_limit));
    auto names = sorted_entries(folder, "Could not read skill references in {}: {}");
    if (!names)
        return std::unexpected(names.error());
    for (const auto& name : *names) {
        // Hidden entries are passed over before they are inspected, so even a hidden symbolic link
        // does not fail the walk.
        if (utf8::lossy_text(name).starts_with('.'))
            continue;
        auto path = folder / name;
        auto shown = utf8::path_text(path);
        struct ::stat status {};
        // lstat looks at the entry itself; stat would follow a link and hide it from the next
        // test.
        if (::lstat(path.c_str(), &status) != 0)
            return std::unexpected(fmt::format("Could not inspect {}: {}", shown, system_error_text(errno)));
        if (S_ISLNK(status.st_mode))
            return std::unexpected(fmt::format("Skill package contains a symbolic link that cannot be mirrored: {}", shown));
        if (S_ISDIR(status.st_mode)) {
            if (auto prepared = prepare_folder(target / name); !prepared)
                return prepared;
            if (auto inner = mirror_skill_package(path, skip, target / name, depth + 1, budget); !inner)
                return inner;
            continue;
        }
        // Links and special files fail the whole mirror whatever their name is, because these
        // tests come before the one for the file type.
        if (!S_ISREG(status.st_mode))
            return std::unexpected(fmt::format("Skill package contains an unsupported filesystem entry: {}", shown));
        if (!is_mirrorable(path) || path == skip)
            continue;
        auto size = static_cast<std::uint64_t>(status.st_size);
        if (size > skill_file_limit)
            return std::unexpected(fmt::format("Skill reference {} is larger than 1 MB.", shown));
        // A sum equal to the limit fits: with 16,000,000 bytes counted, a file of 777,216 is taken
        // and one of 777,217 is refused.
        if (saturating_add(budget.bytes, size) > mirror_byte_limit)
            return std::unexpected(fmt::format("Skill reference {} exceeds the 16 MB package budget.", shown));
        // Tested before the file is counted, so the 500th file passes with 499 counted and the
        // 501st is refused.
        if (budget.files >= mirror_file_limit)
            return std::unexpected(fmt::format("Skill reference {} exceeds the {} file package budget.", shown, mirror_file_limit));
        if (auto prepared = prepare_folder(target); !prepared)
            return prepared;
        // The file's own folder is given as the package, so at each level a file must resolve to a
        // place inside the very folder it was listed in.
        if (auto copied = mirror_skill_reference(path, target / name, folder); !copied)
            return copied;
        budget.files += 1;
        budget.bytes = saturating_add(budget.bytes, size);
    }
    return {};
}

// Copies one file after resolving both it and its package to canonical paths, so the containment
// test judges the real location and not the spelling. Reading also goes through the canonical
// folder and file.
std::expected<void, std::string> mirror_skill_reference(const fs::path& source, const fs::path& target, const fs::path& package)
{
    std::error_code error;
    auto file = canonical_path(source, &error);
    if (!file)
        return std::unexpected(
            fmt::format("Could not open skill reference {}: {}", utf8::path_text(source), system_error_text(error.value())));
    auto folder = canonical_path(package, &error);
    if (!folder)
        return std::unexpected(
            fmt::format("Could not open skill package {}: {}", utf8::path_text(package), system_error_text(error.value())));
    if (!lies_inside(*file, *folder))
        return std::unexpected(fmt::format("Skill reference is outside its package: {}", utf8::path_text(*file)));
    auto read = read_skill_file(*folder, *file);
    if (!read)
        return std::unexpected(read.error().message);
    auto shown_target = utf8::path_text(target);
    // O_EXCL makes an existing name an error, a symbolic link included. The file starts readable
    // by its owner alone and gets the source's mode through fchmod, which the umask does not
    // touch.
    FileHandle out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out)
        return std::unexpected(fmt::format("Could not create skill reference {}: {}", shown_target, system_error_text(errno)));
    // Permission bits only: a mirrored copy never becomes set-user-ID, set-group-ID or sticky.
    while (::fchmod(out.get(), read->status.st_mode & 0777) != 0) {
        if (errno != EINTR)
            return std::unexpected(fmt::format("Could not preserve permissions for {}: {}", shown_target, system_error_text(errno)));
    }
    if (auto written = write_all(out.get(), read->text.data(), read->text.size()); !written)
        return std::unexpected(fmt::format("Could not mirror {}: {}", utf8::path_text(*file), written.error()));
    // Closing can report a write error that earlier writes did not, so its result counts as part
    // of the copy.
    if (auto closed = out.close(); !closed)
        return std::unexpected(fmt::format("Could not mirror {}: {}", utf8::path_text(*file), closed.error()));
    return {};
}

// Copies the analysed references that lie in the package, apart from the skill file itself, and
// proves each copy against the hash taken during the analysis. Nodes that are not loaded or lie
// elsewhere are passed over without an error.
std::expected<void, std::string> mirror_required_references(const std::vector<skill_dependencies::DependencyNode>& nodes,
    const fs::path& package_root, const fs::path& skill_file, const fs::path& target, MirrorBudget& budget)
{
    for (const auto& node : nodes) {
        if (node.status != "loaded")
            continue;
        fs::path path(node.path);
        if (path == skill_file || !lies_inside(path, package_root))
            continue;
        // The place within the package is kept: with the root /p, the node /p/docs/a.md goes to
        // docs/a.md below `target`.
        auto relative = path.lexically_relative(package_root);
        // Only the root is reserved; docs/SKILL.md is copied like any other reference.
        if (relative == fs::path("SKILL.md"))
            return std::unexpected(
                fmt::format("Required skill reference {} collides with the generated root SKILL.md bridge.", node.path));
        auto destination = target / relative;
        if (auto prepared = prepare_folder(destination.parent_path()); !prepared)
            return prepared;
        struct ::stat status {};
        if (::stat(path.c_str(), &status) != 0)
            return std::unexpected(
                fmt::format("Could not inspect required skill reference {}: {}", node.path, system_error_text(errno)));
        if (budget.files >= mirror_file_limit
            || saturating_add(budget.bytes, static_cast<std::uint64_t>(status.st_size)) > mirror_byte_limit)
            return std::unexpected(fmt::format("Required skill reference {} exceeds the runtime mirror budget.", node.path));
        if (auto copied = mirror_skill_reference(path, destination, package_root); !copied)
            return std::unexpected(fmt::format("Required skill reference {} could not be mirrored: {}", node.path, copied.error()));
        // The copy is read back and hashed instead of the source, so the check covers both a
        // source that changed since the analysis and a copy that came out different. A node
        // without a hash fails too.
        auto copy = read_whole(destination);
        if (!copy)
            return std::unexpected(fmt::format("Could not verify {}: {}", utf8::path_text(destination), copy.error()));
        if (!node.content_hash || sha256_hex(*copy) != *node.content_hash)
            return std::unexpected(fmt::format(
                "Required skill reference {} changed after dependency analysis; retry the runtime sync.", node.path));
        budget.files += 1;
        // The budget is charged with the size of the finished copy; the size taken before copying
        // served only for the limit test.
        struct ::stat copied {};
        if (::stat(destination.c_str(), &copied) != 0)
            return std::unexpected(fmt::format("Could not inspect required skill reference {}: {}",
                utf8::path_text(destination), system_error_text(errno)));
        budget.bytes = saturating_add(budget.bytes, static_cast<std::uint64_t>(copied.st_size));
    }
    return {};
}

// Applies the same selection as mirror_required_references and reads the copies anew, so it also
// notices one that was changed or removed after it was made.
std::expected<void, std::string> verify_mirrored_references(const std::vector<skill_dependencies::DependencyNode>& nodes,
    const fs::path& package_root, const fs::path& skill_file, const fs::path& target)
{
    for (const auto& node : nodes) {
        fs::path path(node.path);
        if (node.status != "loaded" || path == skill_file || !lies_inside(path, package_root))
            continue;
        auto copy = read_whole(target / path.lexically_relative(package_root));
        if (!copy)
            return std::unexpected(fmt::format("Required skill reference {} was not mirrored: {}", node.path, copy.error()));
        if (!node.content_hash || sha256_hex(*copy) != *node.content_hash)
            return std::unexpected(fmt::format(
                "Required skill reference {} changed after dependency analysis; retry the runtime sync.", node.path));
    }
    return {};
}

// Checks each document below `folder` and fails at the first link or image that could not be
// followed in a mirrored package. `package` stays the root through the recursion, while `folder`
// is the base for relative links. Unlike the mirror walk, it enters hidden folders too, and passes
// over symbolic links and special files.
std::expected<void, std::string> check_package_document_links(const fs::path& package, const fs::path& folder, int depth)
{
    if (depth > mirror_depth_limit)
        return std::unexpected(
            fmt::format("Cannot inspect document links deeper than {} in {}.", mirror_depth_limit, utf8::path_text(folder)));
    auto names = sorted_entries(folder, "Could not inspect imported package {}: {}");
    if (!names)
        return std::unexpected(names.error());
    for (const auto& name : *names) {
        auto path = folder / name;
        auto document = utf8::path_text(path);
        struct ::stat status {};
        if (::lstat(path.c_str(), &status) != 0)
            return std::unexpected(fmt::format("Could not inspect {}: {}", document, system_error_text(errno)));
        if (S_ISDIR(status.st_mode)) {
            if (auto inner = check_package_document_links(package, path, depth + 1); !inner)
                return inner;
            continue;
        }
        if (!S_ISREG(status.st_mode) || !is_mirrorable(path))
            continue;
        auto text = read_whole(path);
        // Invalid UTF-8 is turned into the same kind of failure as a read error, so one message
        // below serves both.
        if (text && !utf8::is_valid(*text))
            text = std::unexpected(utf8_failure_description(*text));
        if (!text)
            return std::unexpected(fmt::format("Could not inspect imported document {}: {}", document, text.error()));
        std::string_view examined = *text;
        // For a skill file, in any folder and any letter case, only the second part of the split
        // is examined, so text in the front matter is not taken for links.
        if (ascii::equal_ignoring_case(name, "SKILL.md"))
            examined = split_front_matter(*text).second;
        // Must come before the two lists below: they stop soon after the limit, and a link past
        // that point would go unchecked.
        if (markdown_references(examined).size() > markdown_reference_limit)
            return std::unexpected(fmt::format(
                "Cannot verify every nested reference in {} because it exceeds the 128-reference limit.", document));
        auto images = markdown_image_targets(examined);
        if (!images.empty())
            return std::unexpected(
                fmt::format("Local image `{}` in {} cannot be imported or mirrored as a skill asset.", images.front(), document));
        for (const auto& link : markdown_document_links(examined)) {
            // The query and fragment are cut off before decoding, so an escaped "#" remains part
            // of the name: "a%23b.md#top" becomes "a#b.md".
            auto decoded = decode_document_link(std::string_view(link).substr(0, link.find_first_of("?#")));
            if (!decoded)
                return std::unexpected(fmt::format("Document link `{}` in {} is invalid: {}", link, document, decoded.error()));
            auto unsupported = [&] {
                return std::unexpected(
                    fmt::format("Document link `{}` in {} is not a supported relative package path.", link, document));
            };
            // Tested on the decoded text, so a colon, backslash or leading slash written as a
            // percent escape is refused as well. This also stops the drive paths that
            // is_local_document_target lets through.
            if (decoded->find_first_of(":\\") != std::string::npos || decoded->starts_with('/'))
                return unsupported();
            for (std::size_t at = 0; at < decoded->size();) {
                auto [character, length] = utf8::decode_at(*decoded, at);
                // Refuses control characters, those from 127 to 159 included. The latter take two
                // bytes in UTF-8 from 128 on, so whole characters are decoded.
                if (character < 32 || (character >= 127 && character <= 159))
                    return unsupported();
                at += length;
            }
            fs::path resolved = folder;
            for (const auto& part : fs::path(*decoded)) {
                if (part.empty() || part == ".")
                    continue;
                if (part == "..")
                    resolved = resolved.parent_path();
                else
                    resolved /= part;
                // Tested after every step, not just at the end: from the root of a package folder
                // named "pkg", "../pkg/a.md" fails at its first part although it would come back
                // inside.
                if (!lies_inside(resolved, package))
                    return std::unexpected(fmt::format("Document link `{}` in {} escapes the imported skill package; {} cannot be brought in.",
                        link, document, utf8::path_text(resolved)));
            }
            // A trailing slash gives an empty last part, which the loop drops, so "a.md/" would
            // resolve to a.md. The decoded text itself has to be asked.
            if (!is_mirrorable(resolved) || decoded->ends_with('/'))
                return std::unexpected(fmt::format("Document link `{}` in {} targets an unsupported file type; only .md, "
                                                   ".markdown, and .txt documents can be imported.",
                    link, document));
            // Taken relative to the package, so a hidden folder above it does not matter.
            if (has_hidden_component(resolved.lexically_relative(package)))
                return std::unexpected(fmt::format("Document link `{}` in {} targets hidden file {}, which cannot be brought into the package.",
                    link, document, utf8::path_text(resolved)));
            std::error_code error;
            // Both spellings must reach a file. For "x/../a.md" the resolved path is a.md, but
            // without a folder x the file system cannot follow the link as written.
            if (!fs::is_regular_file(resolved, error) || !fs::is_regular_file(folder / *decoded, error))
                return std::unexpected(fmt::format("Document link `{}` in {} targets {}, which was not brought into the package.",
                    link, document, utf8::path_text(resolved)));
        }
    }
    return {};
}

}
