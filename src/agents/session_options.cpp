/*
 * Decodes the options a page sends to open a bridge session and checks its destinations and model
 * notes. Decoding only shapes the JSON into structs; the rules on names, lengths and efforts are
 * applied afterwards by validate_targets and captured_model_guidance, so a decoded value has not
 * yet passed them. Both stop at the first broken rule and return a sentence for the caller to
 * show.
 */
#include "agents/session_options.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "ipc/record_members.hpp"

namespace tavrin_vazi_lib::agents {

namespace {

constexpr std::size_t max_targets = 24;
constexpr std::size_t max_model_notes = 24;

// Accepts 1 to 40 characters out of lower-case ASCII letters, digits, `_` and `-`: `fast-2`
// passes, `Fast` and `-fast` do not. The empty test has to come first, because front() may not be
// called on an empty view.
bool is_destination_name(std::string_view name)
{
    // A name starts with a letter or a digit.
    if (name.empty() || name.size() > 40 || name.front() == '_' || name.front() == '-')
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

bool is_reasoning_effort(std::string_view effort)
{
    for (const char* known : { "low", "medium", "high", "xhigh", "max", "ultra" })
        if (effort == known)
            return true;
    return false;
}

// Collects the text word by word and puts a space only between two words, so white space at either
// end vanishes and text made of white space alone gives an empty string. "  a   b " becomes "a b".
std::string single_spaced(std::string_view text)
{
    std::string joined;
    std::string word;
    auto flush = [&] {
        if (word.empty())
            return;
        if (!joined.empty())
            joined += ' ';
        joined += word;
        word.clear();
    };
    for (std::size_t offset = 0; offset < text.size();) {
        auto [character, length] = utf8::decode_at(text, offset);
        // A decoded length of zero is taken as one byte, as the offset would otherwise stand still
        // and the loop would never end.
        length = length == 0 ? 1 : length;
        if (utf8::is_white_space(character))
            flush();
        else
            word.append(text.substr(offset, length));
        offset += length;
    }
    // The last word may have no white space after it, so it can still be waiting here.
    flush();
    return joined;
}

}

// The match is exact and case-sensitive, and an empty name fails. A caller for which the provider
// may be left out has to test for that first, as check_options does.
bool is_child_agent_provider(std::string_view provider)
{
    for (const char* known : { "openai", "claude", "cursor", "openrouter", "lmstudio" })
        if (provider == known)
            return true;
    return false;
}

std::expected<void, std::string> validate_targets(const std::vector<ChildAgentTarget>& targets)
{
    if (targets.size() > max_targets)
        return std::unexpected(fmt::format("A thread may allow at most {} cross-provider destinations.", max_targets));
    // The views point into the ids of `targets`, which outlives the set.
    std::set<std::string_view> names;
    for (const auto& target : targets) {
        if (!is_destination_name(target.id))
            return std::unexpected(fmt::format("`{}` is not a valid sub-agent destination name.", target.id));
        if (!names.insert(target.id).second)
            return std::unexpected(fmt::format("Duplicate sub-agent destination `{}`.", target.id));
        if (!is_child_agent_provider(target.provider))
            return std::unexpected(fmt::format("`{}` is not a provider Tavrin Zedi can start.", target.provider));
        // size() counts bytes, so text outside ASCII reaches these limits with fewer characters.
        if (target.model.size() > 128 || target.label.size() > 80 || target.description.size() > 400)
            return std::unexpected(fmt::format("The `{}` destination has an oversized model, label, or description.", target.id));
        // Both ends of the range are accepted. Without a value, neither this check nor the Cursor
        // rule below applies.
        if (target.auto_compact_tokens && (*target.auto_compact_tokens < 100000 || *target.auto_compact_tokens > 1000000))
            return std::unexpected(
                fmt::format("The `{}` destination's autoCompactTokens must be an integer between 100000 and 1000000.", target.id));
        if (target.auto_compact_tokens && target.provider == "cursor")
            return std::unexpected(
                fmt::format("The `{}` destination uses Cursor, which cannot honor an explicit auto-compaction window.", target.id));
        // Both efforts must be known ones whatever the mode is, so even an `inherit` destination
        // is refused when one of them is empty.
        bool known_mode = target.reasoning_mode == "inherit" || target.reasoning_mode == "fixed" || target.reasoning_mode == "agent";
        if (!known_mode || !is_reasoning_effort(target.reasoning_effort) || !is_reasoning_effort(target.reasoning_max_effort))
            return std::unexpected(fmt::format("The `{}` destination has an invalid reasoning policy.", target.id));
    }
    return {};
}

std::expected<std::vector<ChildAgentModelGuidance>, std::string> captured_model_guidance(
    const std::vector<ChildAgentTarget>& targets, const std::vector<ChildAgentModelGuidance>& notes)
{
    if (notes.size() > max_model_notes)
        return std::unexpected(fmt::format("A thread may carry at most {} sub-agent model notes.", max_model_notes));
    std::set<std::pair<std::string_view, std::string_view>> seen;
    for (const auto& note : notes) {
        // Every note is checked, even one for a model no destination uses, so a single malformed
        // note refuses the whole list. Blank note text is well formed and is dropped further down.
        bool well_formed = is_child_agent_provider(note.provider) && !utf8::trim_white_space(note.model).empty() && note.model.size() <= 128
            && note.note.size() <= 2048;
        if (!well_formed)
            return std::unexpected(std::string("A sub-agent model note is malformed or oversized."));
        if (!seen.emplace(note.provider, note.model).second)
            return std::unexpected(fmt::format("Duplicate sub-agent model note for `{}` / `{}`.", note.provider, note.model));
    }
    std::vector<ChildAgentModelGuidance> captured;
    std::set<std::pair<std::string_view, std::string_view>> handled;
    for (const auto& target : targets) {
        // Two destinations with the same provider and model share one note, so the pair is handled
        // at its first appearance only. A destination without a model has nothing to match a note
        // by.
        if (target.model.empty() || !handled.emplace(target.provider, target.model).second)
            continue;
        for (const auto& note : notes) {
            if (note.provider != target.provider || note.model != target.model)
                continue;
            auto text = single_spaced(note.note);
            if (!text.empty())
                captured.push_back(ChildAgentModelGuidance { note.provider, note.model, std::move(text) });
            // Duplicates were refused above, so no second note can match, and the search ends even
            // if the text was blank.
            break;
        }
    }
    return captured;
}

}

namespace tavrin_vazi_lib::argument_decoding {

std::expected<agents::ChildAgentTarget, std::string> Decoder<agents::ChildAgentTarget>::decode(const nlohmann::json& value)
{
    agents::ChildAgentTarget target;
    RecordMembers reader(value, "ChildAgentTarget", 9, 2);
    reader.required("id", target.id);
    reader.required("provider", target.provider);
    reader.optional("model", target.model);
    reader.optional("label", target.label);
    reader.optional("description", target.description);
    reader.optional("reasoningMode", target.reasoning_mode);
    reader.optional("reasoningEffort", target.reasoning_effort);
    reader.optional("reasoningMaxEffort", target.reasoning_max_effort);
    reader.optional_not_null("autoCompactTokens", target.auto_compact_tokens);
    return reader.finish(std::move(target));
}

std::expected<agents::ChildAgentModelGuidance, std::string> Decoder<agents::ChildAgentModelGuidance>::decode(const nlohmann::json& value)
{
    agents::ChildAgentModelGuidance note;
    RecordMembers reader(value, "ChildAgentModelGuidance", 3, 3);
    reader.required("provider", note.provider);
    reader.required("model", note.model);
    reader.required("note", note.note);
    return reader.finish(std::move(note));
}

std::expected<agents::ChildAgentSessionOptions, std::string> Decoder<agents::ChildAgentSessionOptions>::decode(const nlohmann::json& value)
{
    // Optional members that the reader does not set keep the struct's defaults, here `ask` as the
    // permission and false for the four flags.
    agents::ChildAgentSessionOptions options;
    RecordMembers reader(value, "ChildAgentSessionOptions", 13, 4);
    reader.required("sessionId", options.session_id);
    reader.required("targets", options.targets);
    reader.optional("modelGuidance", options.model_guidance);
    // The count is taken as sent; register_session later clamps it to between 1 and 24.
    reader.required("maxConcurrent", options.max_concurrent);
    reader.optional("knownChildren", options.known_children);
    reader.optional("finishedChildren", options.finished_children);
    reader.optional("projectPath", options.project_path);
    reader.optional("permission", options.permission);
    reader.optional("childThread", options.child_thread);
    reader.optional("parentMessaging", options.parent_messaging);
    reader.optional("collaborationV2", options.collaboration_v2);
    reader.optional("nativeDelegation", options.native_delegation);
    reader.optional("provider", options.provider);
    return reader.finish(std::move(options));
}

}
