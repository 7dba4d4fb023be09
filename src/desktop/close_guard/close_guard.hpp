#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "desktop/close_guard/close_guard_state.hpp"

namespace tavrin_vazi_lib {
class ShellServices;
}

namespace tavrin_vazi_lib::close_guard {

/// How long the page has to save and report before the user is asked.
inline constexpr std::chrono::seconds page_deadline { 20 };

inline constexpr std::string_view close_cancelled_event = "tavrin://close-cancelled";

enum class FinishResult { Saved, Failed, Cancel };
std::optional<FinishResult> parse_finish_result(std::string_view text);

enum class PromptReason { SaveFailed, Deadline, DisplayExited };
std::string_view reason_name(PromptReason reason);

/// Every deferred step carries the request it was made for and acts only while the
/// window record still has it.
struct CloseTarget {
    std::string label;
    std::uint64_t generation = 0;
    std::uint64_t request_id = 0;
};

/// Registers a window; the generation of a new registration, nothing when the label is
/// already registered (it then gets no second listener).
std::optional<std::uint64_t> register_window(CloseGuardState& state, std::string_view label);

/// The listener's close request. Answers true when the close must be held back by the
/// guard itself (only when the page can no longer answer).
bool on_close_requested(std::shared_ptr<CloseGuardState> state, ShellServices& services, std::string_view label,
    std::uint64_t generation);
void on_destroyed(CloseGuardState& state, std::string_view label, std::uint64_t generation);
/// The window's page has stopped (its web process ended): no page can confirm a close.
void on_display_stopped(CloseGuardState& state, std::string_view label, std::uint64_t generation);

/// `close_guard_claim`: {"requestId": n} while the window awaits the page, else null.
nlohmann::json claim(CloseGuardState& state, std::string_view label);
/// `close_guard_finish`: whether the report was accepted.
bool finish(std::shared_ptr<CloseGuardState> state, ShellServices& services, std::string_view label,
    std::uint64_t request_id, FinishResult result);

/// The release-QA control channel's close request, with an optional fault nonce.
void release_qa_close_request(std::shared_ptr<CloseGuardState> state, ShellServices& services,
    std::optional<std::string> fault_nonce);

}
