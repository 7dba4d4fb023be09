#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/child_agent_state.hpp"

namespace tavrin_vazi_lib::agents {

/// The options of a bridge session that decide which tools it offers.
struct CatalogOptions {
    std::vector<ChildAgentTarget> targets;
    std::vector<ChildAgentModelGuidance> model_guidance;
    std::uint32_t max_concurrent = 1;
    bool has_project_folder = false;
    bool child_thread = false;
    bool parent_messaging = false;
    bool collaboration_v2 = false;
    std::string permission = "ask";
    bool native_delegation = false;
};

/// The options a recorded session was opened with.
CatalogOptions catalog_options(const ChildAgentSession& session);

/// The six reasoning efforts, weakest first.
nlohmann::json reasoning_effort_values();

/// The tool descriptions (MCP `tools/list` entries) a session offers, in their fixed order.
/// Equal options give an equal catalogue.
nlohmann::json bridge_tool_catalog(const CatalogOptions& options);

/// The `name` of every entry that is an object with a string `name`, in order.
std::vector<std::string> catalog_tool_names(const nlohmann::json& catalog);

/// Whether the catalogue holds an entry named `tool`.
bool catalog_lists(const nlohmann::json& catalog, std::string_view tool);

/// The general instructions an agent gets with the catalogue: one sentence per offered tool
/// group, joined by spaces; empty for an empty catalogue.
std::string bridge_instructions(const nlohmann::json& catalog, std::string_view provider);

}
