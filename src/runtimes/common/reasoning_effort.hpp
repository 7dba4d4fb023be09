#pragma once

#include <string>
#include <string_view>

namespace tavrin_vazi_lib {

/// One of "low", "medium", "high", "xhigh" and "max" for an effort chosen in the page:
/// those five stay, "extra" becomes "xhigh", "ultra" becomes "max", anything else
/// "medium". The comparison is exact and case-sensitive.
std::string normalize_reasoning_effort(std::string_view effort);

}
