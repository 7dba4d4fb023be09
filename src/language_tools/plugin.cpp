/*
 * Turns launch descriptions into plugin files from which the same servers can be started
 * elsewhere. write_enabled_plugin() drops disabled servers and those failing
 * validate_launch_project(), lets plugin_server_table() build the JSON through plugin_command(),
 * and writes the table and a manifest into a folder named by a hash. Unlike the cleared
 * environment of command(), the one built here is a set of overrides, in which unwanted names get
 * empty values instead of being removed.
 */
#include "language_tools/plugin.hpp"

#include <array>
#include <string_view>

#include "base/utf8.hpp"
#include "language_tools/launch_safety.hpp"
#include "language_tools/storage.hpp"

extern char** environ;

namespace tavrin_vazi_lib::language_tools {

namespace {

// These are the names command() copies, in lower case. A name added to that allow-list has to be
// added here too, or plugin servers receive it empty.
bool kept_from_blanking(std::string_view name)
{
    std::string folded(name);
    for (auto& c : folded)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view kept :
        { "home", "userprofile", "appdata", "localappdata", "systemroot", "windir", "tmpdir", "temp", "tmp", "lang", "lc_all" })
        if (folded == kept)
            return true;
    return false;
}

// The size is written out, so a new name needs a new count; a count that is too large would add
// empty names.
constexpr std::array<std::string_view, 29> blanked_names { "NODE_OPTIONS", "NODE_PATH", "GOFLAGS", "GOENV", "RUBYOPT",
    "RUBYLIB", "JAVA_TOOL_OPTIONS", "JDK_JAVA_OPTIONS", "DOTNET_STARTUP_HOOKS", "LD_PRELOAD", "DYLD_INSERT_LIBRARIES",
    "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "OPENROUTER_API_KEY", "TELEGRAM_BOT_TOKEN",
    "TELEGRAM_CHAT_ID", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AZURE_OPENAI_API_KEY",
    "GOOGLE_APPLICATION_CREDENTIALS", "GITHUB_TOKEN", "GH_TOKEN", "BASH_ENV", "ENV", "PYTHONPATH", "PYTHONSTARTUP",
    "PYTHONHOME" };

}

std::expected<PluginCommand, std::string> plugin_command(const LaunchSpec& launch)
{
    PluginCommand built;
    built.command = child_path(launch.command);
    // Blanks names found in the application's own environment; the fixed list afterwards also
    // covers names that are not set here.
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto name = utf8::lossy_text(text.substr(0, text.find('=')));
        if (!kept_from_blanking(name))
            built.environment[name] = "";
    }
    for (auto name : blanked_names)
        built.environment[std::string(name)] = "";
    // This value and PATH below must follow the blanking, which would otherwise overwrite them
    // with empty text.
    built.environment["GOENV"] = "off";
    built.environment["NoDefaultCurrentDirectoryInExePath"] = "1";
    std::string joined;
    for (const auto& entry : server_search_path(launch.command)) {
        if (entry.find(':') != std::string::npos)
            return std::unexpected("Could not prepare the language server's executable search path.");
        if (!joined.empty())
            joined += ':';
        joined += entry;
    }
    built.environment["PATH"] = joined;
    return built;
}

}

#include "language_tools/identity.hpp"

namespace tavrin_vazi_lib::language_tools {

namespace fs = std::filesystem;

std::expected<nlohmann::json, std::string> plugin_server_table(const std::vector<PluginServer>& servers)
{
    auto table = nlohmann::json::object();
    for (const auto& [id, launches] : servers) {
        for (std::size_t index = 0; index < launches.size(); ++index) {
            const auto& launch = launches[index];
            auto built = plugin_command(launch);
            if (!built)
                return std::unexpected(built.error());
            auto suffixes = nlohmann::json::object();
            for (const auto& [suffix, language] : launch.extensions)
                suffixes[suffix] = language;
            nlohmann::json member { { "args", launch.args }, { "command", built->command }, { "env", built->environment },
                { "extensionToLanguage", std::move(suffixes) }, { "maxRestarts", 1 }, { "shutdownTimeout", 3000 },
                { "startupTimeout", 15000 } };
            if (launch.initialization_options)
                member["initializationOptions"] = *launch.initialization_options;
            // The index keeps several launches of one id apart, as in web-0, web-1 and web-2.
            table[id + "-" + std::to_string(index)] = std::move(member);
        }
    }
    return table;
}

std::expected<std::optional<fs::path>, std::string> write_enabled_plugin(
    const fs::path& root, const fs::path& project, const std::vector<PluginServer>& servers, const Settings& settings)
{
    std::vector<PluginServer> kept;
    for (const auto& server : servers) {
        if (settings.disabled(server.first))
            continue;
        bool safe = true;
        // One refused launch drops the whole server, while the other servers are still written.
        for (const auto& launch : server.second)
            safe = safe && validate_launch_project(launch, project).has_value();
        if (safe)
            kept.push_back(server);
    }
    // Having no server left is a success with an empty optional, and no folder or file is written.
    if (kept.empty())
        return std::optional<fs::path> {};
    auto table = plugin_server_table(kept);
    if (!table)
        return std::unexpected(table.error());
    std::string compact;
    try {
        // dump() throws on strings that are not valid UTF-8, which a launch argument made from a
        // file name can be.
        compact = table->dump();
    } catch (const nlohmann::json::exception&) {
        return std::unexpected(std::string("Could not encode language server configuration."));
    }
    // The hash covers both project and table, so the same input lands in the same folder, while a
    // change to a launch, to PATH or to the set of environment names gives a new one. The json
    // type sorts its object keys, which keeps the hashed text stable.
    auto folder = root / "plugins" / hex(sha256(utf8::lossy_text(project.native()) + compact));
    if (auto made = private_dir(folder / ".claude-plugin"); !made)
        return std::unexpected(made.error());
    // Both files keep the ascending member order of the table they are written from.
    auto ordered = [](const nlohmann::json& value) { return nlohmann::ordered_json::parse(value.dump()); };
    if (auto written = atomic_json(folder / ".lsp.json", ordered(*table)); !written)
        return std::unexpected(written.error());
    nlohmann::json manifest { { "author", { { "name", "Tavrin Zedi" } } },
        { "description", "Shared language intelligence for this project's detected languages" }, { "name", "tavrin-language-tools" },
        { "version", "1.0.0" } };
    if (auto written = atomic_json(folder / ".claude-plugin" / "plugin.json", ordered(manifest)); !written)
        return std::unexpected(written.error());
    return std::optional<fs::path>(folder);
}

}
