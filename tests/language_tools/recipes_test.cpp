/*
 * Checks that the npm recipes agree with the tool catalogue and that validation refuses altered
 * ones. An altered case starts from a real recipe: its manifest and lock are parsed, changed by a
 * callback, written back to text and validated. A case therefore differs from an accepted recipe
 * only by what its callback does. Text that is not JSON is tested separately, because it yields
 * messages of its own.
 */
#include "language_tools/language_recipes.hpp"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "language_tools/catalog.hpp"

namespace recipes = tavrin_vazi_lib::language_recipes;
namespace lt = tavrin_vazi_lib::language_tools;
using nlohmann::json;

namespace {

// The refused graphs share this one message, so the tests print a label for each case to tell
// which one failed.
const char* not_pinned = "The embedded language tool recipe is not a pinned registry graph.";

/// Validates the docker recipe after a change to its manifest or lock.
std::string validate_changed(const std::function<void(json& manifest, json& lock)>& change, std::string id = "docker")
{
    // The id must name an existing recipe. Its manifest and lock are parsed afresh on each call,
    // so changes do not add up from case to case.
    const auto* original = recipes::recipe(id);
    auto manifest = json::parse(original->package_json);
    auto lock = json::parse(original->package_lock);
    change(manifest, lock);
    auto manifest_text = manifest.dump(2);
    auto lock_text = lock.dump(2);
    recipes::Recipe changed { original->id, manifest_text, lock_text, 1 };
    // The recipe is validated while both texts are still alive in this function.
    auto outcome = changed.validate();
    return outcome ? "ok" : outcome.error();
}

std::string first_package(const json& lock)
{
    // nlohmann::json iterates over its keys in sorted order, so this is the first package by name.
    // The empty key, which stands for the project itself, sorts before the others and is skipped.
    for (const auto& [key, value] : lock["packages"].items())
        if (!key.empty())
            return key;
    return {};
}

}

TEST(LanguageToolRecipes, every_npm_tool_has_a_valid_recipe_and_no_other)
{
    EXPECT_EQ(recipes::recipes().size(), 11u);
    for (const auto& row : lt::catalog()) {
        const auto* found = recipes::recipe(row.id);
        // Compares both ways: an npm tool without a recipe fails, and so does a recipe for a tool
        // that is not from npm.
        EXPECT_EQ(found != nullptr, row.is_npm()) << row.id;
        if (!found)
            continue;
        auto valid = found->validate();
        EXPECT_TRUE(valid) << row.id << ": " << (valid ? "" : valid.error());
        auto manifest = json::parse(found->package_json);
        for (auto package : row.packages) {
            auto at = package.rfind('@');
            EXPECT_EQ(manifest["dependencies"][std::string(package.substr(0, at))], std::string(package.substr(at + 1))) << package;
        }
    }
    EXPECT_FALSE(recipes::recipe("go"));
    // Ids are matched with their case, since "vue" does have a recipe.
    EXPECT_FALSE(recipes::recipe("Vue"));
    EXPECT_FALSE(recipes::recipe(""));
}

