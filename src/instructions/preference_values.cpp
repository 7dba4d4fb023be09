/*
 * Converts one preference scope between JSON and its structs and checks settings against fixed
 * limits. Reading and checking are separate steps: value_from_json and scope_from_json settle
 * field names, presence and types, sharing read_fields for the common part, while valid_scope and
 * validate_value judge the contents and have to be called on the parsed result. Reading errors
 * name the field concerned; validate_value gives one fixed sentence whichever limit was broken.
 * scope_to_json writes under the same names that scope_from_json accepts, so the two have to
 * change together.
 */
#include "instructions/preference_values.hpp"

#include <algorithm>

#include <array>
#include <set>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace tavrin_vazi_lib::preference_learning {

namespace {

constexpr const char* invalid_settings = "Invalid preference settings.";

// Covers U+0000 to U+001F and U+007F to U+009F: U+0085 counts as a control, U+00A0 does not.
bool control(char32_t character)
{
    return character <= 0x1F || (character >= 0x7F && character <= 0x9F);
}

// The length limits below are therefore in characters, not bytes: "é" is C3 A9, A9 masks to 0x80
// and is skipped, so the count is 1.
std::size_t characters(std::string_view text)
{
    // Valid UTF-8 (as every text read from JSON is) has one character per byte that does not
    // continue a sequence.
    if (utf8::is_valid(text))
        return static_cast<std::size_t>(std::count_if(
            text.begin(), text.end(), [](char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }));
    return utf8::count_characters(text);
}

bool has_nul(std::string_view text)
{
    return text.find('\0') != std::string_view::npos;
}

// Has to stay in step with read_fields and scope_to_json: a field that is written but not listed
// here makes the next read refuse the whole record as holding an unknown field.
constexpr std::array<std::string_view, 11> value_fields { "enabled", "provider", "model", "enabledAt", "markdown",
    "updatedAt", "checkpoints", "historyRequestedAt", "clearedAt", "rejectedInstructions", "analysisRequestsAt" };

std::string type_error(std::string_view key, std::string_view expected)
{
    return fmt::format("invalid type for `{}`, expected {}", key, expected);
}

std::expected<std::uint64_t, std::string> read_unsigned(const nlohmann::json& value, std::string_view key)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    // The parser stores non-negative integers as unsigned, but a JSON value built in code from a
    // signed integer has the signed kind. 5 is accepted in either form; -1 and 5.0 end in the type
    // error.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::unexpected(type_error(key, "u64"));
}

// Absent and null both succeed with an empty optional; a present value of the wrong type is an
// error, so callers test the outer result before using the inner one.
std::expected<std::optional<std::uint64_t>, std::string> read_optional_unsigned(
    const nlohmann::json& object, std::string_view key)
{
    auto found = object.find(std::string(key));
    if (found == object.end() || found->is_null())
        return std::optional<std::uint64_t> {};
    auto number = read_unsigned(*found, key);
    if (!number)
        return std::unexpected(number.error());
    return std::optional<std::uint64_t>(*number);
}

std::expected<std::string, std::string> read_text(const nlohmann::json& object, std::string_view key)
{
    auto found = object.find(std::string(key));
    if (found == object.end())
        return std::unexpected(fmt::format("missing field `{}`", key));
    // An explicit null is present, so it is refused here as a wrong type and not as a missing
    // field.
    if (!found->is_string())
        return std::unexpected(type_error(key, "a string"));
    return found->get<std::string>();
}

std::expected<std::uint64_t, std::string> read_required_unsigned(const nlohmann::json& object, std::string_view key)
{
    auto found = object.find(std::string(key));
    if (found == object.end())
        return std::unexpected(fmt::format("missing field `{}`", key));
    return read_unsigned(*found, key);
}

}

bool valid_scope(std::string_view key)
{
    if (key == "app")
        return true;
    constexpr std::string_view prefix = "project:";
    // The size test also refuses a bare "project:" (8 characters), so at least one byte of name is
    // left for the checks below.
    if (key.size() <= prefix.size() || key.substr(0, prefix.size()) != prefix)
        return false;
    auto name = key.substr(prefix.size());
    auto decoded = utf8::decode(name);
    // Measured in decoded characters: 200 times "é" is 400 bytes and still fits. Refusing an empty
    // name here also keeps front() and back() at the end defined.
    if (!decoded || decoded->empty() || decoded->size() > 200)
        return false;
    // Dots are refused only when they are the entire name; ".config" and "..." pass.
    if (name == "." || name == "..")
        return false;
    for (char32_t character : *decoded) {
        if (character == U'/' || character == U'\\' || control(character))
            return false;
    }
    // Only the ends matter: "my app" passes, " app" does not.
    return !utf8::is_white_space(decoded->front()) && !utf8::is_white_space(decoded->back());
}

