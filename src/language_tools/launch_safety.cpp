/*
 * Decides how a language server may be started and which tools may be used. command() turns a
 * LaunchSpec into a child process description with a cleared environment, while
 * validate_launch_project() refuses launches whose files resolve inside the served project. The
 * builder does not run that check itself, so a caller has to validate before starting what it
 * built. Both the child's PATH and the one written for plugins come from server_search_path(), not
 * from the application's own PATH.
 */
#include "language_tools/launch_safety.hpp"

#include <cstdlib>
#include <cstring>

#include "language_tools/storage.hpp"

extern char** environ;

namespace tavrin_vazi_lib::language_tools {

namespace fs = std::filesystem;

namespace {

constexpr const char* unavailable = "The language server executable or runtime is unavailable.";
constexpr const char* sdk_refused = "The language server SDK inventory is unavailable or exceeds its limit.";

std::string lower(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

/// The names in the application's environment that never reach a child, as written there.
std::vector<std::string> removed_names()
{
    std::vector<std::string> names { "NODE_OPTIONS", "NODE_PATH", "NPM_CONFIG_PREFIX", "NPM_CONFIG_USERCONFIG",
        "NPM_CONFIG_GLOBALCONFIG" };
    // The fixed names are listed even when unset; this scan adds other spellings. The comparison
    // uses the folded name but the name is kept as written, because npm_config_prefix and
    // NPM_CONFIG_PREFIX are two separate environment entries.
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto name = text.substr(0, text.find('='));
        auto folded = lower(name);
        if (folded.starts_with("npm_config_") || folded == "goprivate" || folded == "gonoproxy" || folded == "gonosumdb"
            || folded == "goflags")
            names.emplace_back(name);
    }
    return names;
}

/// Whether the final component is a name (a normal name, "." or "..") so a parent exists.
bool has_named_parent(const fs::path& path)
{
    return path.has_filename() && path.has_parent_path();
}

}

// The order decides which program wins in the child. With the server in /opt/x/bin and only node
// found, in /usr/local/bin, the result is /opt/x/bin, /usr/local/bin, /usr/bin, /bin, /usr/sbin.
// Repeated folders are kept.
std::vector<std::string> server_search_path(const fs::path& executable)
{
    std::vector<std::string> entries;
    if (executable.has_parent_path())
        entries.push_back(child_path(executable.parent_path()));
    for (const char* runtime : { "node", "go", "rustc", "dotnet", "java", "ruby" })
        if (auto found = system_binary(runtime))
            entries.push_back(child_path(found->parent_path()));
    for (const char* fixed : { "/usr/bin", "/bin", "/usr/sbin" })
        entries.emplace_back(fixed);
    return entries;
}

process::Command command(const LaunchSpec& launch, const fs::path& working_folder)
{
    process::Command built(launch.command, launch.args);
    built.working_directory = fs::path(child_path(working_folder));
    // Clearing comes before the allow-list, otherwise the values copied below would be lost. Names
    // unset in the application stay unset in the child.
    built.env_clear();
    for (const char* name :
        { "HOME", "USERPROFILE", "APPDATA", "LOCALAPPDATA", "SystemRoot", "WINDIR", "TMPDIR", "TEMP", "TMP", "LANG", "LC_ALL" })
        if (const char* value = std::getenv(name))
            built.env(name, value);
    auto entries = server_search_path(launch.command);
    std::string joined;
    bool joinable = true;
    for (const auto& entry : entries) {
        // A colon separates PATH entries, so a folder such as /opt/a:b would be read as two. One
        // such entry leaves PATH out altogether, whereas plugin_command() reports an error.
        if (entry.find(':') != std::string::npos)
            joinable = false;
        if (!joined.empty())
            joined += ':';
        joined += entry;
    }
    if (joinable)
        built.env("PATH", joined);
    for (auto& name : removed_names())
        built.env_remove(std::move(name));
    built.standard_input = process::Stdio::Pipe;
    built.standard_output = process::Stdio::Pipe;
    built.standard_error = process::Stdio::Null;
    built.group = process::ProcessGroup::Own;
    return built;
}

std::optional<std::vector<fs::path>> sdk_inventory(const fs::path& folder)
{
    std::vector<fs::path> files;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error)
        return std::nullopt;
    std::size_t count = 0;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error)
            return std::nullopt;
        // Each directory entry counts, not just the collected files: 1024 entries pass, and the
        // 1025th gives up on the folder.
        if (++count >= 1025)
            return std::nullopt;
        auto name = entries->path().filename().native();
        auto dot = name.rfind('.');
        // The extension follows the last dot and a leading dot does not start one: lib.es5.js is
        // collected, a file named just .js is not.
        if (dot != std::string::npos && dot != 0 && name != "..") {
            auto extension = name.substr(dot + 1);
            if (extension == "js" || extension == "json")
                files.push_back(entries->path());
        }
    }
    // A failed increment turns the iterator into the end iterator, so the loop can finish without
    // having seen the error.
    if (error)
        return std::nullopt;
    // Added whether or not the listing had them: if one is missing, fs::canonical fails in
    // validate_launch_project() and the launch is refused.
    files.push_back(folder / "tsserver.js");
    files.push_back(folder / "typescript.js");
    return files;
}

