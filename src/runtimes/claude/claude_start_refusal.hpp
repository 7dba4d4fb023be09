#pragma once

// Why a Claude Zedi start was refused before it did any work, and which failures of a
// turn start tell the page that Claude Zedi never received the prompt.

#include <string>
#include <string_view>

namespace tavrin_vazi_lib {

/// The refusal of a Claude Zedi run whose billing could not be confirmed.
struct ClaudeStartRefusal {
    enum class Case {
        /// Claude Zedi reports a credential other than the one the billing requires.
        CredentialMismatch,
        /// Claude Zedi reports no credential of the required kind.
        CredentialMissing,
        /// Claude Zedi is set to an API provider other than Anthropic.
        ForeignProvider,
        /// The answer lacks the account information needed to decide.
        CredentialUnreported,
        /// Claude Zedi answered the initialize request with an error.
        InitializeRejected,
        /// Input could not be written, or output failed or ended, before the answer.
        StoppedEarly,
        /// No answer in time.
        TimedOut,
    };

    Case kind = Case::StoppedEarly;
    /// Whether API-key billing is selected (read by the two credential cases only).
    bool api_key_billing = false;

    /// The sentence the user sees; `error_output` is Claude Zedi's standard error as far
    /// as the caller has it, which only a stop before the answer looks at.
    std::string message(std::string_view error_output) const;
};

/// What one turn start did about launching Claude Zedi; owned by the start command.
struct ClaudeStartOutcome {
    /// Set just before the spawn, once every check, lock and registration passed.
    bool launch_attempted = false;
    /// Set when the spawn itself failed.
    bool launch_failed = false;
    /// Set when the prompt certainly never reached Claude Zedi although the launch was
    /// attempted: a failed spawn, or a start cut off (cancelled, refused in the initialize
    /// exchange) whose process was confirmed gone before the prompt was written.
    bool confirmed_not_dispatched = false;

    void record_spawn_failure()
    {
        launch_failed = true;
        confirmed_not_dispatched = true;
    }
};

/// The start's failure sentence as the page receives it. A failure before Claude Zedi
/// could read anything gets one "TAVRIN_NOT_DISPATCHED: " marker in front, with any marker
/// text inside the sentence defused; any other failure keeps its sentence as it is.
std::string claude_start_failure_text(std::string_view sentence, const ClaudeStartOutcome& outcome);

}
