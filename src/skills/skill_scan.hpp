#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::skills {

/// The most skills a folder may hold.
inline constexpr std::size_t skill_candidate_limit = 500;
/// The most entries one walk of the folder looks at.
inline constexpr std::size_t folder_entry_limit = 20'000;

/// One skill the scan found.
struct LocalSkill {
    std::string path;
    std::string relative_path;
    std::string file_name;
    std::string default_name;
    std::string description;
    std::uint64_t supporting_markdown_count = 0;
    std::string content_fingerprint;
    /// For a skill of an installed publisher package: where it comes from, and whether its
    /// folder was changed on disk.
    struct Source {
        std::string catalog_id;
        std::string publisher;
        std::string repository;
        std::string url;
        std::string revision;
        std::string license;
        bool modified = false;
    };
    std::optional<Source> source;
};

nlohmann::ordered_json to_json(const LocalSkill& skill);

/// The selected path as the canonical skills folder, or why it is none.
std::expected<std::filesystem::path, std::string> canonical_skill_folder(const std::filesystem::path& selected);

/// The skills of the folder (loose Markdown files at its top, SKILL.md files up to eight
/// levels down) sorted by default name and path, or the one sentence why not.
std::expected<std::vector<LocalSkill>, std::string> scan_local_skills(const std::filesystem::path& folder);

}
