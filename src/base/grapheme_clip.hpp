#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tavrin_vazi_lib::utf8 {

/// Where the `limit`-th user-perceived character (extended grapheme cluster) of the UTF-8
/// text ends, as a byte offset, when more text follows it; nothing when the text has at
/// most `limit` clusters. Reads no further than one cluster past the limit.
std::optional<std::size_t> grapheme_cut(std::string_view text, std::size_t limit);

}
