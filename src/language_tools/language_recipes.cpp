/*
 * Decides whether an embedded npm recipe is a fully pinned set of registry packages, and finds
 * recipes by id. Recipe::validate parses the manifest and the lock, then hands both to
 * pinned_graph, which compares the two root records, then the direct dependencies, then each
 * installed package through valid_entry. The helpers answer plain yes or no, so a broken rule ends
 * as one fixed sentence, while JSON that does not parse has sentences of its own. Lookups read a
 * process-wide table that use_recipes can replace, whereas recipes() stays with the embedded
 * array.
 */
#include "language_tools/language_recipes.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/semver.hpp"

namespace tavrin_vazi_lib::language_recipes {

// Filled by the build from src/language_tools/recipes/<id>/.
extern const std::array<Recipe, 11> embedded_recipes;

namespace {

using nlohmann::json;

constexpr const char* not_pinned = "The embedded language tool recipe is not a pinned registry graph.";

// The type is tested first because get throws on a value that is not a string. A missing version
// arrives here as null and so fails.
bool exact_version(const json& value)
{
    return value.is_string() && SemVer::parse(value.get<std::string>()).has_value();
}

bool control_character(unsigned char c, unsigned char next, bool& skip_next)
{
    skip_next = false;
    if (c < 0x20 || c == 0x7f)
        return true;
    // U+0080 to U+009F are the two bytes C2 80 to C2 9F.
    if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
        skip_next = true;
        return true;
    }
    return false;
}

bool has_control(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool skip = false;
        // The byte after the last one counts as zero, so a C2 at the very end forms no pair and is
        // not reported.
        auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (control_character(static_cast<unsigned char>(text[i]), next, skip))
            return true;
    }
    return false;
}

