#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::agents {

/// The text without terminal control sequences (colours, cursor moves, window titles and the
/// like) and without other control characters; tabs, line feeds and carriage returns stay.
std::string strip_terminal_controls(std::string_view text);

/// The longest tail of `text` of at most `limit` UTF-16 code units, whole characters only, and
/// whether anything was cut.
std::pair<std::string, bool> tail_by_utf16_units(std::string_view text, std::size_t limit);

/// The record an agent gets for the page's answer to a terminal read of the folder `scope`
/// with a budget of `budget` characters: the page's snapshot checked, its texts stripped of
/// control sequences and cut to their tails, with a note on how to read them; or the sentence
/// of what was wrong with the snapshot.
std::expected<nlohmann::json, std::string> normalize_terminal_snapshot(
    const std::string& scope, std::uint64_t budget, const nlohmann::json& answer);

}
