#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "skill_dependencies/analysis.hpp"

namespace tavrin_vazi_lib::skills {

/// The plug-in name under which Claude lists the mirrored skills.
inline constexpr std::string_view skill_plugin_name = "brenvolt-skills";

/// Builds the runtime of the enabled skills in a staging folder beside `runtime` and
/// swaps it in whole, one build at a time in the process. Answers the one sentence why
/// not; the previous runtime then stays.
std::expected<void, std::string> build_skill_runtime(const std::filesystem::path& runtime,
    const std::filesystem::path& skills_folder, const std::vector<SkillBridgeConfig>& skills);

/// Builds the runtime in the application-data folder and answers its path.
std::expected<std::filesystem::path, std::string> sync_skill_runtime(const std::filesystem::path& skills_folder,
    const std::vector<SkillBridgeConfig>& skills);

/// The generated SKILL.md of a skill.
std::string skill_bridge_text(std::string_view name, std::string_view description, const std::filesystem::path& source,
    std::string_view body);

}
