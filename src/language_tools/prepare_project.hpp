#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tavrin_vazi_lib {
class SharedState;
}

namespace tavrin_vazi_lib::language_tools {

/// Prepares the project's language tools for an agent turn and answers the folder of the
/// Claude Zedi plug-in that serves them, none when the project has none, or a failure.
// FIXME: managed language servers are not built yet; until they are no project has any.
boost::asio::awaitable<std::expected<std::optional<std::filesystem::path>, std::string>> prepare_project(
    SharedState& app, std::filesystem::path project, std::string permission);

}
