/*
 * Maps an effort word to one of five accepted levels by exact comparison.
 */
#include "runtimes/common/reasoning_effort.hpp"

namespace tavrin_vazi_lib {

std::string normalize_reasoning_effort(std::string_view effort)
{
    if (effort == "low" || effort == "medium" || effort == "high" || effort == "xhigh" || effort == "max")
        return std::string(effort);
    if (effort == "extra")
        return "xhigh";
    if (effort == "ultra")
        return "max";
    // Empty text and case variants such as "High" end here too.
    return "medium";
}

}