std::expected<void, std::string> validate_value(const PreferenceValue& value)
{
    static const std::set<std::string_view> providers { "openrouter", "lmstudio", "openai", "claude", "cursor" };
    auto refuse = [] { return std::unexpected(std::string(invalid_settings)); };
    if (!providers.contains(value.provider))
        return refuse();
    if (characters(value.model) > 160 || has_nul(value.model))
        return refuse();
    // The model is held to a stricter rule than the markdown: a line break is refused here but
    // allowed there. The text is decoded first because controls from U+0080 up take two bytes in
    // UTF-8 and cannot be told from single bytes.
    auto model = utf8::decode(value.model);
    if (!model)
        return refuse();
    for (char32_t character : *model) {
        if (control(character))
            return refuse();
    }
    // The rule runs one way: an enabled value needs its time, but a disabled one may still carry
    // enabled_at.
    if (value.enabled && !value.enabled_at)
        return refuse();
    if (characters(value.markdown) > 8000 || has_nul(value.markdown))
        return refuse();
    // updated_at is wrapped in an optional so that all the times share one type and one loop;
    // unset times are skipped. The bound is 2^53 - 1, up to which a double, and so a JavaScript
    // number, holds every whole number exactly.
    for (auto time : { std::optional<std::uint64_t>(value.updated_at), value.enabled_at, value.history_requested_at,
             value.cleared_at }) {
        if (time && *time > largest_revision)
            return refuse();
    }
    if (value.checkpoints.size() > 1000)
        return refuse();
    for (const auto& [thread, checkpoint] : value.checkpoints) {
        auto length = characters(thread);
        // The thread key may not be empty, but its checkpoint text may.
        if (length < 1 || length > 300 || has_nul(thread) || characters(checkpoint) > 2000 || has_nul(checkpoint))
            return refuse();
    }
    if (value.rejected_instructions) {
        if (value.rejected_instructions->size() > 64)
            return refuse();
        for (const auto& instruction : *value.rejected_instructions) {
            if (characters(instruction) > 400 || has_nul(instruction))
                return refuse();
        }
    }
    if (value.analysis_requests_at) {
        if (value.analysis_requests_at->size() > 12)
            return refuse();
        for (auto time : *value.analysis_requests_at) {
            if (time > largest_revision)
                return refuse();
        }
    }
    return {};
}

namespace {

// Reads in a fixed order and returns at the first problem, so the earliest bad field decides the
// message: {} gives "missing field `enabled`". Names it does not look up are ignored, so callers
// have to refuse unknown ones beforehand.
std::expected<PreferenceValue, std::string> read_fields(const nlohmann::json& json)
{
    PreferenceValue value;
    auto enabled = json.find("enabled");
    if (enabled == json.end())
        return std::unexpected("missing field `enabled`");
    if (!enabled->is_boolean())
        return std::unexpected(type_error("enabled", "a boolean"));
    value.enabled = enabled->get<bool>();
    auto provider = read_text(json, "provider");
    if (!provider)
        return std::unexpected(provider.error());
    value.provider = std::move(*provider);
    auto model = read_text(json, "model");
    if (!model)
        return std::unexpected(model.error());
    value.model = std::move(*model);
    auto enabled_at = read_optional_unsigned(json, "enabledAt");
    if (!enabled_at)
        return std::unexpected(enabled_at.error());
    value.enabled_at = *enabled_at;
    auto markdown = read_text(json, "markdown");
    if (!markdown)
        return std::unexpected(markdown.error());
    value.markdown = std::move(*markdown);
    auto updated = read_required_unsigned(json, "updatedAt");
    if (!updated)
        return std::unexpected(updated.error());
    value.updated_at = *updated;
    auto checkpoints = json.find("checkpoints");
    if (checkpoints == json.end())
        return std::unexpected("missing field `checkpoints`");
    // The map is required but may be empty; null is refused here, unlike for the optional lists
    // further down.
    if (!checkpoints->is_object())
        return std::unexpected(type_error("checkpoints", "a map"));
    for (const auto& [thread, checkpoint] : checkpoints->items()) {
        if (!checkpoint.is_string())
            return std::unexpected(type_error("checkpoints", "a map of strings"));
        value.checkpoints[thread] = checkpoint.get<std::string>();
    }
    auto history = read_optional_unsigned(json, "historyRequestedAt");
    if (!history)
        return std::unexpected(history.error());
    value.history_requested_at = *history;
    auto cleared = read_optional_unsigned(json, "clearedAt");
    if (!cleared)
        return std::unexpected(cleared.error());
    value.cleared_at = *cleared;
    // Absent and null leave the optional unset, while [] gives a list that is set but empty.
    // scope_to_json keeps the difference by omitting the first and writing the second.
    if (auto rejected = json.find("rejectedInstructions"); rejected != json.end() && !rejected->is_null()) {
        if (!rejected->is_array())
            return std::unexpected(type_error("rejectedInstructions", "a sequence"));
        std::vector<std::string> items;
        for (const auto& item : *rejected) {
            if (!item.is_string())
                return std::unexpected(type_error("rejectedInstructions", "a sequence of strings"));
            items.push_back(item.get<std::string>());
        }
        value.rejected_instructions = std::move(items);
    }
    if (auto requests = json.find("analysisRequestsAt"); requests != json.end() && !requests->is_null()) {
        if (!requests->is_array())
            return std::unexpected(type_error("analysisRequestsAt", "a sequence"));
        std::vector<std::uint64_t> items;
        for (const auto& item : *requests) {
            auto number = read_unsigned(item, "analysisRequestsAt");
            if (!number)
                return std::unexpected(number.error());
            items.push_back(*number);
        }
        value.analysis_requests_at = std::move(items);
    }
    return value;
}

bool known_value_field(std::string_view key)
{
    for (auto field : value_fields) {
        if (field == key)
            return true;
    }
    return false;
}

}

