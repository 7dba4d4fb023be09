#pragma once

#include "ipc/record_members.hpp"
#include "skill_dependencies/analysis.hpp"

namespace tavrin_vazi_lib::argument_decoding {

/// The page's skill entries: an object with the three keys, or an array of the three values.
template<>
struct Decoder<skills::SkillBridgeConfig> {
    static std::expected<skills::SkillBridgeConfig, std::string> decode(const nlohmann::json& value)
    {
        RecordMembers members(value, "SkillBridgeConfig", 3, 3);
        skills::SkillBridgeConfig config;
        members.required("sourcePath", config.source_path);
        members.required("name", config.name);
        members.required("enabled", config.enabled);
        return members.finish(std::move(config));
    }
};

}
