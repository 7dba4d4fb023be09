/*
 * Chooses the sentence shown when a start is refused, and decides whether a start failure is
 * marked as never dispatched. The refusal's kind selects fixed text, with a billing variant for
 * the two credential cases. Only an early stop consults the error output: first for an unknown
 * option, then for a sentence worth quoting, and failing both it gives general advice. The
 * dispatch marking is a separate step that looks at the outcome's flags and takes whatever
 * sentence it is given.
 */
#include "runtimes/claude/claude_start_refusal.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/grapheme_clip.hpp"
#include "base/utf8.hpp"
#include "runtimes/common/delivery_markers.hpp"

namespace tavrin_vazi_lib {

namespace {

// Longer error lines are cut: the sentence stands in one line of the window.
constexpr std::size_t cli_sentence_limit = 300;

// The sentence with which Claude Zedi itself refused to start ("Error: Session ID … is already
// in use."): its last line marked "Error:", else its error output when that is one line.
std::optional<std::string> cli_refusal_sentence(std::string_view error_output)
{
    // The lines and the chosen sentence are views into `text`, which must stay alive until `kept`
    // copies the words.
    auto text = utf8::lossy_text(error_output);
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = utf8::trim_white_space(rest.substr(0, end));
        if (!line.empty())
            lines.push_back(line);
        // A last line without a line feed has to empty `rest` explicitly: npos + 1 wraps to 0, so
        // the same line would be read forever.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    std::optional<std::string_view> sentence;
    bool marked = false;
    constexpr std::string_view marker = "Error:";
    for (auto line : lines) {
        if (!line.starts_with(marker))
            continue;
        // Set even when nothing follows the marker, so a lone "Error:" is not quoted by the
        // one-line fallback below. Later reasons replace earlier ones: "Error: A", "Error: B" and
        // a bare "Error:" give "B".
        marked = true;
        if (auto reason = utf8::trim_white_space(line.substr(marker.size())); !reason.empty())
            sentence = reason;
    }
    // With several unmarked lines nothing tells which one holds the reason, so no sentence is
    // returned and the caller falls back to its general text.
    if (!sentence && !marked && lines.size() == 1)
        sentence = lines.front();
    if (!sentence)
        return std::nullopt;
    std::string kept(*sentence);
    // Cutting at a grapheme boundary keeps a visible character from being split. The ellipsis then
    // stands in for the closing mark; an uncut "Session in use" becomes "Session in use."
    if (auto cut = utf8::grapheme_cut(kept, cli_sentence_limit)) {
        kept.resize(*cut);
        kept += "\u2026";
    } else if (!kept.ends_with('.') && !kept.ends_with('!') && !kept.ends_with('?')) {
        kept += '.';
    }
    return kept;
}

}

std::string ClaudeStartRefusal::message(std::string_view error_output) const
{
    switch (kind) {
    case Case::CredentialMismatch:
        if (api_key_billing)
            return "Claude Zedi is using a different credential instead of the Anthropic API key selected in "
                   "Settings \u203a Models & accounts. Check the saved key there, or explicitly switch Claude to your "
                   "subscription.";
        return "Claude Zedi is using an API key or another credential instead of your Claude subscription, which is "
               "the billing selected in Settings \u203a Models & accounts. Sign in with your Claude subscription there, "
               "or explicitly choose API key billing.";
    case Case::CredentialMissing:
        if (api_key_billing)
            return "Claude Zedi did not pick up the Anthropic API key selected in Settings \u203a Models & accounts. "
                   "Check the saved key there, then try again.";
        return "Claude Zedi reports no Claude subscription sign-in. Sign in with your subscription in Settings \u203a "
               "Models & accounts, then try again.";
    case Case::ForeignProvider:
        return "Claude Zedi is set to use an API provider other than Anthropic, for example through an organization "
               "policy. Tavrin Zedi bills Claude only through the method selected in Settings \u203a Models & accounts.";
    case Case::CredentialUnreported:
        return "Claude Zedi started without reporting which credential it is using, so the billing selected in "
               "Settings \u203a Models & accounts could not be confirmed. Check your Claude connection there. If it "
               "looks correct, this Claude Zedi version may not report its account; check Settings \u203a Updates \u203a "
               "Claude Zedi.";
    case Case::InitializeRejected:
        return "Claude Zedi refused Tavrin Zedi's startup request, so its billing could not be confirmed. This Claude "
               "Zedi version may not support it; check Settings \u203a Updates \u203a Claude Zedi.";
    case Case::StoppedEarly:
        // Checked before quoting: this lowercase "error:" does not match the "Error:" marker, so
        // as the only line of output it would be quoted as it stands, without the advice to
        // update.
        if (error_output.find("error: unknown option") != std::string_view::npos)
            return "Claude Zedi stopped because it does not recognize an option Tavrin Zedi needs, which usually means "
                   "it is out of date. Update it in Settings \u203a Updates \u203a Claude Zedi.";
        // Its own reason (a session id already in use, a conversation it cannot find) says more
        // than a guess about the billing.
        if (auto sentence = cli_refusal_sentence(error_output))
            return fmt::format("Claude Zedi could not start: {}", *sentence);
        return "Claude Zedi stopped before confirming the billing selected in Settings \u203a Models & accounts. Try "
               "again; if it keeps happening, check Claude in Models & accounts.";
    case Case::TimedOut:
        return "Claude Zedi took too long to start and confirm its billing. Try again in a moment.";
    }
    // Reached only when `kind` holds a value outside the enumerators, since every case above
    // returns.
    return {};
}

std::string claude_start_failure_text(std::string_view sentence, const ClaudeStartOutcome& outcome)
{
    // Once a launch was attempted, the prompt may have been read unless a flag rules it out, so
    // the sentence goes out unmarked. A fresh outcome, with all flags false, gets the marker; so
    // does one after record_spawn_failure.
    if (outcome.launch_attempted && !outcome.launch_failed && !outcome.confirmed_not_dispatched)
        return std::string(sentence);
    return native_predispatch_refusal(sentence);
}

}
