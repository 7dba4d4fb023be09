#pragma once

#include <expected>
#include <string>

#include "desktop/updater/updater.hpp"

namespace tavrin_vazi_lib {
struct AppContext;
class ShellPlugins;
}

namespace tavrin_vazi_lib::updater {

/// The updater's settings from the built-in configuration.
UpdaterSettings settings_from(const AppContext& context);

/// Registers the shell's "updater" operations (`check`, `download`, `install`,
/// `download_and_install`). Fails when the configured signing key cannot be read.
std::expected<void, std::string> register_updater(ShellPlugins& plugins, const AppContext& context);
std::expected<void, std::string> register_updater(ShellPlugins& plugins, UpdaterSettings settings);

}
