#pragma once

// The two markers at the start of a failure sentence that tell the page whether the input
// can have reached the provider. Texts that come from a provider or an agent never carry
// them: they are reworded before they are passed on or wrapped.

#include <string>
#include <string_view>

namespace tavrin_vazi_lib {

/// Marks a failure before anything reached the provider.
inline constexpr std::string_view not_dispatched_marker = "TAVRIN_NOT_DISPATCHED:";
/// Marks a request that was written, at least in part, without a protocol answer.
inline constexpr std::string_view delivery_uncertain_marker = "TAVRIN_DELIVERY_UNCERTAIN:";

/// The sentence with the two markers reworded, so that a server's or provider's text can
/// never pass for one of ours.
std::string reword_markers(std::string_view text);

/// "TAVRIN_NOT_DISPATCHED: " and the reworded sentence: exactly one marker, at the start.
std::string native_predispatch_refusal(std::string_view sentence);

}
