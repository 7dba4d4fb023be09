/*
 * Reads the system clock, cuts it to whole milliseconds and raises a negative count to 0.
 */
#include "base/clock.hpp"

#include <chrono>

namespace tavrin_vazi_lib::project_git {

std::int64_t unix_timestamp_ms()
{
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}