TEST(LanguageToolRecipes, validation_refuses_what_is_not_a_pinned_registry_graph)
{
    using Change = std::function<void(json&, json&)>;
    // Returns a reference into the lock, so a case can change the package entry in place.
    auto package = [](json& lock) -> json& { return lock["packages"][first_package(lock)]; };
    // Some cases are narrower than they look: 3.0 equals 3 as a number but is stored as a
    // floating-point value, and a link member is refused even when false. In the short digest, 64
    // Base64 characters decode to 48 bytes, while SHA-512 has 64.
    std::vector<std::pair<const char*, Change>> refused {
        { "scripts", [](json& m, json&) { m["scripts"] = json::object(); } },
        { "not private", [](json& m, json&) { m["private"] = false; } },
        { "version", [](json& m, json&) { m["version"] = "1.0.1"; } },
        { "lockfile 3.0", [](json&, json& l) { l["lockfileVersion"] = 3.0; } },
        { "lockfile text", [](json&, json& l) { l["lockfileVersion"] = "3"; } },
        { "overrides", [](json& m, json&) { m["overrides"] = json::object(); } },
        { "caret range", [](json& m, json& l) {
             // The range is written to the manifest and to the lock's project entry alike, so the
             // two still agree and the range itself is what gets refused.
             m["dependencies"]["dockerfile-language-server-nodejs"] = "^0.15.0";
             l["packages"][""]["dependencies"] = m["dependencies"];
         } },
        { "other locked version", [&](json&, json& l) { l["packages"]["node_modules/dockerfile-language-server-nodejs"]["version"] = "0.14.0"; } },
        { "doubled slash", [&](json&, json& l) { l["packages"]["node_modules//x"] = package(l); } },
        { "dot segment", [&](json&, json& l) { l["packages"]["node_modules/./x"] = package(l); } },
        { "bare key", [&](json&, json& l) { l["packages"]["node_modules/"] = package(l); } },
        { "backslash", [&](json&, json& l) { l["packages"]["node_modules/a\\b"] = package(l); } },
        { "link", [&](json&, json& l) { package(l)["link"] = false; } },
        { "dev", [&](json&, json& l) { package(l)["dev"] = true; } },
        { "query", [&](json&, json& l) { package(l)["resolved"] = package(l)["resolved"].get<std::string>() + "?x=1"; } },
        { "other host", [&](json&, json& l) { package(l)["resolved"] = "https://example.com/a/-/a-1.0.0.tgz"; } },
        { "not tgz", [&](json&, json& l) { package(l)["resolved"] = "https://registry.npmjs.org/a/-/a-1.0.0.zip"; } },
        { "percent", [&](json&, json& l) { package(l)["resolved"] = "https://registry.npmjs.org/a%2f/-/a-1.0.0.tgz"; } },
        { "sha1", [&](json&, json& l) { package(l)["integrity"] = "sha1-2jmj7l5rSw0yVb/vlWAYkK/YBwk="; } },
        { "short digest", [&](json&, json& l) { package(l)["integrity"] = "sha512-" + std::string(64, 'A'); } },
        { "git dependency", [&](json&, json& l) { package(l)["dependencies"] = { { "x", "git+https://example.com/x.git" } }; } },
        { "file dependency", [&](json&, json& l) { package(l)["dependencies"] = { { "x", "file:../x" } }; } },
        { "unresolved", [&](json&, json& l) { package(l)["dependencies"] = { { "not-in-the-lock", "^1.0.0" } }; } },
        { "missing optional", [&](json&, json& l) { package(l)["optionalDependencies"] = { { "not-in-the-lock", "1.0.0" } }; } },
    };
    for (const auto& [what, change] : refused)
        EXPECT_EQ(validate_changed(change), not_pinned) << what;
    // Ranges inside a locked package may be loose, because the lock holds the exact version of the
    // package they refer to.
    EXPECT_EQ(validate_changed([](json&, json& l) { l["packages"]["node_modules/dockerfile-language-server-nodejs"]["dependencies"] = { { "vscode-languageserver", "*" } }; }),
        "ok") << "a star range of a locked package passes";
    // Unchanged, the recipe passes even after being parsed and written again, so the refusal below
    // comes from the erased member.
    EXPECT_EQ(validate_changed([](json&, json&) {}, "vue"), "ok");
    // Overrides are tied to the recipe: vue is refused without them, whereas docker was refused
    // above for having them.
    EXPECT_EQ(validate_changed([](json& m, json&) { m.erase("overrides"); }, "vue"), not_pinned);
    // Pairs one malformed text with one that parses, here and below, so each message can be traced
    // to the manifest or the lock.
    recipes::Recipe broken { "docker", "{", "{}", 1 };
    EXPECT_EQ(broken.validate().error(), "The embedded language tool manifest is invalid.");
    recipes::Recipe broken_lock { "docker", "{}", "{", 1 };
    EXPECT_EQ(broken_lock.validate().error(), "The embedded language tool lock is invalid.");
}
