#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tavrin_vazi_lib {

/// The number of user-perceived characters a thread preview keeps.
inline constexpr std::size_t thread_preview_limit = 320;

/// Clips the "preview" of one thread object to its first 320 grapheme clusters.
void bound_thread_preview(nlohmann::json& thread);

/// Clips the thread previews of a thread method's result and drops search snippets; results
/// of other methods stay as they are.
void bound_thread_previews(std::string_view method, nlohmann::json& result);

}
