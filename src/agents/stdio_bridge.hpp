#pragma once

#include <string>

namespace tavrin_vazi_lib::agents {

/// Serves the sub-agent bridge on standard input and output for one agent and answers
/// the process's exit status.
int run_stdio_bridge(const std::string& path);

}
