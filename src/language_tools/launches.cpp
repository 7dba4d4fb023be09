/*
 * Finds installed language servers and describes how to start them. launches() ties the parts
 * together: an npm row needs node and one folder holding the complete installation, other rows
 * need a single executable, and the managed prefix is tried first in both cases. Programs are
 * located by system_binary(), which takes the first match in the ordered folders from
 * search_folders(). A SystemBinaryMemo shares these lookups through a thread-local pointer, so
 * answers stay fixed while it lives.
 */
#include "language_tools/launches.hpp"

#include <algorithm>
#include <sys/stat.h>

#include "base/utf8.hpp"
#include "language_tools/storage.hpp"

namespace tavrin_vazi_lib::language_tools {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool regular_file(const fs::path& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Any of the three execute bits is enough, so mode 0100 passes and 0644 does not. Links are
// followed, so the target's mode counts.
bool executable_file(const fs::path& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 0111) != 0;
}

/// The nvm folders: greatest version name first, compared as bytes.
std::vector<fs::path> nvm_bin_folders(const fs::path& folder)
{
    auto found = version_bin_folders(folder);
    std::ranges::sort(found);
    std::ranges::reverse(found);
    return found;
}

// The order is the priority, since search_binary() takes the first match: fixed folders, then
// those under home, then gem folders for the two Ruby names. Without a home, just the fixed
// folders remain.
std::vector<fs::path> search_folders(std::string_view name)
{
    const auto& values = parameters();
    auto folders = values.fixed_folders;
    auto home = values.home ? values.home() : std::nullopt;
    if (!home)
        return folders;
    for (const char* part : { ".cargo/bin", "go/bin", ".dotnet/tools", ".local/bin", ".local/share/swiftly/bin",
             ".volta/bin", ".local/share/mise/shims" })
        folders.push_back(*home / part);
    for (auto& folder : nvm_bin_folders(*home / ".nvm/versions/node"))
        folders.push_back(std::move(folder));
    if (name == "ruby" || name == "ruby-lsp") {
        std::vector<fs::path> gems { *home / ".gem/ruby" };
        gems.insert(gems.end(), values.gem_folders.begin(), values.gem_folders.end());
        for (const auto& gem : gems)
            for (auto& folder : version_bin_folders(gem))
                folders.push_back(std::move(folder));
    }
    return folders;
}

/// The folders holding global npm installations, in search order.
std::vector<fs::path> npm_candidates(const fs::path& node)
{
    const auto& values = parameters();
    std::vector<fs::path> candidates;
    for (const auto& folder : values.npm_folders)
        if (folder.is_absolute())
            candidates.push_back(folder);
    std::error_code error;
    // Links are resolved so that the real installation counts: /usr/local/bin/node linked to
    // /opt/n/bin/node gives /opt/n/bin/../lib, where complete_in() then looks for node_modules.
    auto canonical = fs::canonical(node, error);
    if (!error && canonical.has_parent_path()) {
        candidates.push_back(canonical.parent_path() / "../lib");
        candidates.push_back(canonical.parent_path());
    }
    if (auto home = values.home ? values.home() : std::nullopt) {
        candidates.push_back(*home / ".npm-global/lib");
        candidates.push_back(*home / ".local/lib");
    }
    return candidates;
}

bool needs_typescript_sdk(std::string_view id)
{
    return id == "typescript" || id == "astro" || id == "vue";
}

// A single missing script rules the folder out, so the scripts of one row come from one
// installation.
bool complete_in(const LanguageToolSpec& row, const fs::path& candidate)
{
    for (const auto& [package, script] : row.entries)
        if (!regular_file(candidate / "node_modules" / package / script))
            return false;
    return !needs_typescript_sdk(row.id) || regular_file(candidate / "node_modules/typescript/lib/tsserver.js");
}

// validate_launch_project() reads these paths back at /tsserver/path and /typescript/tsdk. A key
// renamed or moved here has to change there too, or its path drops out of that check.
std::optional<json> initialization_options(std::string_view id, const fs::path& prefix)
{
    if (id == "typescript")
        return json { { "tsserver",
                          { { "path", child_path(prefix / "node_modules/typescript/lib/tsserver.js") },
                              { "useSyntaxServer", "never" } } },
            { "disableAutomaticTypingAcquisition", true } };
    auto tsdk = json { { "tsdk", child_path(prefix / "node_modules/typescript/lib") } };
    if (id == "astro")
        return json { { "typescript", tsdk } };
    if (id == "vue")
        return json { { "typescript", tsdk }, { "vue", { { "hybridMode", false } } } };
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> all_extensions(const LanguageToolSpec& row)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [suffix, language] : row.extensions)
        pairs.emplace_back(suffix, language);
    return pairs;
}

