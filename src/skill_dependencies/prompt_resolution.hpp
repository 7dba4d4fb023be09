#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "skill_dependencies/analysis.hpp"

namespace tavrin_vazi_lib::skills {

/// The marker of an invoked-skills envelope; a text holding it is always wrapped.
inline constexpr std::string_view invoked_skills_tag = "tavrin_vazi_invoked_skills";

/// One skill or document of an envelope.
struct InvokedSkill {
    std::string kind;
    std::string name;
    std::string source_path;
    std::vector<std::string> aliases;
    std::string instructions;
};

/// A skill the user's message invoked, for the page to show.
struct SkillReference {
    std::string name;
    std::string source_path;
};

struct SkillPromptResolution {
    std::string prompt;
    std::string system_prompt;
    skill_dependencies::DependencyReport report;
};

/// Resolves a message and a system prompt in one analysis; a report with issues leaves
/// both texts as they are.
std::expected<SkillPromptResolution, std::string> resolve_skill_prompts_report_at(const std::string& folder,
    const std::string& message, const std::string& system_prompt, const std::optional<std::string>& mention_source,
    const std::vector<SkillBridgeConfig>& skills);

/// Resolves a message alone; a report with an issue fails with its first issue.
std::expected<std::string, std::string> resolve_skill_prompt_with_source_at(const std::string& folder,
    const std::string& message, const std::optional<std::string>& mention_source, const std::vector<SkillBridgeConfig>& skills);

/// The skills and documents of one channel ("user" or "system"), breadth first.
std::vector<InvokedSkill> invoked_skill_entries(const skill_dependencies::DependencyAnalysis& analysis,
    std::string_view channel);

std::vector<SkillReference> user_skill_references(const skill_dependencies::DependencyReport& report);

}