// Each piece between slashes must be a real name: "a//b", "a/", "a/../b" and the empty text all
// fail.
bool clean_segments(std::string_view text)
{
    std::size_t start = 0;
    for (;;) {
        auto end = text.find('/', start);
        auto segment = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (segment.empty() || segment == "." || segment == "..")
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

// The bare prefix "node_modules/" passes the length and prefix tests and fails in clean_segments,
// because its last segment is empty.
bool valid_key(std::string_view key)
{
    return key.size() > 12 && key.starts_with("node_modules/") && key.find('\\') == std::string_view::npos
        && !has_control(key) && clean_segments(key);
}

bool valid_resolved(const json& value)
{
    if (!value.is_string())
        return false;
    auto text = value.get<std::string>();
    // The added slash ends the host name, so a longer host that merely begins with the same
    // letters does not match.
    std::string prefix = std::string(registry_base_url) + "/";
    if (!text.starts_with(prefix))
        return false;
    std::string_view path(text);
    path.remove_prefix(prefix.size());
    if (path.size() < 4 || !path.ends_with(".tgz") || has_control(path))
        return false;
    // An escape, query or fragment would let the address mean something other than its visible
    // segments; "%2e%2e", for example, would pass the ".." test in clean_segments.
    for (char c : path)
        if (c == '\\' || c == '?' || c == '#' || c == '%' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'
            || c == '\v')
            return false;
    return clean_segments(path);
}

// Computes the size without decoding: 88 characters ending in "==" give 88 / 4 * 3 - 2 = 64 bytes.
// An "=" before the counted padding is not a digit and fails.
std::optional<std::size_t> base64_decoded_size(std::string_view text)
{
    if (text.empty() || text.size() % 4 != 0)
        return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    std::size_t padding = 0;
    if (text.ends_with("=="))
        padding = 2;
    else if (text.ends_with("="))
        padding = 1;
    for (std::size_t i = 0; i < text.size() - padding; ++i)
        if (digit(text[i]) < 0)
            return std::nullopt;
    // Canonical padding: the bits the padding leaves unused are zero.
    if (padding == 2 && (digit(text[text.size() - 3]) & 0x0f) != 0)
        return std::nullopt;
    // Three digits hold 18 bits for 2 bytes, so the last digit has 2 spare bits; with "==" two
    // digits hold 12 bits for 1 byte, which leaves 4.
    if (padding == 1 && (digit(text[text.size() - 2]) & 0x03) != 0)
        return std::nullopt;
    return text.size() / 4 * 3 - padding;
}

bool valid_integrity(const json& value)
{
    if (!value.is_string())
        return false;
    auto text = value.get<std::string>();
    if (!text.starts_with("sha512-"))
        return false;
    // Skips the 7 characters of "sha512-". A SHA-512 digest is 64 bytes, and a list of several
    // hashes fails because a space is no base64 digit.
    auto size = base64_decoded_size(std::string_view(text).substr(7));
    return size && *size == 64;
}

/// Whether a dependency's version text names a version on the registry: no address, path or
/// alias of another source.
bool is_registry_version(std::string_view version)
{
    return version.find(':') == std::string_view::npos && version.find('/') == std::string_view::npos
        && !version.starts_with('.');
}

/// Node's module rule: the nearest node_modules folder up from the entry that holds the name.
bool resolves(const json& packages, std::string_view key, std::string_view name)
{
    // From "node_modules/a/node_modules/b" the search looks under b, then cuts the key to
    // "node_modules/a" and looks there. That key has no "/node_modules/" left, so the search ends;
    // the top-level folder is tried in each round.
    std::string current(key);
    for (;;) {
        if (packages.contains(current + "/node_modules/" + std::string(name))
            || packages.contains("node_modules/" + std::string(name)))
            return true;
        auto cut = current.rfind("/node_modules/");
        if (cut == std::string::npos)
            return false;
        current.resize(cut);
    }
}

// Holds only while both versions stay as written here. They repeat the override that pinned_graph
// expects, so the two places must change together.
bool tolerated_vue_case(
    std::string_view recipe_id, std::string_view key, const json& entry, std::string_view name, const json& packages)
{
    if (recipe_id != "vue" || key != "node_modules/volar-service-emmet" || name != "@emmetio/css-parser")
        return false;
    if (entry.value("version", json()) != json("0.0.64"))
        return false;
    auto found = packages.find("node_modules/@emmetio/css-parser");
    return found != packages.end() && found->is_object() && found->value("version", json()) == json("0.4.1");
}

bool valid_dependencies(
    std::string_view recipe_id, std::string_view key, const json& entry, const json& packages, const char* member)
{
    // A package without this member has nothing to check and passes.
    auto found = entry.find(member);
    if (found == entry.end())
        return true;
    if (!found->is_object())
        return false;
    for (const auto& [name, version] : found->items()) {
        // Only a scoped name such as "@scope/name" may hold a slash; in another name it would make
        // the keys built by resolves point deeper into the tree.
        if (!name.starts_with('@') && name.find('/') != std::string::npos)
            return false;
        if (!version.is_string())
            return false;
        auto text = version.get<std::string>();
        if (!is_registry_version(text)) {
            // The one repository shorthand that the manifest's override replaces.
            bool shorthand = text.size() == 29 && text.find('#') != std::string::npos;
            if (!shorthand || !tolerated_vue_case(recipe_id, key, entry, name, packages))
                return false;
        }
        // The tolerated shorthand must pass this test too.
        if (!resolves(packages, key, name))
            return false;
    }
    return true;
}

// Missing fields arrive as null and fail their rule. The presence of "link" is enough to refuse an
// entry, while "dev" may be absent or false.
bool valid_entry(std::string_view recipe_id, const std::string& key, const json& entry, const json& packages)
{
    if (!valid_key(key) || !entry.is_object())
        return false;
    if (entry.contains("link") || entry.value("dev", json(false)) == json(true))
        return false;
    if (!exact_version(entry.value("version", json())) || !valid_resolved(entry.value("resolved", json()))
        || !valid_integrity(entry.value("integrity", json())))
        return false;
    return valid_dependencies(recipe_id, key, entry, packages, "dependencies")
        && valid_dependencies(recipe_id, key, entry, packages, "optionalDependencies");
}

// Runs outside the try blocks of validate, so each value's type is tested before it is read; a
// JSON exception here would escape instead of becoming a sentence.
bool pinned_graph(const Recipe& recipe, const json& manifest, const json& lock)
{
    if (!manifest.is_object() || manifest.value("private", json()) != json(true)
        || manifest.value("name", json()) != json("tavrin-language-tool-" + std::string(recipe.id))
        || manifest.value("version", json()) != json("1.0.0"))
        return false;
    // The member set is closed: a manifest that gains "scripts" or "devDependencies" is refused.
    for (const auto& [key, value] : manifest.items())
        if (key != "name" && key != "version" && key != "private" && key != "dependencies" && key != "overrides")
            return false;
    if (!lock.is_object())
        return false;
    auto lockfile_version = lock.value("lockfileVersion", json());
    if (!lockfile_version.is_number_integer() || lockfile_version.get<std::int64_t>() != 3)
        return false;
    if (lock.value("name", json()) != manifest["name"] || lock.value("version", json()) != manifest["version"])
        return false;
    if (recipe.id == "vue") {
        auto expected = json::parse(R"({"volar-service-emmet@0.0.64":{"@emmetio/css-parser":"0.4.1"}})");
        if (manifest.value("overrides", json()) != expected)
            return false;
    } else if (manifest.contains("overrides")) {
        return false;
    }
    auto dependencies = manifest.value("dependencies", json());
    if (!dependencies.is_object() || dependencies.empty())
        return false;
    auto packages = lock.value("packages", json());
    if (!packages.is_object() || !packages.contains(""))
        return false;
    const auto& root_entry = packages[""];
    // JSON objects compare without regard to member order, so the lock may list the same
    // dependencies differently from the manifest.
    if (!root_entry.is_object() || root_entry.value("dependencies", json()) != dependencies
        || root_entry.value("name", json()) != manifest["name"] || root_entry.value("version", json()) != manifest["version"])
        return false;
    // A direct dependency must be an exact version and must be installed at the top level in that
    // same version.
    for (const auto& [name, version] : dependencies.items()) {
        if (!exact_version(version))
            return false;
        auto found = packages.find("node_modules/" + name);
        if (found == packages.end() || !found->is_object() || found->value("version", json()) != version)
            return false;
    }
    for (const auto& [key, entry] : packages.items()) {
        // The empty key is the root project, compared above; valid_key would refuse it.
        if (key.empty())
            continue;
        if (!valid_entry(recipe.id, key, entry, packages))
            return false;
    }
    return true;
}

}

std::expected<void, std::string> Recipe::validate() const
{
    json manifest;
    json lock;
    try {
        manifest = json::parse(package_json);
    } catch (const json::exception&) {
        return std::unexpected("The embedded language tool manifest is invalid.");
    }
    try {
        lock = json::parse(package_lock);
    } catch (const json::exception&) {
        return std::unexpected("The embedded language tool lock is invalid.");
    }
    if (!pinned_graph(*this, manifest, lock))
        return std::unexpected(not_pinned);
    return {};
}

std::span<const Recipe> recipes()
{
    return embedded_recipes;
}

namespace {

// Empty until use_recipes sets it. The variable has no lock, so a replacement must not run
// alongside a lookup.
std::optional<std::span<const Recipe>>& replaced_table()
{
    static std::optional<std::span<const Recipe>> table;
    return table;
}

}

// The result points into the table in use, or is null for an unknown id. With a replaced table it
// lasts only as long as that table's storage.
const Recipe* recipe(std::string_view id)
{
    std::span<const Recipe> table = replaced_table().value_or(std::span<const Recipe>(embedded_recipes));
    auto found = std::ranges::find(table, id, &Recipe::id);
    return found == table.end() ? nullptr : &*found;
}

// The span does not own its recipes, so the caller keeps them alive while they are in use. Passing
// nullopt makes lookups read the embedded array again.
void use_recipes(std::optional<std::span<const Recipe>> table)
{
    replaced_table() = table;
}

}
