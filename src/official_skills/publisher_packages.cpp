#include "official_skills/publisher_packages.hpp"

#include <sys/stat.h>

#include "skills/skill_paths.hpp"

namespace tavrin_vazi_lib::official_skills {

namespace fs = std::filesystem;

namespace {

// The folders above `path`, nearest first, down to the skills folder itself.
template<typename Each>
void for_each_candidate_folder(const fs::path& skills_folder, const fs::path& path, Each each)
{
    for (auto folder = path.parent_path(); skills::lies_inside(folder, skills_folder); folder = folder.parent_path()) {
        if (!each(folder))
            return;
        if (!folder.has_relative_path() || folder == folder.parent_path())
            return;
    }
}

}

std::optional<PublisherPackage> find_publisher_package(const fs::path&, const fs::path&)
{
    return std::nullopt;
}

std::expected<void, std::string> ensure_not_publisher_skill(const fs::path& skills_folder, const fs::path& path)
{
    bool receipt = false;
    for_each_candidate_folder(skills_folder, path, [&](const fs::path& folder) {
        struct ::stat status {};
        receipt = ::lstat((folder / receipt_file_name).c_str(), &status) == 0;
        return !receipt;
    });
    if (receipt)
        return std::unexpected("Publisher skills are read-only. Create a custom skill to edit your own instructions.");
    return {};
}

std::expected<void, std::string> check_publisher_document(const fs::path& skills_folder, const fs::path& path,
    std::string_view)
{
    if (find_publisher_package(skills_folder, path))
        return {};
    if (!ensure_not_publisher_skill(skills_folder, path))
        return std::unexpected(
            "This publisher skill's installation receipt is invalid. Install an original copy before using it.");
    return {};
}

}
