#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/app_context.hpp"
#include "platform/desktop_shell.hpp"

namespace tavrin_vazi_lib {

class SharedState;
class ShellServices;

/// What the shell assembly hands the setup step.
struct SetupData {
    /// The configured windows; the shell itself creates none of them.
    std::vector<WindowConfig> windows;
    /// Started to dispose of the release-QA web-view store.
    bool dispose_store = false;
    /// Registers the updater plug-in; empty while the application has none.
    std::function<std::expected<void, std::string>()> register_updater;
    /// Where the state database lives (the application-data path unless a test says so).
    std::function<std::expected<std::filesystem::path, std::string>()> database_path;
    /// The application-data folder (per-identifier web-view stores are kept in it).
    std::filesystem::path app_data_dir;
    /// Under test automation the main window reports the page's start-up marks (see
    /// `automation_mark_script`).
    bool automation = false;
};

/// Under test automation only: a script run in the main window before the page's own that
/// sends each of the page's performance marks named "composer-ready" to "__automation_mark",
/// which prints its wall-clock time for the start-up benchmark.
std::string automation_mark_script();

/// Builds the window and its web view.
using WindowCreator = std::function<std::expected<void, std::string>(const platform::WindowSpec&)>;

/// The window and web-view settings of one configured window, with its data store:
/// private browsing keeps nothing, an identifier gets a folder of its own, release-QA
/// mode uses the profile's store.
std::expected<platform::WindowSpec, std::string> window_spec_for(const WindowConfig& config,
    const std::filesystem::path& app_data_dir);

/// The setup step, once, on the main thread: updater, the data folder closed to other
/// users, database, the handle as a shared object, this process's bridge folder, then the
/// windows with their guards. A failed
/// stage is reported through the start-up guard and ends the step.
void run_setup(const std::shared_ptr<SharedState>& state, ShellServices& services, const SetupData& data,
    const WindowCreator& create_window);

}
