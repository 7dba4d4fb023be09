/*
 * Turns the version text reported by Claude Zedi into supported, unsupported or undecided answers
 * for features that need at least 2.1.N, and into the warning text of the runtime status. The
 * named gates each hand their own patch number to claude_version_support, which isolates the first
 * word, parses it and compares it. Absent, blank or unparsable text gives Undecided rather than
 * Unsupported, and the warnings word those two results differently. No state is kept, so the calls
 * may come in any order.
 */
#include "runtimes/claude/claude_runtime_warnings.hpp"

#include <vector>

#include "base/semver.hpp"

namespace tavrin_vazi_lib {

namespace {

// Third numbers of minimum versions 2.1.x. The warning texts below spell out wrap_up_patch as
// 2.1.277, so the two must change together.
constexpr unsigned prompt_snapshot_patch = 257;
constexpr unsigned native_subagent_patch = 267;
constexpr unsigned wrap_up_patch = 277;
constexpr unsigned model_compaction_patch = 288;
constexpr unsigned haiku55_patch = 293;
constexpr unsigned native_background_patch = 312;

bool is_version_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Returns a view into `text`, valid only as long as the caller's buffer; blank text gives an empty
// view.
std::string_view version_first_word(std::string_view text)
{
    std::size_t start = 0;
    while (start < text.size() && is_version_blank(text[start]))
        ++start;
    std::size_t end = start;
    while (end < text.size() && !is_version_blank(text[end]))
        ++end;
    return text.substr(start, end - start);
}

}

ClaudeVersionSupport claude_version_support(const std::optional<std::string_view>& version, unsigned patch)
{
    if (!version)
        return VersionGate::Undecided;
    auto word = version_first_word(*version);
    if (word.empty())
        return VersionGate::Undecided;
    // Needs the empty check above, because front() on an empty view is undefined. "v2.1.280
    // (build)" arrives as "v2.1.280" and is parsed as "2.1.280".
    if (word.front() == 'v')
        word.remove_prefix(1);
    auto parsed = SemVer::parse(word);
    if (!parsed)
        return VersionGate::Undecided;
    // With patch 277, 2.1.276 is Unsupported, while 2.1.277 and 2.2.0 are Supported.
    SemVer minimum { 2, 1, patch, {}, {} };
    // Build metadata has no precedence: compare without it.
    parsed->build.clear();
    return *parsed >= minimum ? VersionGate::Supported : VersionGate::Unsupported;
}

ClaudeVersionSupport claude_prompt_snapshot_version_support(const std::optional<std::string_view>& version)
{
    return claude_version_support(version, prompt_snapshot_patch);
}

ClaudeVersionSupport claude_native_subagent_version_support(const std::optional<std::string_view>& version)
{
    return claude_version_support(version, native_subagent_patch);
}

ClaudeVersionSupport claude_model_compaction_version_support(const std::optional<std::string_view>& version)
{
    return claude_version_support(version, model_compaction_patch);
}

ClaudeVersionSupport claude_haiku55_version_support(const std::optional<std::string_view>& version)
{
    return claude_version_support(version, haiku55_patch);
}

ClaudeVersionSupport claude_native_background_version_support(const std::optional<std::string_view>& version)
{
    return claude_version_support(version, native_background_patch);
}

std::optional<std::string> claude_runtime_warnings(
    const std::optional<std::string>& version, const std::optional<std::string>& extra)
{
    std::optional<std::string_view> text;
    if (version)
        text = *version;
    std::vector<std::string_view> parts;
    if (extra)
        parts.push_back(*extra);
    // A readable but older version adds nothing here; an absent one brings both this warning and
    // the wrap-up one.
    if (claude_prompt_snapshot_version_support(text) == VersionGate::Undecided)
        parts.push_back("Tavrin Zedi could not verify this Claude Zedi version. Updated system instructions in resumed "
                        "conversations may not apply; recheck or update the Claude Zedi runtime.");
    switch (claude_version_support(text, wrap_up_patch)) {
    case VersionGate::Undecided:
        parts.push_back("Included wrap-up support could not be verified; it requires Claude Zedi 2.1.277 or newer. "
                        "Recheck or update Claude Zedi in Updates.");
        break;
    case VersionGate::Unsupported:
        parts.push_back("Included wrap-up support requires Claude Zedi 2.1.277 or newer. Update Claude Zedi in "
                        "Updates; normal Claude conversations remain available.");
        break;
    case VersionGate::Supported:
        break;
    }
    if (parts.empty())
        return std::nullopt;
    std::string joined;
    for (auto part : parts) {
        // Tests the text so far rather than the part's position, so an empty `extra` leaves no
        // leading space.
        if (!joined.empty())
            joined += ' ';
        joined += part;
    }
    return joined;
}

}
