#pragma once

// The pinned npm recipes of the eleven npm-installed tools, compiled into the program: the
// exact manifest and lock npm is told to install, checked before every installation.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavrin_vazi_lib::language_recipes {

/// The registry every recipe's tarballs come from, and the one npm is pointed at.
inline constexpr std::string_view registry_base_url = "https://registry.npmjs.org";

struct Recipe {
    std::string_view id;
    std::string_view package_json;
    std::string_view package_lock;
    std::uint32_t revision = 1;

    /// Checks that the recipe is a pinned graph of registry packages.
    std::expected<void, std::string> validate() const;
};

/// The recipes in catalogue order.
std::span<const Recipe> recipes();
/// The recipe of a tool id, compared exactly.
const Recipe* recipe(std::string_view id);

/// Replaces the table `recipe` looks in (tests: an altered lock); nothing restores the embedded one.
void use_recipes(std::optional<std::span<const Recipe>> table);

}
