#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_vazi_lib::skills {

/// The longest mention name.
inline constexpr std::size_t mention_name_limit = 64;
/// How many distinct names `mention_names` gathers at most.
inline constexpr std::size_t mention_names_limit = 129;

/// One "@name" the grammar accepts: where its "@" stands, where its name ends, and the
/// name in lower case.
struct Mention {
    std::size_t at = 0;
    std::size_t end = 0;
    std::string name;
};

/// Walks the text's "@name" mentions in order; `each` answers false to stop.
void for_each_mention(std::string_view text, const std::function<bool(const Mention&)>& each);

/// The distinct names the text mentions, in order of first mention, at most 129.
std::vector<std::string> mention_names(std::string_view text);

/// The same grammar, keeping only names in `known` unless `accept_all`; at most 65.
std::vector<std::string> scan_mentions(std::string_view text, const std::set<std::string>& known, bool accept_all);

/// True when a link destination names a document beside the one that links it (no
/// scheme, no network path, not only a fragment or query).
bool is_local_document_target(std::string_view destination);

/// The destination with its percent escapes decoded once, or the sentence why not.
std::expected<std::string, std::string> decode_document_link(std::string_view destination);

}
