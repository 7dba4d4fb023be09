/*
 * Checks the path a diagnostics export is to be written to and returns it with its folder
 * resolved. The text is first split and judged without touching the disk, then the folder is made
 * canonical and compared with the home folder, and last the destination itself is examined. The
 * file name is set aside before resolving, because the file need not exist yet and canonical fails
 * on a missing path.
 */
#include "config/export_path.hpp"

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "release_qa/release_qa.hpp"

namespace tavrin_vazi_lib {

namespace {

// The number is kept beside the text, since strerror wording differs between systems.
std::string system_message(int error)
{
    return fmt::format("{} (os error {})", std::strerror(error), error);
}

}

std::expected<std::filesystem::path, std::string> validated_export_path(std::string_view text)
{
    if (text.empty() || text.front() != '/')
        return std::unexpected(std::string("Diagnostics can only be exported to an absolute path."));
    std::vector<std::string_view> components;
    // The bound includes text.size(), so the piece after a last slash is visited too; start then
    // becomes size + 1 and the loop ends. Empty pieces and "." are dropped: "/home/u//./a.txt"
    // leaves home, u and a.txt. A ".." is kept for canonical to resolve.
    for (std::size_t start = 0; start <= text.size();) {
        auto slash = text.find('/', start);
        auto end = slash == std::string_view::npos ? text.size() : slash;
        auto component = text.substr(start, end - start);
        if (!component.empty() && component != ".")
            components.push_back(component);
        start = end + 1;
    }
    if (components.empty() || components.back() == "..")
        return std::unexpected(std::string("Diagnostics export needs a file name."));
    std::string name(components.back());
    if (name.starts_with('.'))
        return std::unexpected(std::string("Diagnostics cannot be exported to a hidden file."));
    components.pop_back();
    std::filesystem::path folder = "/";
    for (auto component : components)
        folder /= std::string(component);

    std::error_code error;
    auto canonical_folder = std::filesystem::canonical(folder, error);
    if (error)
        return std::unexpected(fmt::format("Could not open the export folder: {}", system_message(error.value())));
    auto home = release_qa::home_dir();
    if (!home)
        return std::unexpected(fmt::format("Could not resolve the home folder: {}", home.error()));
    // If the home folder cannot be made canonical, its plain form is compared instead.
    auto canonical_home = std::filesystem::canonical(*home, error);
    if (error)
        canonical_home = *home;

    // Whole components are compared, not text, so a home of "/home/u" does not match "/home/u2".
    auto folder_part = canonical_folder.begin();
    for (const auto& home_part : canonical_home) {
        if (home_part.empty())
            continue; // a trailing separator
        if (folder_part == canonical_folder.end() || *folder_part != home_part)
            return std::unexpected(std::string("Diagnostics can only be exported inside your home folder."));
        ++folder_part;
    }
    // folder_part now stands just below home, so a dot in the home folder's own path does not
    // count.
    for (; folder_part != canonical_folder.end(); ++folder_part) {
        if (folder_part->string().starts_with('.'))
            return std::unexpected(std::string("Diagnostics cannot be exported into a hidden folder."));
    }

    auto destination = canonical_folder / name;
    // symlink_status looks at the entry itself rather than its target. A destination that does not
    // exist yet is no link and passes.
    auto status = std::filesystem::symlink_status(destination, error);
    if (!error && std::filesystem::is_symlink(status))
        return std::unexpected(std::string("The export destination is a symbolic link. Choose a regular file path."));
    return destination;
}

}
