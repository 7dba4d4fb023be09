/*
 * Turns a language server's raw answer into a compact record with project-relative paths and
 * one-based ranges, and shrinks such a record until its JSON fits the output budget. In
 * bounded_result the shape check comes first, because later steps read members without testing
 * them again. List answers are then filtered, counted, trimmed to the result limit and compacted,
 * in that order, while a hover is copied almost as it is. One Shaping object carries the counters
 * and the resolved URIs through these passes. budget_payload works on the finished record and
 * updates its counts and truncation reason as it removes items.
 */
#include "language_tools/language_result.hpp"

#include <unordered_map>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/utf8.hpp"

namespace tavrin_vazi_lib::language_queries {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* malformed = "The language server returned a malformed result for this operation.";
constexpr std::size_t detail_limit = 16384;

// The JSON library stores parsed positive integers as unsigned but can hold others as signed, so
// both kinds are accepted; a fraction such as 3.0 is not.
bool non_negative(const json& value)
{
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// Both members must fit in 32 bits. The sign is tested first, since a negative number read as
// unsigned would turn into a huge one.
bool valid_position(const json& position)
{
    if (!position.is_object())
        return false;
    for (const char* key : { "line", "character" }) {
        auto found = position.find(key);
        if (found == position.end() || !non_negative(*found) || found->get<std::uint64_t>() > 4294967295ULL)
            return false;
    }
    return true;
}

std::pair<std::uint64_t, std::uint64_t> point(const json& position)
{
    return { position["line"].get<std::uint64_t>(), position["character"].get<std::uint64_t>() };
}

// The positions are validated before point reads them. An empty range, with start equal to end, is
// valid.
bool valid_range(const json& range)
{
    if (!range.is_object() || !range.contains("start") || !range.contains("end"))
        return false;
    if (!valid_position(range["start"]) || !valid_position(range["end"]))
        return false;
    return point(range["start"]) <= point(range["end"]);
}

// Equal bounds count as inside; both ranges must have passed valid_range.
bool range_inside(const json& inner, const json& outer)
{
    return point(inner["start"]) >= point(outer["start"]) && point(inner["end"]) <= point(outer["end"]);
}

// Requires a scheme, so a bare "src/a.cpp" fails, but accepts schemes other than file. Those
// locations are valid in shape and are counted as omitted later, in item_path.
bool parses_as_url(const json& value)
{
    return value.is_string() && boost::urls::parse_uri(value.get_ref<const std::string&>()).has_value();
}

// A missing member fails, while a member that is null is still put to the rule. Lambdas passed
// here must capture nothing, since the parameter is a plain function pointer.
bool member_valid(const json& object, const char* key, bool (*rule)(const json&))
{
    auto found = object.find(key);
    return found != object.end() && rule(*found);
}

bool valid_location(const json& item)
{
    return item.is_object() && member_valid(item, "uri", parses_as_url) && member_valid(item, "range", valid_range);
}

bool valid_location_link(const json& item)
{
    if (!member_valid(item, "targetUri", parses_as_url) || !member_valid(item, "targetRange", valid_range)
        || !member_valid(item, "targetSelectionRange", valid_range))
        return false;
    if (!range_inside(item["targetSelectionRange"], item["targetRange"]))
        return false;
    // The origin range may be absent, but a present null fails.
    return !item.contains("originSelectionRange") || valid_range(item["originSelectionRange"]);
}

bool valid_definition_item(const json& item)
{
    if (!item.is_object())
        return false;
    // The targetUri member decides the form, so an item that has it must satisfy the link rules
    // even when it also has a "uri".
    if (item.contains("targetUri"))
        return valid_location_link(item);
    return valid_location(item);
}

bool valid_symbol(const json& item)
{
    if (!item.is_object() || !member_valid(item, "name", [](const json& v) { return v.is_string(); }))
        return false;
    // The protocol numbers symbol kinds from 1 to 26.
    auto kind = item.find("kind");
    if (kind == item.end() || !kind->is_number_integer() || kind->get<std::int64_t>() < 1 || kind->get<std::int64_t>() > 26)
        return false;
    // A location marks the flat symbol form. Without one the item is a tree node, which needs both
    // ranges and whose children must pass the same rules.
    if (item.contains("location"))
        return valid_location(item["location"]);
    if (!member_valid(item, "range", valid_range) || !member_valid(item, "selectionRange", valid_range))
        return false;
    if (!range_inside(item["selectionRange"], item["range"]))
        return false;
    if (auto children = item.find("children"); children != item.end()) {
        if (!children->is_array())
            return false;
        for (const auto& child : *children)
            if (!valid_symbol(child))
                return false;
    }
    return true;
}

// Accepts the three forms of hover content: a plain string, a language with a value, or a kind
// with a value.
bool valid_marked(const json& value)
{
    if (value.is_string())
        return true;
    if (!value.is_object() || !member_valid(value, "value", [](const json& v) { return v.is_string(); }))
        return false;
    if (member_valid(value, "language", [](const json& v) { return v.is_string(); }))
        return true;
    auto kind = value.find("kind");
    return kind != value.end() && (*kind == "plaintext" || *kind == "markdown");
}

bool valid_hover(const json& value)
{
    if (!value.is_object() || !value.contains("contents"))
        return false;
    const auto& contents = value["contents"];
    bool contents_valid = valid_marked(contents);
    // An array fails valid_marked, so its verdict is computed afresh from its elements; an empty
    // array passes.
    if (contents.is_array()) {
        contents_valid = true;
        for (const auto& element : contents)
            contents_valid = contents_valid && valid_marked(element);
    }
    return contents_valid && (!value.contains("range") || valid_range(value["range"]));
}

bool shape_valid(const json& result, QueryOperation operation)
{
    // Null is the server's way of saying that nothing was found, and it is valid for each
    // operation.
    if (result.is_null())
        return true;
    auto every = [&](bool (*rule)(const json&)) {
        if (!result.is_array())
            return false;
        for (const auto& item : result)
            if (!rule(item))
                return false;
        return true;
    };
    switch (operation) {
    case QueryOperation::definition:
        // A definition may be one item or an array; references and symbols must be arrays.
        return result.is_array() ? every(valid_definition_item) : valid_definition_item(result);
    case QueryOperation::references:
        return every([](const json& item) { return item.is_object() && !item.contains("targetUri") && valid_location(item); });
    case QueryOperation::hover:
        return valid_hover(result);
    case QueryOperation::symbols:
        return every(valid_symbol);
    }
    return false;
}

std::optional<json> one_based_position(const json& position)
{
    if (!position.is_object())
        return std::nullopt;
    auto line = position.find("line");
    auto character = position.find("character");
    if (line == position.end() || character == position.end() || !non_negative(*line) || !non_negative(*character))
        return std::nullopt;
    auto l = line->get<std::uint64_t>();
    auto c = character->get<std::uint64_t>();
    if (l == UINT64_MAX || c == UINT64_MAX)
        return std::nullopt;
    return json { { "column", c + 1 }, { "line", l + 1 } };
}

/// Cuts a text to at most `limit` bytes at a character boundary.
void cut_text(std::string& text, std::size_t limit)
{
    if (text.size() <= limit)
        return;
    // The byte at the cut is the first one dropped. If it continues a character, the cut moves
    // back to that character's start: a limit of 4 on "abc€" lands inside the three-byte sign and
    // leaves "abc".
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
        --end;
    text.resize(end);
}

// Holds references to the arguments of bounded_result and must not outlive that call. An item
// whose URI does not resolve inside the project counts as omitted; one removed by the path or name
// filter counts as filtered.
struct Shaping {
    const fs::path& root;
    std::string_view requested;
    const LanguageToolQuery& query;
    std::uint64_t omitted = 0;
    std::uint64_t filtered = 0;
    /// Each URI resolved once per answer: a references answer names the same few files
    /// thousands of times, and each resolution reads the file system.
    std::unordered_map<std::string, std::optional<std::string>> resolved {};
};

/// The location's URI member, when the item has one.
const json* location_uri(const json& item)
{
    if (auto found = item.find("targetUri"); found != item.end())
        return &*found;
    if (auto found = item.find("uri"); found != item.end())
        return &*found;
    if (auto location = item.find("location"); location != item.end() && location->is_object())
        if (auto found = location->find("uri"); found != location->end())
            return &*found;
    return nullptr;
}

// An item without a URI, such as a nested symbol, belongs to the requested file. Failed
// resolutions are cached as well, so a later pass gets the same answer: an item that survived
// filter_item cannot be counted as omitted again by compact_item.
std::optional<std::string> item_path(const json& item, Shaping& shaping)
{
    if (const auto* uri = location_uri(item)) {
        std::optional<std::string> path;
        if (uri->is_string()) {
            const auto& text = uri->get_ref<const std::string&>();
            auto known = shaping.resolved.find(text);
            if (known == shaping.resolved.end())
                known = shaping.resolved.emplace(text, project_path_for_uri(*uri, shaping.root)).first;
            path = known->second;
        }
        if (!path)
            ++shaping.omitted;
        return path;
    }
    return std::string(shaping.requested);
}

// Takes the item by value so that its children can be moved out and rebuilt from the survivors.
std::optional<json> filter_item(json item, Shaping& shaping)
{
    if (!item.is_object())
        return std::nullopt;
    auto path = item_path(item, shaping);
    if (!path)
        return std::nullopt;
    const auto& query = shaping.query;
    // A plain, case-sensitive substring test. A refused symbol takes its whole subtree with it and
    // adds one to the count, however many children it had.
    if (query.path_filter && path->find(*query.path_filter) == std::string::npos) {
        ++shaping.filtered;
        return std::nullopt;
    }
    json children;
    if (auto found = item.find("children"); found != item.end()) {
        children = std::move(*found);
        item.erase("children");
    }
    if (query.operation != QueryOperation::symbols)
        return item;
    json kept = json::array();
    if (children.is_array())
        for (auto& child : children)
            if (auto shaped = filter_item(std::move(child), shaping))
                kept.push_back(std::move(*shaped));
    // Children are judged before their parent. With the filter "run", a class Engine with methods
    // run and stop loses stop, which is counted, and stays with contextOnly set because run
    // survived; without run it would be removed too. A matching parent does not save children that
    // do not match.
    if (query.name_filter) {
        auto name = item.find("name");
        bool matches = name != item.end() && name->is_string() && name->get_ref<const std::string&>().find(*query.name_filter) != std::string::npos;
        if (!matches) {
            if (kept.empty()) {
                ++shaping.filtered;
                return std::nullopt;
            }
            item["contextOnly"] = true;
        }
    }
    if (!kept.empty())
        item["children"] = std::move(kept);
    return item;
}

// Counts parents and children alike, so a class with two methods is 3 items. This is the unit of
// total, returned and the result limit.
std::uint64_t count_items(const json& items)
{
    std::uint64_t count = 0;
    if (!items.is_array())
        return 0;
    for (const auto& item : items) {
        ++count;
        if (item.is_object())
            if (auto children = item.find("children"); children != item.end())
                count += count_items(*children);
    }
    return count;
}

// Keeps items in reading order, each parent taking its place before its children, with one
// allowance shared across the recursion. With 3 left, A with a1, a2 and a3 followed by B keeps A,
// a1 and a2.
void trim_to_max_results(json& items, std::uint64_t& left)
{
    json kept = json::array();
    for (auto& item : items) {
        if (left == 0)
            break;
        --left;
        if (item.is_object())
            if (auto children = item.find("children"); children != item.end() && children->is_array()) {
                trim_to_max_results(*children, left);
                // A parent that used the last place would otherwise be left with an empty list.
                if (children->empty())
                    item.erase("children");
            }
        kept.push_back(std::move(item));
    }
    items = std::move(kept);
}

// The mark is only ever written as true, so its presence is enough.
bool shaped_tree_has_cut_detail(const json& items)
{
    for (const auto& item : items) {
        if (item.contains("detailTruncated"))
            return true;
        if (auto children = item.find("children"); children != item.end() && shaped_tree_has_cut_detail(*children))
            return true;
    }
    return false;
}

std::optional<json> compact_item(const json& item, Shaping& shaping)
{
    auto path = item_path(item, shaping);
    if (!path)
        return std::nullopt;
    json shaped = json::object();
    shaped["path"] = *path;
    // A missing or unconvertible range writes nothing, and a later source replaces an earlier one
    // under the same name. The order of the calls below therefore matters: a symbol's location
    // range is written last and wins.
    auto convert = [&](const json& source, const char* from, const char* to) {
        if (auto found = source.find(from); found != source.end())
            if (auto range = one_based_range(*found))
                shaped[to] = std::move(*range);
    };
    convert(item, "targetRange", "range");
    convert(item, "range", "range");
    convert(item, "targetSelectionRange", "selectionRange");
    convert(item, "selectionRange", "selectionRange");
    convert(item, "originSelectionRange", "originSelectionRange");
    if (auto location = item.find("location"); location != item.end() && location->is_object())
        convert(*location, "range", "range");
    // Definitions and references end here with a path and ranges; the URI is not carried over.
    if (shaping.query.operation != QueryOperation::symbols)
        return shaped;
    for (const char* key : { "name", "kind", "detail", "containerName", "tags", "deprecated", "contextOnly" })
        if (auto found = item.find(key); found != item.end())
            shaped[key] = *found;
    // The limit is in bytes, not characters. The mark set here lets bounded_result report
    // detailBytes.
    if (auto detail = shaped.find("detail"); detail != shaped.end() && detail->is_string() && detail->get_ref<const std::string&>().size() > detail_limit) {
        cut_text(detail->get_ref<std::string&>(), detail_limit);
        shaped["detailTruncated"] = true;
    }
    if (auto children = item.find("children"); children != item.end() && children->is_array()) {
        json kept = json::array();
        for (const auto& child : *children)
            if (auto compacted = compact_item(child, shaping))
                kept.push_back(std::move(*compacted));
        if (!kept.empty())
            shaped["children"] = std::move(kept);
    }
    return shaped;
}

/// Removes the deepest last item; answers its compact size and whether siblings stayed before it.
std::optional<std::pair<std::size_t, bool>> pop_last_item(json& items)
{
    if (!items.is_array() || items.empty())
        return std::nullopt;
    auto& last = items.back();
    // Goes down while the last item still has children. A parent emptied by earlier calls keeps
    // its empty list and is itself removed by the next call.
    if (last.is_object())
        if (auto children = last.find("children"); children != last.end() && children->is_array() && !children->empty())
            return pop_last_item(*children);
    // The size is taken before the erase, which destroys the item that the reference names.
    std::size_t size = last.dump().size();
    items.erase(items.size() - 1);
    return std::make_pair(size, !items.empty());
}

// Paths are left whole, since a shortened path would name a different file. Member names are not
// cut either.
void cut_strings(json& value, std::size_t limit)
{
    if (value.is_string()) {
        cut_text(value.get_ref<std::string&>(), limit);
    } else if (value.is_array()) {
        for (auto& element : value)
            cut_strings(element, limit);
    } else if (value.is_object()) {
        for (auto& [key, member] : value.items())
            if (key != "path")
                cut_strings(member, limit);
    }
}

}

std::optional<std::string> file_uri(const fs::path& path, bool folder)
{
    auto text = path.native();
    if (text.empty() || text.front() != '/' || !utf8::is_valid(text))
        return std::nullopt;
    boost::urls::url url;
    url.set_scheme("file");
    url.set_encoded_host("");
    if (folder && !text.ends_with('/'))
        text += '/';
    url.set_path(text);
    return std::string(url.buffer());
}

std::optional<std::string> project_path_for_uri(const json& uri, const fs::path& root)
{
    if (!uri.is_string())
        return std::nullopt;
    auto parsed = boost::urls::parse_uri(uri.get_ref<const std::string&>());
    if (!parsed || parsed->scheme_id() != boost::urls::scheme::file)
        return std::nullopt;
    // An empty host and "localhost" both mean this machine; other hosts are refused.
    if (parsed->has_authority() && !parsed->encoded_host().empty() && parsed->encoded_host() != "localhost")
        return std::nullopt;
    // The path comes back with its escapes decoded, so "%00" shows up as a NUL byte here and is
    // refused.
    std::string path = parsed->path();
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
        return std::nullopt;
    fs::path local(path);
    // Refuses an outside path before canonical reads the file system for it. The second comparison
    // is still needed, because a link inside the project may lead out of it.
    if (!relative_path(local, root))
        return std::nullopt;
    std::error_code error;
    // Fails for a file that does not exist, so a location in a deleted file ends up omitted. The
    // result is canonical, so the root must be canonical too for the comparison to match.
    auto real = fs::canonical(local, error);
    if (error)
        return std::nullopt;
    return relative_path(real, root);
}

// Answers nothing if either end cannot be converted; it does not check that start comes before
// end.
std::optional<json> one_based_range(const json& range)
{
    if (!range.is_object() || !range.contains("start") || !range.contains("end"))
        return std::nullopt;
    auto start = one_based_position(range["start"]);
    auto end = one_based_position(range["end"]);
    if (!start || !end)
        return std::nullopt;
    return json { { "end", std::move(*end) }, { "start", std::move(*start) } };
}

std::expected<json, std::string> bounded_result(
    const json& result, const fs::path& root, std::string_view requested_path, const LanguageToolQuery& query)
{
    if (!shape_valid(result, query.operation))
        return std::unexpected(std::string(malformed));
    auto limit = validate_filters(query);
    if (!limit)
        return std::unexpected(limit.error());
    Shaping shaping { root, requested_path, query };
    json record = json::object();
    // Neither filter nor the result limit applies to a hover: its total is 1, or 0 for a null
    // answer.
    if (query.operation == QueryOperation::hover) {
        json shaped;
        if (!result.is_null()) {
            shaped = json { { "contents", result["contents"] } };
            if (auto range = result.find("range"); range != result.end())
                if (auto converted = one_based_range(*range))
                    shaped["range"] = std::move(*converted);
        }
        std::uint64_t total = result.is_null() ? 0 : 1;
        record["result"] = std::move(shaped);
        record["total"] = total;
        record["returned"] = total;
        record["truncated"] = false;
        record["truncatedReason"] = nullptr;
    } else {
        // A single definition object is wrapped, so the steps below deal with arrays only.
        json items = result.is_null() ? json::array() : result.is_array() ? result : json::array({ result });
        json kept = json::array();
        for (auto& item : items)
            if (auto shaped = filter_item(std::move(item), shaping))
                kept.push_back(std::move(*shaped));
        // Counted after filtering and before trimming: returned below total therefore means that
        // the limit cut something, while filtered items appear only in filteredOut.
        auto total = count_items(kept);
        std::uint64_t left = *limit;
        trim_to_max_results(kept, left);
        json shaped = json::array();
        for (const auto& item : kept)
            if (auto compacted = compact_item(item, shaping))
                shaped.push_back(std::move(*compacted));
        auto returned = count_items(shaped);
        bool by_limit = returned < total;
        // Looks at the trimmed list, so a cut detail in a symbol that was dropped does not count.
        bool cut_detail = query.operation == QueryOperation::symbols && shaped_tree_has_cut_detail(shaped);
        record["result"] = std::move(shaped);
        record["total"] = total;
        record["returned"] = returned;
        record["truncated"] = by_limit || cut_detail;
        // The result limit takes precedence when both causes apply.
        record["truncatedReason"] = by_limit ? json("maxResults") : cut_detail ? json("detailBytes") : json(nullptr);
    }
    record["omittedExternalLocations"] = shaping.omitted;
    record["filteredOut"] = shaping.filtered;
    record["positionEncoding"] = "UTF-16; ranges use one-based line and column";
    record["freshness"] = "The source fingerprint describes only the requested file opened for this query; other project files can change "
                          "during analysis.";
    return record;
}

std::expected<json, std::string> budget_payload(json record, QueryOperation operation)
{
    // Encoding throws when a string is not valid UTF-8; that becomes an empty size here and a
    // sentence below.
    auto measure = [&]() -> std::optional<std::size_t> {
        try {
            return record.dump().size();
        } catch (const json::exception&) {
            return std::nullopt;
        }
    };
    auto size = measure();
    if (!size)
        return std::unexpected(std::string("Could not encode the language result."));
    // Items are removed one at a time; the record's size follows each removal by the removed
    // item's own size, its comma and the digits of "returned", so the whole record is
    // serialised once rather than once per item.
    auto mark_truncated = [&]() {
        // The first call adds 8 bytes when the record held false and null: "true" is one byte
        // shorter than "false", and the quoted reason is 13 bytes against 4. Further calls change
        // nothing.
        auto before = record["truncated"].dump().size() + record["truncatedReason"].dump().size();
        record["truncated"] = true;
        record["truncatedReason"] = "outputBytes";
        *size = *size + record["truncated"].dump().size() + record["truncatedReason"].dump().size() - before;
    };
    if (operation != QueryOperation::hover && record.contains("result") && record["result"].is_array()) {
        auto returned = count_items(record["result"]);
        while (*size > output_budget) {
            mark_truncated();
            // An empty list gives nothing to remove, so the rest of the record alone is over
            // budget and the loop below decides.
            auto popped = pop_last_item(record["result"]);
            if (!popped)
                break;
            // Removing a 40-byte item that has siblings while returned goes from 100 to 99 saves
            // 40 + 1 + 1 = 42 bytes.
            auto before = record.contains("returned") ? record["returned"].dump().size() : 0;
            returned = returned > 0 ? returned - 1 : 0;
            record["returned"] = returned;
            *size = *size - popped->first - (popped->second ? 1 : 0) + record["returned"].dump().size() - before;
        }
        if (*size <= output_budget)
            return record;
    }
    // Reached by hovers and by records that removing items could not shrink enough. Strings are
    // cut to 16384 bytes, then 8192, and so on down to 1, with a fresh measurement each time
    // because escaping can make the JSON longer than the text.
    std::size_t limit = detail_limit;
    for (;;) {
        size = measure();
        if (!size)
            return std::unexpected(std::string("Could not encode the language result."));
        if (*size <= output_budget)
            return record;
        record["truncated"] = true;
        record["truncatedReason"] = "outputBytes";
        if (operation != QueryOperation::hover && pop_last_item(record["result"])) {
            record["returned"] = count_items(record["result"]);
            continue;
        }
        // With no result left to cut, the remaining members alone exceed the budget.
        if (!record.contains("result") || record["result"].is_null())
            return std::unexpected(std::string("The language result metadata exceeds the output budget."));
        // Halving 1 gives 0, which ends the loop after the cut to one byte has failed to help.
        if (limit == 0)
            return std::unexpected(std::string("The language result cannot fit within the output budget."));
        cut_strings(record["result"], limit);
        limit /= 2;
    }
}

}
