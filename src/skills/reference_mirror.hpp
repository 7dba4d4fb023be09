#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "skill_dependencies/dependency_report.hpp"

namespace tavrin_vazi_lib::skills {

/// How much one mirror folder holds so far; the skill file itself counts as the first file.
struct MirrorBudget {
    std::size_t files = 1;
    std::uint64_t bytes = 0;
};

/// Copies the visible Markdown and text documents below `folder` (but not `skip`) into
/// `target` under the same relative paths, within the budget, to eight levels. A link or
/// any other special entry in the package fails the mirror.
std::expected<void, std::string> mirror_skill_package(const std::filesystem::path& folder, const std::filesystem::path& skip,
    const std::filesystem::path& target, int depth, MirrorBudget& budget);

/// Copies one document of `package` into a new file `target`, keeping its permission bits.
std::expected<void, std::string> mirror_skill_reference(const std::filesystem::path& source,
    const std::filesystem::path& target, const std::filesystem::path& package);

/// Copies the loaded documents of a report that lie below `package_root` into `target`,
/// each checked against the text the analysis read.
std::expected<void, std::string> mirror_required_references(const std::vector<skill_dependencies::DependencyNode>& nodes,
    const std::filesystem::path& package_root, const std::filesystem::path& skill_file, const std::filesystem::path& target,
    MirrorBudget& budget);

/// Checks that every loaded document of a report below `package_root` is in `target`
/// with the text the analysis read.
std::expected<void, std::string> verify_mirrored_references(const std::vector<skill_dependencies::DependencyNode>& nodes,
    const std::filesystem::path& package_root, const std::filesystem::path& skill_file, const std::filesystem::path& target);

/// Checks that every document link of the package's documents names a visible document
/// of the package.
std::expected<void, std::string> check_package_document_links(const std::filesystem::path& package,
    const std::filesystem::path& folder, int depth);

}
