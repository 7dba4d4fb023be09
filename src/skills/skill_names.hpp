#pragma once

#include <string>
#include <string_view>

namespace tavrin_vazi_lib::skills {

/// The skill name of any label: lower-case ASCII letters and digits with single "-"
/// between their runs, at most 64 characters, never starting or ending with "-". Every
/// other character (after Unicode lower-casing) separates; the result may be empty.
std::string normalize_skill_name(std::string_view label);

}