std::vector<LaunchSpec> npm_launches(const LanguageToolSpec& row, const fs::path& node, const fs::path& prefix)
{
    std::vector<LaunchSpec> found;
    auto arguments = server_arguments(row.id);
    // The index is passed on to web_server_extensions(), so the order of row.entries decides which
    // file types each web server gets.
    for (std::size_t index = 0; index < row.entries.size(); ++index) {
        auto script = prefix / "node_modules" / row.entries[index].first / row.entries[index].second;
        if (!regular_file(script))
            continue;
        LaunchSpec launch;
        launch.command = node;
        launch.args.push_back(child_path(script));
        launch.args.insert(launch.args.end(), arguments.begin(), arguments.end());
        launch.extensions = row.id == "web" ? web_server_extensions(index) : all_extensions(row);
        launch.initialization_options = initialization_options(row.id, prefix);
        found.push_back(std::move(launch));
    }
    return found;
}

}

std::vector<fs::path> version_bin_folders(const fs::path& folder)
{
    std::vector<fs::path> found;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error)
        return found;
    // The limit bounds the work in a huge folder. Entries are not tested for being folders, and a
    // failed step keeps what was found so far.
    for (int count = 0; count < 64 && entries != fs::directory_iterator(); ++count) {
        found.push_back(entries->path() / "bin");
        entries.increment(error);
        if (error)
            break;
    }
    return found;
}

namespace {

// Null means that no memo is active on this thread and each lookup searches the disk; otherwise it
// points to the map of the outermost live memo.
thread_local std::map<std::string, std::optional<fs::path>, std::less<>>* binary_memo = nullptr;

std::optional<fs::path> search_binary(std::string_view name)
{
    for (const auto& folder : search_folders(name)) {
        auto candidate = folder / name;
        if (!candidate.empty() && candidate.native().starts_with('/') && executable_file(candidate))
            return candidate;
    }
    return std::nullopt;
}

}

SystemBinaryMemo::SystemBinaryMemo()
{
    // A nested memo leaves the pointer alone and shares the outer map; only the owner resets it.
    // The owner must therefore be destroyed on the thread that created it and outlive the nested
    // ones.
    if (!binary_memo) {
        binary_memo = &m_found;
        m_owner = true;
    }
}

SystemBinaryMemo::~SystemBinaryMemo()
{
    if (m_owner)
        binary_memo = nullptr;
}

std::optional<fs::path> system_binary(std::string_view name)
{
    if (!binary_memo)
        return search_binary(name);
    // Misses are remembered too: a program installed while the memo lives is not seen until it
    // ends.
    if (auto found = binary_memo->find(name); found != binary_memo->end())
        return found->second;
    auto found = search_binary(name);
    binary_memo->emplace(std::string(name), found);
    return found;
}

std::optional<fs::path> managed_prefix(const fs::path& root, const Settings& settings, std::string_view id)
{
    auto found = settings.installations.find(std::string(id));
    // The recorded value becomes a path component, so text that is not a UUID is refused before it
    // is joined.
    if (found == settings.installations.end() || !is_uuid_text(found->second))
        return std::nullopt;
    auto prefix = root / "tools" / id / found->second;
    // Walks up from the installation folder while still inside the root. lstat does not follow
    // links, so a symbolic link at any checked step is refused.
    for (auto step = prefix; path_inside(step, root); step = step.parent_path()) {
        struct stat status {};
        if (::lstat(step.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
            return std::nullopt;
        // The parent of "/" is "/" itself; without this exit a root of "/" could loop forever.
        if (step == step.parent_path())
            break;
    }
    return prefix;
}

// Index 0 selects HTML, 1 the style sheets and 2 JSON; another index gives an empty list. The
// catalog must contain "web", since the row is used without a test.
std::vector<std::pair<std::string, std::string>> web_server_extensions(std::size_t index)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    const auto* row = find_tool("web");
    for (const auto& [suffix, language] : row->extensions) {
        bool take = (index == 0 && language == "html")
            || (index == 1 && (language == "css" || language == "scss" || language == "less"))
            || (index == 2 && (language == "json" || language == "jsonc"));
        if (take)
            pairs.emplace_back(suffix, language);
    }
    return pairs;
}

std::vector<LaunchSpec> launches(const LanguageToolSpec& row, const std::optional<fs::path>& prefix)
{
    if (row.is_npm()) {
        auto node = system_binary("node");
        if (!node)
            return {};
        std::vector<fs::path> candidates;
        if (prefix)
            candidates.push_back(*prefix);
        for (auto& candidate : npm_candidates(*node))
            candidates.push_back(std::move(candidate));
        // The first complete folder wins and later ones are not merged in. Node itself comes from
        // system_binary() even when the scripts are in the managed prefix.
        for (const auto& candidate : candidates)
            if (complete_in(row, candidate))
                return npm_launches(row, *node, candidate);
        return {};
    }
    if (!row.binary)
        return {};
    std::optional<fs::path> program;
    if (prefix && executable_file(*prefix / "bin" / *row.binary))
        program = *prefix / "bin" / *row.binary;
    else
        program = system_binary(*row.binary);
    if (!program)
        return {};
    return { LaunchSpec { *program, server_arguments(row.id), all_extensions(row), std::nullopt } };
}

}