std::expected<void, std::string> validate_launch_project(const LaunchSpec& launch, const fs::path& project)
{
    std::vector<fs::path> paths { launch.command };
    for (const auto& argument : launch.args)
        if (argument.starts_with('/'))
            paths.emplace_back(argument);
    if (launch.initialization_options) {
        const auto& options = *launch.initialization_options;
        auto runtime_path = [&](const char* pointer) -> std::expected<std::optional<std::string>, std::string> {
            // An absent option is no error and gives an empty optional; a present one must be a
            // string holding an absolute path. The outer expected carries the refusal, the inner
            // optional the absence.
            auto at = nlohmann::json::json_pointer(pointer);
            if (!options.contains(at))
                return std::optional<std::string> {};
            const auto& value = options.at(at);
            if (!value.is_string())
                return std::unexpected("The language server runtime path is invalid.");
            auto text = value.get<std::string>();
            if (text.empty() || !text.starts_with('/'))
                return std::unexpected("The language server runtime path must be absolute.");
            return std::optional<std::string>(text);
        };
        auto server = runtime_path("/tsserver/path");
        if (!server)
            return std::unexpected(server.error());
        if (*server) {
            fs::path script(**server);
            paths.push_back(script);
            if (!has_named_parent(script))
                return std::unexpected("The language server runtime path is invalid.");
            auto listed = sdk_inventory(script.parent_path());
            if (!listed)
                return std::unexpected(sdk_refused);
            paths.insert(paths.end(), listed->begin(), listed->end());
        }
        auto tsdk = runtime_path("/typescript/tsdk");
        if (!tsdk)
            return std::unexpected(tsdk.error());
        if (*tsdk) {
            fs::path folder(**tsdk);
            paths.push_back(folder);
            auto listed = sdk_inventory(folder);
            if (!listed)
                return std::unexpected(sdk_refused);
            paths.insert(paths.end(), listed->begin(), listed->end());
        }
    }
    for (const auto& path : paths) {
        std::error_code error;
        // Links are resolved before the comparison, so a link outside the project that points to a
        // file inside it is judged by its target. A path that does not exist fails here as well.
        auto resolved = fs::canonical(path, error);
        if (error)
            return std::unexpected(unavailable);
        if (path_inside(resolved, project))
            return std::unexpected("Project-scoped language tools cannot execute a server, script, or runtime stored inside "
                                   "this project. Install a separate managed copy in Settings.");
    }
    return {};
}

bool all_launches_valid(const std::vector<LaunchSpec>& launches, const fs::path& project)
{
    // An empty list counts as valid.
    for (const auto& launch : launches)
        if (!validate_launch_project(launch, project))
            return false;
    return true;
}

bool server_allowed_in_mode(std::string_view id, std::string_view permission)
{
    // Every permission other than "full", unknown text included, gets the same four ids.
    if (permission == "full")
        return true;
    return id == "typescript" || id == "python" || id == "web" || id == "yaml";
}

std::vector<std::string> selected_tool_ids(const std::set<std::string>& ids, const std::map<std::string, bool>& enabled,
    const std::optional<std::string>& permission)
{
    std::vector<std::string> selected;
    for (const auto& id : ids) {
        // An id without an entry in the map counts as enabled; only an explicit false drops it.
        auto found = enabled.find(id);
        if (found != enabled.end() && !found->second)
            continue;
        if (permission && !server_allowed_in_mode(id, *permission))
            continue;
        selected.push_back(id);
    }
    return selected;
}

}
