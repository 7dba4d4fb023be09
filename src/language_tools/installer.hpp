#pragma once

// Installing a tool into a new private folder: npm "ci" from the embedded recipe (after a
// Node.js version check) or "go install" of gopls, then proving the new servers answer
// before the installation is recorded.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/process/child_process.hpp"
#include "language_tools/catalog.hpp"
#include "language_tools/state.hpp"

namespace tavrin_vazi_lib::language_tools {

/// npm arguments 1 to 8, which the recipe identity also hashes.
const std::vector<std::string>& npm_install_arguments();

/// npm's command-line script of a Node.js installation.
std::optional<std::filesystem::path> npm_cli(const std::filesystem::path& node);

/// A check run at fixed points of an installation; a sentence ends it.
using InstallCheck = std::function<boost::asio::awaitable<std::expected<void, std::string>>()>;

/// Runs an installer child (own group, streams discarded) to its end within the limit.
boost::asio::awaitable<std::expected<void, std::string>> run_installer(process::Command command);

/// Puts a tool's files into `target`.
boost::asio::awaitable<std::expected<void, std::string>> install_payload(std::filesystem::path root,
    std::filesystem::path target, const LanguageToolSpec& row, std::optional<std::filesystem::path> project,
    InstallCheck check);

/// Installs, proves and records one tool.
boost::asio::awaitable<std::expected<void, std::string>> install_tool(Announcer announce, std::filesystem::path root,
    std::string id, std::shared_ptr<LanguageToolRuntime> state, bool automatic,
    std::optional<std::filesystem::path> project);

}