std::expected<PreferenceValue, std::string> value_from_json(const nlohmann::json& json)
{
    if (!json.is_object())
        return std::unexpected("invalid type, expected struct PreferenceValue");
    // Names are checked before any value is read, so {"x": 1} answers "unknown field `x`" and not
    // "missing field `enabled`".
    for (const auto& [key, member] : json.items()) {
        (void)member;
        if (!known_value_field(key))
            return std::unexpected(fmt::format("unknown field `{}`", key));
    }
    return read_fields(json);
}

std::expected<ScopeState, std::string> scope_from_json(const nlohmann::json& json)
{
    if (!json.is_object())
        return std::unexpected("invalid type, expected struct ScopeState");
    for (const auto& [key, member] : json.items()) {
        (void)member;
        // The two extra names are allowed only here; value_from_json refuses them as unknown.
        if (key != "scopeKey" && key != "revision" && !known_value_field(key))
            return std::unexpected(fmt::format("unknown field `{}`", key));
    }
    ScopeState state;
    auto key = read_text(json, "scopeKey");
    if (!key)
        return std::unexpected(key.error());
    state.scope_key = std::move(*key);
    auto revision = read_required_unsigned(json, "revision");
    if (!revision)
        return std::unexpected(revision.error());
    state.revision = *revision;
    // The same object is passed on whole, since read_fields skips "scopeKey" and "revision".
    auto value = read_fields(json);
    if (!value)
        return std::unexpected(value.error());
    state.value = std::move(*value);
    return state;
}

nlohmann::ordered_json scope_to_json(const ScopeState& state)
{
    const auto& value = state.value;
    // ordered_json keeps insertion order, so the order of the assignments below is the key order
    // of the stored text.
    nlohmann::ordered_json json;
    json["scopeKey"] = state.scope_key;
    json["revision"] = state.revision;
    json["enabled"] = value.enabled;
    json["provider"] = value.provider;
    json["model"] = value.model;
    // Written as null when unset, whereas the optional fields below are left out;
    // read_optional_unsigned takes both forms as unset.
    json["enabledAt"] = value.enabled_at ? nlohmann::ordered_json(*value.enabled_at) : nlohmann::ordered_json(nullptr);
    json["markdown"] = value.markdown;
    json["updatedAt"] = value.updated_at;
    // Starts as an explicit object because a default-made JSON value is null, which read_fields
    // would refuse for a scope without checkpoints.
    auto checkpoints = nlohmann::ordered_json::object();
    for (const auto& [thread, checkpoint] : value.checkpoints)
        checkpoints[thread] = checkpoint;
    json["checkpoints"] = std::move(checkpoints);
    if (value.history_requested_at)
        json["historyRequestedAt"] = *value.history_requested_at;
    if (value.cleared_at)
        json["clearedAt"] = *value.cleared_at;
    if (value.rejected_instructions)
        json["rejectedInstructions"] = *value.rejected_instructions;
    if (value.analysis_requests_at)
        json["analysisRequestsAt"] = *value.analysis_requests_at;
    return json;
}

}
