/*
 * Keeps the language tools' settings and change counter in memory, one shared state per storage
 * root. runtime() loads settings.json on first use and afterwards returns the same object, so
 * later callers see the state in memory and not the file. Settings are read through copy_settings
 * under an async lock, while the installing ids have a mutex of their own. changed() raises the
 * generation and passes it to an announcer, and InstallingGuard does this at the start and end of
 * an installation.
 */
#include "language_tools/state.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/file_handle.hpp"
#include "base/strict_json.hpp"
#include "ipc/event_hub.hpp"
#include "language_tools/catalog.hpp"
#include "language_tools/storage.hpp"

namespace tavrin_vazi_lib::language_tools {

namespace fs = std::filesystem;
using nlohmann::json;

Parameters Parameters::defaults()
{
    Parameters values;
    values.fixed_folders = { "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/usr/local/go/bin",
        "/Library/Developer/CommandLineTools/usr/bin",
        "/Applications/Xcode.app/Contents/Developer/Toolchains/XcodeDefault.xctoolchain/usr/bin" };
    values.gem_folders = { "/opt/homebrew/lib/ruby/gems", "/usr/local/lib/ruby/gems" };
    values.npm_folders = { "/opt/homebrew/lib", "/usr/local/lib" };
    // A function rather than a value, so HOME is looked up at each call; when it is unset the
    // answer is nullopt.
    values.home = []() -> std::optional<fs::path> {
        if (const char* home = std::getenv("HOME"))
            return fs::path(home);
        return std::nullopt;
    };
    values.now = [] { return std::chrono::steady_clock::now(); };
    return values;
}

Parameters& parameters()
{
    // Built on first use and returned by reference, so a changed value applies to all later
    // readers in the process.
    static Parameters values = Parameters::defaults();
    return values;
}

nlohmann::ordered_json settings_document(const Settings& settings)
{
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    document["autoInstall"] = settings.auto_install;
    // Started as an object so that an empty map is written as {} and not as null. The ordered type
    // keeps the members in the order they are assigned.
    auto enabled = nlohmann::ordered_json::object();
    for (const auto& [id, value] : settings.enabled)
        enabled[id] = value;
    auto installations = nlohmann::ordered_json::object();
    for (const auto& [id, value] : settings.installations)
        installations[id] = value;
    auto errors = nlohmann::ordered_json::object();
    for (const auto& [id, value] : settings.errors)
        errors[id] = value;
    document["enabled"] = std::move(enabled);
    document["installations"] = std::move(installations);
    document["errors"] = std::move(errors);
    return document;
}

bool is_uuid_text(std::string_view text)
{
    auto lower = [](std::string_view value) {
        std::string out(value);
        for (auto& c : out)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    // Four spellings pass: 32 bare hex digits, the 36-character dashed form, that form in braces
    // (38 = 36 + 2), and that form after "urn:uuid:" (45 = 36 + 9). Both wrappers leave 36
    // characters, so the wrapped text has to contain the dashes.
    auto body = std::string(text);
    if (body.size() == 45 && lower(body.substr(0, 9)) == "urn:uuid:")
        body = body.substr(9);
    else if (body.size() == 38 && body.front() == '{' && body.back() == '}')
        body = body.substr(1, 36);
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    if (body.size() == 32)
        return std::ranges::all_of(body, hex);
    if (body.size() != 36)
        return false;
    for (std::size_t i = 0; i < body.size(); ++i) {
        // The groups have 8, 4, 4, 4 and 12 digits, which puts the dashes at 8, 13, 18 and 23. Hex
        // digits are required everywhere else.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? body[i] != '-' : !hex(body[i]))
            return false;
    }
    return true;
}

namespace {

constexpr const char* invalid_settings = "Language tool settings are invalid; existing settings were preserved.";

// Reads one member as a map from names to T. A missing member gives an empty map, while a wrong
// type, of the member or of a single value, gives nullopt; callers must keep the two apart.
template<typename T>
std::optional<std::map<std::string, T>> read_map(const json& document, const char* key)
{
    std::map<std::string, T> values;
    auto found = document.find(key);
    if (found == document.end())
        return values;
    if (!found->is_object())
        return std::nullopt;
    for (const auto& [name, value] : found->items()) {
        if constexpr (std::is_same_v<T, bool>) {
            if (!value.is_boolean())
                return std::nullopt;
            values[name] = value.template get<bool>();
        } else {
            if (!value.is_string())
                return std::nullopt;
            values[name] = value.template get<std::string>();
        }
    }
    return values;
}

/// Whether an object nested in the document repeats a key (the strict parser checks the top level).
bool nested_keys_unique(std::string_view text)
{
    bool unique = true;
    // One set of names for each object still open, the innermost last. A name may recur in
    // different objects, but in {"enabled":{"a":true,"a":false}} the second "a" fails to insert
    // and clears the flag.
    std::vector<std::set<std::string>> seen;
    auto callback = [&](int depth, json::parse_event_t event, json& parsed) {
        (void)depth;
        if (event == json::parse_event_t::object_start)
            seen.emplace_back();
        else if (event == json::parse_event_t::object_end)
            seen.pop_back();
        else if (event == json::parse_event_t::key && !seen.empty() && !seen.back().insert(parsed.get<std::string>()).second)
            unique = false;
        // Returning true keeps the parsed value; the callback only observes and filters nothing
        // out.
        return true;
    };
    try {
        auto parsed_document = json::parse(text, callback);
        (void)parsed_document;
    } catch (const json::exception&) {
        return false;
    }
    return unique;
}

}

std::expected<Settings, std::string> load_settings(const fs::path& root)
{
    auto file = root / "settings.json";
    struct stat status {};
    // lstat does not follow a link, so a linked settings file fails the regular-file test below.
    // Only a missing file means default settings; another error is reported, so that defaults do
    // not hide settings that exist.
    if (::lstat(file.c_str(), &status) != 0) {
        if (errno == ENOENT)
            return Settings {};
        return std::unexpected("Language tool settings cannot be read safely.");
    }
    if (!S_ISREG(status.st_mode) || status.st_size > 65536)
        return std::unexpected("Language tool settings cannot be read safely.");
    // O_NOFOLLOW makes the open fail if a link took the file's place after lstat.
    FileHandle handle(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!handle)
        return std::unexpected("Could not read language tool settings.");
    auto bytes = read_at_most(handle.get(), 65537);
    if (!bytes)
        return std::unexpected("Could not read language tool settings.");
    std::string text(bytes->begin(), bytes->end());
    auto document = parse_object_with_unique_keys(text);
    // Both checks are needed: a repeated key would otherwise silently lose one of its values when
    // parsed.
    if (!document || !nested_keys_unique(text))
        return std::unexpected(invalid_settings);
    Settings settings;
    // A missing "autoInstall" keeps the default of Settings; a value of another type refuses the
    // whole file.
    if (auto found = document->find("autoInstall"); found != document->end()) {
        if (!found->is_boolean())
            return std::unexpected(invalid_settings);
        settings.auto_install = found->get<bool>();
    }
    auto enabled = read_map<bool>(*document, "enabled");
    auto installations = read_map<std::string>(*document, "installations");
    auto errors = read_map<std::string>(*document, "errors");
    if (!enabled || !installations || !errors)
        return std::unexpected(invalid_settings);
    settings.enabled = std::move(*enabled);
    settings.installations = std::move(*installations);
    settings.errors = std::move(*errors);
    // Only installation records are held to known tools and UUID text. Unknown ids under "enabled"
    // or "errors" are kept as they are.
    for (const auto& [id, installation] : settings.installations) {
        if (!is_known_tool(id) || !is_uuid_text(installation))
            return std::unexpected("Language tool installation records are invalid.");
    }
    return settings;
}

boost::asio::awaitable<Settings> LanguageToolRuntime::copy_settings()
{
    // The copy is made under the lock and returned after it, so callers can work for long without
    // blocking writers, but must copy again to see later changes.
    auto guard = co_await settings_lock.lock();
    co_return m_settings_value;
}

std::expected<std::shared_ptr<LanguageToolRuntime>, std::string> runtime(const fs::path& root)
{
    static std::mutex registry_mutex;
    static std::map<fs::path, std::shared_ptr<LanguageToolRuntime>> registry;
    // Held during the load as well, so two first callers for one root cannot create two states
    // with separate locks and counters.
    std::lock_guard lock(registry_mutex);
    // Two spellings that differ only in separators name one entry.
    auto key = root.lexically_normal();
    // Normalizing keeps a trailing separator: "/data/tools/" has an empty file name, and its
    // parent path is "/data/tools", the key of the other spelling.
    if (key.has_filename() == false && key.has_parent_path())
        key = key.parent_path();
    if (auto found = registry.find(key); found != registry.end())
        return found->second;
    // A failed load is not registered, so the next call reads the file again and can succeed once
    // it is repaired.
    auto settings = load_settings(root);
    if (!settings)
        return std::unexpected(settings.error());
    auto state = std::make_shared<LanguageToolRuntime>(std::move(*settings));
    registry.emplace(key, state);
    return state;
}

void notify_generation(std::uint64_t generation)
{
    emit_event("language-tools-changed", json { { "generation", generation } });
}

Announcer application_announcer()
{
    return [](std::uint64_t generation) { notify_generation(generation); };
}

void changed(const fs::path& root, const Announcer& announce)
{
    // When the state cannot be obtained, nothing is counted or announced. An empty announcer still
    // raises the generation.
    auto state = runtime(root);
    if (!state)
        return;
    auto generation = (*state)->bump();
    if (announce)
        announce(generation);
}

std::expected<InstallingGuard, std::string> InstallingGuard::begin(std::shared_ptr<LanguageToolRuntime> state,
    fs::path root, std::string id, Announcer announce)
{
    {
        // The block ends the lock before the generation is raised and the announcer runs, so code
        // called from there can take installing_mutex itself.
        std::lock_guard lock(state->installing_mutex);
        state->installing_ids.insert(id);
    }
    // Raised even without an announcer. With one, changed() raises it again and announces the
    // newer number.
    state->bump();
    InstallingGuard guard;
    guard.m_state = std::move(state);
    guard.m_root = std::move(root);
    guard.m_id = std::move(id);
    guard.m_announce = std::move(announce);
    if (guard.m_announce)
        changed(guard.m_root, guard.m_announce);
    return guard;
}

InstallingGuard::~InstallingGuard()
{
    // A moved-from guard has no state and must not end an installation that another guard now
    // owns.
    if (!m_state)
        return;
    {
        // The id is removed before the announcement, so a listener that reads the state at once no
        // longer finds the tool installing.
        std::lock_guard lock(m_state->installing_mutex);
        m_state->installing_ids.erase(m_id);
    }
    if (m_announce)
        changed(m_root, m_announce);
    else
        m_state->bump();
}

}
