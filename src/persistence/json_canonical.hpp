#pragma once

#include <string_view>
#include <vector>

namespace tavrin_vazi_lib::persistence {

/// True when `text` is one JSON value written exactly as `encode_compact` writes it: no
/// white space, object members in strictly ascending byte order of their keys, valid
/// UTF-8, only the escapes the writer uses, numbers as the writer prints them. Such a
/// text decodes and re-encodes to the same bytes, so an answer can carry it as it is.
/// False says nothing about validity: the caller then decodes the text the usual way.
bool is_canonical_json(std::string_view text);

/// The entry texts of a chunk text, in array order, split by the record's kind.
struct ChunkEntryTexts {
    std::vector<std::string_view> messages;
    std::vector<std::string_view> activities;
};

/// Splits a chunk text that is canonical (see above) and well formed (an array of objects
/// with a "kind" of "message" or "activity" and an "entry") into the texts of its entries,
/// which point into `text`. False for any other text, which the caller decodes itself.
bool split_canonical_chunk(std::string_view text, ChunkEntryTexts& out);

}
