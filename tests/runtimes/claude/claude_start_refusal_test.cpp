/*
 * Checks the sentences given when Claude fails to start, and the marker that says whether the
 * prompt can have reached it. The first three tests build a refusal from a case and a billing
 * flag, then ask for its message with some error output. Only a stop before the answer lets that
 * output change the sentence. The last test passes a finished sentence and a start outcome to the
 * function that adds the marker.
 */
#include "runtimes/claude/claude_start_refusal.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrin_vazi_lib {
namespace claude_start_refusal_test {
namespace {

using Case = ClaudeStartRefusal::Case;

TEST(ClaudeStartRefusal, each_case_has_its_sentence_and_only_the_credential_cases_read_the_billing)
{
    // The first text is expected when the refusal's flag is true, meaning API key billing, the
    // second when it is false. Cases that do not depend on billing carry the same text twice.
    struct Row {
        Case kind;
        std::string api_key;
        std::string subscription;
    };
    const std::string foreign = "Claude Zedi is set to use an API provider other than Anthropic, for example through an "
                                "organization policy. Tavrin Zedi bills Claude only through the method selected in "
                                "Settings \u203a Models & accounts.";
    const std::string unreported = "Claude Zedi started without reporting which credential it is using, so the billing "
                                   "selected in Settings \u203a Models & accounts could not be confirmed. Check your "
                                   "Claude connection there. If it looks correct, this Claude Zedi version may not "
                                   "report its account; check Settings \u203a Updates \u203a Claude Zedi.";
    const std::string rejected = "Claude Zedi refused Tavrin Zedi's startup request, so its billing could not be "
                                 "confirmed. This Claude Zedi version may not support it; check Settings \u203a Updates "
                                 "\u203a Claude Zedi.";
    const std::string stopped = "Claude Zedi stopped before confirming the billing selected in Settings \u203a Models & "
                                "accounts. Try again; if it keeps happening, check Claude in Models & accounts.";
    const std::string timed_out = "Claude Zedi took too long to start and confirm its billing. Try again in a moment.";
    const std::vector<Row> rows = {
        { Case::CredentialMismatch,
            "Claude Zedi is using a different credential instead of the Anthropic API key selected in Settings \u203a "
            "Models & accounts. Check the saved key there, or explicitly switch Claude to your subscription.",
            "Claude Zedi is using an API key or another credential instead of your Claude subscription, which is the "
            "billing selected in Settings \u203a Models & accounts. Sign in with your Claude subscription there, or "
            "explicitly choose API key billing." },
        { Case::CredentialMissing,
            "Claude Zedi did not pick up the Anthropic API key selected in Settings \u203a Models & accounts. Check "
            "the saved key there, then try again.",
            "Claude Zedi reports no Claude subscription sign-in. Sign in with your subscription in Settings \u203a "
            "Models & accounts, then try again." },
        { Case::ForeignProvider, foreign, foreign },
        { Case::CredentialUnreported, unreported, unreported },
        { Case::InitializeRejected, rejected, rejected },
        { Case::StoppedEarly, stopped, stopped },
        { Case::TimedOut, timed_out, timed_out },
    };
    for (const auto& row : rows) {
        // The extra parentheses are needed: the preprocessor splits macro arguments at commas
        // inside braces, so without them the initializer would be read as two arguments.
        EXPECT_EQ((ClaudeStartRefusal { row.kind, true }.message("")), row.api_key);
        EXPECT_EQ((ClaudeStartRefusal { row.kind, false }.message("")), row.subscription);
        // Error output matters to a stop before the answer only.
        if (row.kind != Case::StoppedEarly) {
            EXPECT_EQ((ClaudeStartRefusal { row.kind, false }.message("error: unknown option '--x'")), row.subscription);
        }
    }
}

TEST(ClaudeStartRefusal, a_stop_before_the_answer_names_an_unknown_option_from_the_error_output)
{
    const std::string out_of_date = "Claude Zedi stopped because it does not recognize an option Tavrin Zedi needs, "
                                    "which usually means it is out of date. Update it in Settings \u203a Updates \u203a "
                                    "Claude Zedi.";
    ClaudeStartRefusal stopped { Case::StoppedEarly, false };
    // The match is found on the second line, so the whole output is searched and not just its
    // start. The sentence replaces the option's name with advice to update.
    EXPECT_EQ(stopped.message("warning\nerror: unknown option '--system-prompt-snapshot'\n"), out_of_date);
    EXPECT_NE(stopped.message("Error: Unknown option '--x'"), out_of_date) << "case-sensitive";
    EXPECT_NE(stopped.message(""), out_of_date);
}

TEST(ClaudeStartRefusal, a_stop_before_the_answer_gives_claudes_own_reason_when_it_printed_one)
{
    const std::string generic = "Claude Zedi stopped before confirming the billing selected in Settings \u203a Models & "
                                "accounts. Try again; if it keeps happening, check Claude in Models & accounts.";
    struct Row {
        std::string error_output;
        std::string sentence;
    };
    // The reason is the last line that starts with Error:, or the sole non-blank line when there
    // is one. The second row has two such lines and yields the later, without its carriage return,
    // padding or prefix. A full stop is added if missing, as after 5b3f in the third row. A reason
    // of 400 characters is cut to 300 and ends in an ellipsis instead. An Error: line with nothing
    // behind it counts as no reason and gives the generic sentence.
    const std::vector<Row> rows = {
        { "Error: Session ID 5b3f is already in use.\n", "Claude Zedi could not start: Session ID 5b3f is already in use." },
        { "(node) a warning\r\nError: first\nError:  Session ID 5b3f is already in use. \n\n",
            "Claude Zedi could not start: Session ID 5b3f is already in use." },
        { "No conversation found with session ID: 5b3f\n", "Claude Zedi could not start: No conversation found with session ID: 5b3f." },
        { "  \n--dangerously-skip-permissions cannot be used with root/sudo privileges for security reasons\n",
            "Claude Zedi could not start: --dangerously-skip-permissions cannot be used with root/sudo privileges for "
            "security reasons." },
        { std::string("Error: ") + std::string(400, 'x'), "Claude Zedi could not start: " + std::string(300, 'x') + "\u2026" },
        // Several lines none of which is its error, or nothing at all: no reason to repeat.
        { "a warning\nanother line\n", generic },
        { "Error:   \n", generic },
        { "", generic },
    };
    for (const auto& row : rows)
        EXPECT_EQ((ClaudeStartRefusal { Case::StoppedEarly, false }.message(row.error_output)), row.sentence) << row.error_output;
}

TEST(ClaudeStartRefusal, only_failures_before_claude_could_read_anything_are_marked_not_dispatched)
{
    struct Row {
        ClaudeStartOutcome outcome;
        bool marked;
    };
    // The first flag alone would mean the process was launched. Recording the spawn failure has to
    // take that back, since a process that never ran cannot have read the prompt.
    ClaudeStartOutcome spawn_failed { true };
    spawn_failed.record_spawn_failure();
    // The second row is the uncertain one: once launched, with nothing further known, the prompt
    // may have arrived, so the text must not claim otherwise. Setting the third flag as well makes
    // the claim possible again.
    const std::vector<Row> rows = {
        { {}, true }, // refused before the launch
        { { true }, false }, // spawned; the prompt may have arrived
        { spawn_failed, true },
        { { true, false, true }, true }, // cut off with its exit confirmed before the prompt
    };
    const std::string sentence
        = "Claude said TAVRIN_NOT_DISPATCHED: twice TAVRIN_NOT_DISPATCHED: and TAVRIN_DELIVERY_UNCERTAIN: once";
    for (const auto& row : rows) {
        auto text = claude_start_failure_text(sentence, row.outcome);
        if (row.marked) {
            // Markers inside the sentence are reworded before the real one is put in front, so a
            // reader of the text finds one marker, at the start. Both occurrences of the first
            // marker are replaced, and the delivery-uncertain one too.
            EXPECT_EQ(text,
                "TAVRIN_NOT_DISPATCHED: Claude said Provider reported not-dispatched: twice Provider reported "
                "not-dispatched: and Provider reported delivery-uncertain: once");
        } else {
            EXPECT_EQ(text, sentence);
        }
    }
}

}
}
}
