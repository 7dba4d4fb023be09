#pragma once

#include <cstdint>

namespace tavrin_vazi_lib::project_git {

/// Wall-clock time in milliseconds since the Unix epoch, as stored in time stamps.
/// A clock set before 1970 reads as 0.
std::int64_t unix_timestamp_ms();

}
