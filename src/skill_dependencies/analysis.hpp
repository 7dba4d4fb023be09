#pragma once

#include <optional>
#include <string>
#include <vector>

#include "skill_dependencies/dependency_report.hpp"

namespace tavrin_vazi_lib::skills {

/// One skill of the page's list: its source file, the name it gives it, whether it may be
/// invoked and mirrored.
struct SkillBridgeConfig {
    std::string source_path;
    std::string name;
    bool enabled = false;
};

}

namespace tavrin_vazi_lib::skills::skill_dependencies {

/// One file the analysis loaded: its whole text, its node, and whether a skill of the
/// system prompt reaches it.
struct LoadedDependency {
    std::string text;
    std::size_t node_index = 0;
    bool system_reachable = false;
};

struct DependencyAnalysis {
    DependencyReport report;
    std::vector<LoadedDependency> loaded;
};

/// What one analysis is asked.
struct AnalysisRequest {
    std::string folder;
    std::string message;
    std::string system_prompt;
    std::optional<std::string> mention_source;
    std::vector<SkillBridgeConfig> skills;
    std::optional<std::string> root_skill_path;
    std::optional<std::string> root_skill_content;
};

/// Finds the skills a turn invokes and walks what they pull in within fixed bounds.
/// Never fails: every problem is an issue of the report.
DependencyAnalysis analyze(const AnalysisRequest& request);

/// A Markdown file directly in the folder, or a SKILL.md up to nine components below it,
/// with no hidden component.
bool is_skill_source_path(const std::filesystem::path& folder, const std::filesystem::path& path);

/// A Markdown path, or a ".txt" file.
bool is_supported_document_path(const std::filesystem::path& path);

}
