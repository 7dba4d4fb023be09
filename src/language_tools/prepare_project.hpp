#pragma once

// Getting a project's language tools ready for an agent turn: the missing ones installed when
// the thread has Full access, and for a Claude Zedi turn the plug-in folder naming the
// project's verified servers.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "language_tools/state.hpp"

namespace tavrin_vazi_lib::language_tools {

/// What one preparation is asked to do.
struct PrepareJobs {
    bool install_missing = false;
    bool write_plugin = false;
};

/// Prepares the project; answers the plug-in folder when one was asked for and written,
/// nothing when there is nothing to prepare, or a failure.
boost::asio::awaitable<std::expected<std::optional<std::filesystem::path>, std::string>> prepare_project(
    Announcer announce, std::filesystem::path cwd, std::string permission, PrepareJobs jobs);

}
