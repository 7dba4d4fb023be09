#pragma once

#include <string>
#include <string_view>

namespace tavrin_vazi_lib {

/// The script the shell runs first in a window's top frame: the page's end of the
/// command channel, event and channel delivery, and path conversion.
std::string bridge_script(std::string_view window_label);

}
