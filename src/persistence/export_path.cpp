/*
 * Decides whether an export may be written to a given path and returns the resolved destination.
 * It first cuts the text into folder and file name, then resolves the folder and the home folder
 * on disk, so that containment and hidden-folder checks work on real locations. The destination
 * itself is examined last and is not created.
 */
#include "persistence/export_path.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "lib/asset_scope.hpp"
#include "release_qa/release_qa.hpp"

namespace tavrin_vazi_lib {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> validated_export_path(std::string_view path)
{
    if (!path.starts_with('/'))
        return std::unexpected("Diagnostics can only be exported to an absolute path.");

    // Trailing separators and "." components do not name a file.
    std::string_view rest = path;
    // Repeats because each cut can expose the other ending: "/home/u/r.json/./" loses "/", then
    // "/.", leaving "/home/u/r.json".
    while (true) {
        while (rest.size() > 1 && rest.ends_with('/'))
            rest.remove_suffix(1);
        if (rest.ends_with("/."))
            rest.remove_suffix(2);
        else
            break;
    }
    // For "/." nothing is left, rfind gives npos, and adding one wraps to 0, so the name is empty
    // and refused.
    auto slash = rest.rfind('/');
    std::string_view name = rest.substr(slash + 1);
    if (name.empty() || name == "..")
        return std::unexpected("Diagnostics export needs a file name.");
    if (name.starts_with('.'))
        return std::unexpected("Diagnostics cannot be exported to a hidden file.");
    std::string_view folder_text = rest.substr(0, slash);
    if (folder_text.empty())
        folder_text = "/";

    std::error_code error;
    fs::path folder = fs::canonical(fs::path(folder_text), error);
    if (error)
        return std::unexpected(fmt::format("Could not open the export folder: {}", error.message()));

    auto home = release_qa::home_dir();
    if (!home)
        return std::unexpected(fmt::format("Could not resolve the home folder: {}", home.error()));
    fs::path canonical_home = fs::canonical(*home, error);
    if (error)
        canonical_home = *home;
    if (!path_is_within(folder, canonical_home))
        return std::unexpected("Diagnostics can only be exported inside your home folder.");
    // The relative path is "." when the folder is the home folder itself, hence the exception.
    for (const auto& part : folder.lexically_relative(canonical_home)) {
        if (part.native().starts_with('.') && part != ".")
            return std::unexpected("Diagnostics cannot be exported into a hidden folder.");
    }

    fs::path destination = folder / std::string(name);
    struct stat info {};
    // lstat does not follow a link, and its failure for a file not yet there lets the path pass.
    if (::lstat(destination.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
        return std::unexpected("The export destination is a symbolic link. Choose a regular file path.");
    return destination;
}

}
