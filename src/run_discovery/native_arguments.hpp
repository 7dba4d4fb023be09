#pragma once

// What a native helper run starts its provider's command-line agent with: one argument list
// per provider, adapted to the kind of task. Pure functions of the checked options.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::run_discovery {

enum class NativeTaskKind : std::uint8_t {
    Discovery = 0,
    ThreadTitle = 1,
    Preferences = 2,
};

/// What the argument lists read of a request.
struct NativeRunOptions {
    std::string model;
    std::string effort;
    bool fast = false;
};

using ArgumentList = std::vector<std::string>;

/// Told to Codex: it spawns no agents of its own.
inline constexpr std::string_view native_delegation_policy =
    "Provider-native task, team, and agent spawning is disabled in Tavrin Zedi. Never use collaboration.spawn_agent or another "
    "provider-native agent tool. When the tavrin_agents MCP bridge exposes spawn_tavrin_agent, use that uniquely named tool "
    "exclusively and obey its exact approved destination list; when it is absent, do not spawn sub-agents.";

ArgumentList claude_arguments(const NativeRunOptions& options);
ArgumentList codex_arguments(const NativeRunOptions& options, const std::filesystem::path& schema_path);
std::expected<ArgumentList, std::string> cursor_arguments(const NativeRunOptions& options, std::string_view workspace_argument);
/// Takes every tool away from a Cursor run: nothing allowed, shell, files, web and MCP denied.
nlohmann::json text_only_cursor_permissions();
/// Adapts a Claude ("claude") or Codex ("openai") list to a title or preference run.
ArgumentList native_task_arguments(ArgumentList arguments, std::string_view provider, NativeTaskKind kind);

}
