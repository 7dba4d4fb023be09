#include "language_tools/plugin.hpp"

#include <array>
#include <string_view>

#include "base/utf8.hpp"
#include "language_tools/launch_safety.hpp"
#include "language_tools/storage.hpp"

extern char** environ;

namespace tavrin_vazi_lib::language_tools {

namespace {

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
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto name = utf8::lossy_text(text.substr(0, text.find('=')));
        if (!kept_from_blanking(name))
            built.environment[name] = "";
    }
    for (auto name : blanked_names)
        built.environment[std::string(name)] = "";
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
