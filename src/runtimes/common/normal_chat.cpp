/*
 * Gives conversations without a project a private working folder and tells the agent to treat it
 * as infrastructure. annotate_codex takes a Codex request, uses contains to see whether its
 * working folder lies in that private folder, and if so puts the fixed instructions into the field
 * that fits the method. Both ensure_workspace and contains derive the folder from the
 * application-data folder, so the name "normal-chats" has to stay the same in the two.
 */
#include "runtimes/common/normal_chat.hpp"

#include <fmt/format.h>

#include "base/private_files.hpp"
#include "release_qa/release_qa.hpp"

namespace tavrin_vazi_lib::normal_chat {

namespace fs = std::filesystem;

// The instructions function searches for this exact text to avoid adding it twice. After a change
// of wording, text that carries the earlier wording gets the new one appended as well.
const std::string_view instructions_text
    = "This is a normal Tavrin Zedi conversation, with no project attached. Your runtime's working directory is private "
      "application infrastructure, NOT the user's project or an output folder. Do not introduce it as a workspace or "
      "mention its path in greetings. Do not inspect it for project context, initialize Git, create or edit files, "
      "install packages, build software, or start development servers in that internal folder or its descendants. You "
      "retain the user's selected permissions and tools: you may read, create, edit, move or delete files ELSEWHERE when "
      "the user requests it, without requiring a project. Use explicit user-selected destination paths, never the "
      "internal working directory as a default. If no destination is clear, ask where the file should go. For "
      "project-based development, offer to open the user's project folder. These boundaries also apply to delegated "
      "work.";

namespace {

// Compares whole path components, not characters: `/data/normal-chats-old` is not inside
// `/data/normal-chats`, while `/data/normal-chats/a` and the folder itself are.
bool starts_with_components(const fs::path& path, const fs::path& prefix)
{
    auto it = path.begin();
    for (const auto& part : prefix) {
        // Trailing separators show up as an empty last element; they do not count.
        if (part.empty())
            continue;
        // Empty elements in the path are skipped as well, so a trailing separator on either side
        // doesn't change the answer.
        while (it != path.end() && it->empty())
            ++it;
        if (it == path.end() || *it != part)
            return false;
        ++it;
    }
    return true;
}

bool is_blank_ascii(std::string_view text)
{
    return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

}

std::expected<fs::path, std::string> ensure_workspace()
{
    auto app_data = release_qa::app_data_dir();
    if (!app_data)
        return std::unexpected(fmt::format("Could not resolve Tavrin Zedi app data: {}", app_data.error()));
    auto folder = *app_data / "normal-chats";
    if (auto created = create_private_folders(folder); !created)
        return std::unexpected(fmt::format("Could not create the normal chat workspace: {}", created.error().message()));
    return folder;
}

std::string instructions(std::string_view existing)
{
    if (existing.find(instructions_text) != std::string_view::npos)
        return std::string(existing);
    // Blank text is replaced, not extended, so the result doesn't begin with empty lines.
    if (!is_blank_ascii(existing))
        return fmt::format("{}\n\n{}", existing, instructions_text);
    return std::string(instructions_text);
}

std::expected<bool, std::string> contains(const fs::path& folder)
{
    auto app_data = release_qa::app_data_dir();
    if (!app_data)
        return std::unexpected(fmt::format("Could not resolve normal-chat context: {}", app_data.error()));
    auto workspace = *app_data / "normal-chats";
    std::error_code folder_error;
    std::error_code workspace_error;
    auto canonical_folder = fs::canonical(folder, folder_error);
    auto canonical_workspace = fs::canonical(workspace, workspace_error);
    // With both paths resolved, a symlink that leads into the workspace counts as inside, and one
    // that leads out of it does not.
    if (!folder_error && !workspace_error)
        return starts_with_components(canonical_folder, canonical_workspace);
    // Reached when either path can't be resolved, for example because it doesn't exist yet. The
    // comparison is then purely textual, so ".." is refused: `normal-chats/../other` would match
    // the prefix yet point elsewhere.
    for (const auto& part : folder) {
        if (part == "..")
            return false;
    }
    return starts_with_components(folder, workspace);
}

// Requests with another method, without a string "cwd" or with a folder elsewhere pass unchanged
// and count as success. The only failure is an application-data folder that can't be resolved.
std::expected<void, std::string> annotate_codex(std::string_view method, nlohmann::json& params)
{
    bool turn_start = method == "turn/start";
    if (!turn_start && method != "thread/start" && method != "thread/fork" && method != "thread/resume")
        return {};
    if (!params.is_object() || !params.contains("cwd") || !params["cwd"].is_string())
        return {};
    auto inside = contains(fs::path(params["cwd"].get<std::string>()));
    if (!inside)
        return std::unexpected(inside.error());
    if (!*inside)
        return {};
    // A missing value or one that isn't a string counts as empty text, so it is replaced by the
    // instructions alone.
    auto text_of = [](const nlohmann::json* value) {
        return value && value->is_string() ? value->get<std::string>() : std::string();
    };
    if (turn_start) {
        auto pointer = nlohmann::json::json_pointer("/collaborationMode/settings");
        // The contains test comes first because the non-const operator[] would create the missing
        // levels in the request.
        if (params.contains(pointer) && params[pointer].is_object()) {
            auto& settings = params[pointer];
            const nlohmann::json* current = settings.contains("developer_instructions") ? &settings["developer_instructions"] : nullptr;
            settings["developer_instructions"] = instructions(text_of(current));
        } else if (params.contains("input") && params["input"].is_array()) {
            auto& input = params["input"];
            // Without a settings object the instructions travel as a separate text item ahead of
            // the user's input. A turn with neither field is left as it is.
            input.insert(input.begin(), nlohmann::json { { "type", "text" }, { "text", std::string(instructions_text) } });
        }
        return {};
    }
    const nlohmann::json* current = params.contains("developerInstructions") ? &params["developerInstructions"] : nullptr;
    params["developerInstructions"] = instructions(text_of(current));
    return {};
}

}
