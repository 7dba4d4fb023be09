#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::normal_chat {

/// The fixed instructions that tell an agent the working folder is infrastructure.
extern const std::string_view instructions_text;

/// The private working folder of conversations without a project ("normal-chats" in the
/// application-data folder), created with its parents. Fails with a user sentence.
std::expected<std::filesystem::path, std::string> ensure_workspace();

/// The text with the normal-chat instructions added once.
std::string instructions(std::string_view existing);

/// Whether the folder is the normal-chat folder or lies inside it.
std::expected<bool, std::string> contains(const std::filesystem::path& folder);

/// Adds the instructions to a Codex request whose working folder is the normal-chat folder.
std::expected<void, std::string> annotate_codex(std::string_view method, nlohmann::json& params);

}
