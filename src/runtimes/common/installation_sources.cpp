/*
 * Derives an installer label for a Codex or Claude executable from its path alone; nothing is run.
 * The update and Claude labels compare the user's override first, then look for known path
 * fragments in a normalised form of both the given path and its symlink-resolved form. The first
 * check that matches wins, so their order decides the label when a path fits several.
 */
#include "runtimes/common/installation_sources.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "git/project_git/tool_search_path.hpp"

namespace tavrin_vazi_lib {

namespace fs = std::filesystem;

namespace {

// Every fragment searched for in this form must be lower case with forward slashes:
// `C:\Users\A\AppData\Roaming\npm\codex` becomes `c:/users/a/appdata/roaming/npm/codex`.
std::string comparison_form(const std::string& text)
{
    std::string form = utf8::lossy_text(text);
    for (auto& c : form) {
        if (c == '\\')
            c = '/';
        else
            c = ascii::lower(c);
    }
    return form;
}

struct ComparisonText {
    std::string path;
    std::string canonical;
    std::string both;

    bool contains(std::string_view needle) const { return both.find(needle) != std::string::npos; }
};

ComparisonText comparison_text(const fs::path& path)
{
    ComparisonText text;
    text.path = comparison_form(path.native());
    std::error_code error;
    auto canonical = fs::canonical(path, error);
    if (!error)
        text.canonical = comparison_form(canonical.native());
    // The newline keeps a fragment from matching across the end of one path and the start of the
    // other. When the path can't be resolved, the canonical half stays empty and the given path
    // alone decides.
    text.both = text.path + "\n" + text.canonical;
    return text;
}

bool override_names(const std::optional<std::string>& value, const fs::path& path)
{
    return value && project_git::same_path(fs::path(*value), path);
}

}

std::string runtime_source(const fs::path& codex)
{
    // Tested ahead of the override, case-sensitively and on the path as given, so an override that
    // points into the app bundle still reads "ChatGPT app".
    if (utf8::lossy_text(codex.native()).find("ChatGPT.app/Contents/Resources/codex") != std::string::npos)
        return "ChatGPT app";
    if (override_names(codex_runtime_override(), codex))
        return "Custom path";
    return "Codex CLI";
}

std::string codex_update_source(const fs::path& codex, const std::optional<OfficialCodexSelection>& official)
{
    if (override_names(codex_runtime_override(), codex))
        return "Custom path";
    if (official && project_git::same_path(official->executable, codex))
        return "Official installer";
    auto text = comparison_text(codex);
    if (text.contains("chatgpt.app/"))
        return "ChatGPT app";
    // Tested before Homebrew: `/opt/homebrew/bin/codex` linked into
    // `/opt/homebrew/lib/node_modules/` is labelled npm.
    if (text.contains("/node_modules/") || text.contains("/npm-global/") || text.contains("/appdata/roaming/npm/"))
        return "npm";
    if (text.contains("/cellar/") || text.contains("/caskroom/") || text.path.starts_with("/opt/homebrew/"))
        return "Homebrew";
    return "Codex CLI";
}

std::string claude_runtime_source(const fs::path& claude)
{
    if (override_names(claude_runtime_override(), claude))
        return "Custom path";
    auto text = comparison_text(claude);
    if (text.contains("/.local/share/claude") || text.contains("/.local/bin/claude"))
        return "Native installer";
    // Here Homebrew comes before npm, the reverse of the Codex order, so a package under
    // `/opt/homebrew/lib/node_modules/` is labelled Homebrew.
    if (text.contains("/cellar/") || text.path.starts_with("/opt/homebrew/") || text.canonical.starts_with("/opt/homebrew/"))
        return "Homebrew";
    if (text.contains("/node_modules/") || text.contains("/.npm/") || text.contains("/npm-global/")
        || text.contains("/appdata/roaming/npm/"))
        return "npm";
    if (text.contains("/windowsapps/"))
        return "WinGet";
    return "Claude Zedi";
}

}
