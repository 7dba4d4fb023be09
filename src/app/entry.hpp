#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "config/app_context.hpp"

namespace tavrin_vazi_lib {

/// The library's single entry point. Every mode ends the process itself; the return
/// value (0) is only reached if the shell's loop ever returns.
int run(int argc, char** argv);

inline constexpr std::string_view bridge_flag = "--brenvolt-agent-bridge";
inline constexpr std::string_view dispose_store_flag = "--release-qa-dispose-store";

/// The process ends here with this status after writing this text to standard error.
struct EarlyExit {
    int status = 0;
    std::string standard_error;

    bool operator==(const EarlyExit&) const = default;
};

/// Serve the sub-agent bridge over standard input and output.
struct BridgeStart {
    std::string path;

    bool operator==(const BridgeStart&) const = default;
};

/// Open the desktop application.
struct DesktopStart {
    bool dispose_store = false;

    bool operator==(const DesktopStart&) const = default;
};

using StartDecision = std::variant<EarlyExit, BridgeStart, DesktopStart>;

/// Step 1: activates the release-QA profile named by the variable's value (null when
/// unset); a refusal is an early exit with status 78.
std::optional<EarlyExit> activate_release_qa(const char* root_value);

/// Step 3: the start mode from the first argument after the program path, compared byte
/// for byte with the whole argument. Reads the release-QA state activated in step 1.
StartDecision decide_start_mode(std::span<const std::string_view> arguments);

/// Builds the configuration on a thread with an 8 MiB stack and waits for it. An
/// exception there ends the process with status 101; a thread that cannot be started
/// stops the process abnormally.
AppContext build_configuration(const std::function<AppContext()>& factory);

}
