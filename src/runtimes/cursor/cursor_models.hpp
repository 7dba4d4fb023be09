#pragma once

// The Cursor agent's model list for the page's picker: a private agent of its own, not tied to
// any thread, asked once and stopped again; its answer cleaned and sorted by name.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::cursor {

struct CursorState;

/// One model of the list: its id and name as the agent gave them (trimmed, never empty) and
/// its configuration options exactly as sent.
struct CursorModel {
    std::string id;
    std::string name;
    std::vector<nlohmann::json> config_options;

    /// {id, name, configOptions}; "configOptions" left out when there are none.
    nlohmann::ordered_json to_json() const;
};

/// The models of a "cursor/list_available_models" result: well-formed entries only, sorted
/// by lower-cased name (equal names keep the agent's order), an id repeated by its sorted
/// neighbour dropped. A result of another shape gives an empty list.
std::vector<CursorModel> models_from_response(const nlohmann::json& result);

/// Asks a private agent started in `folder` for its models; the agent is stopped in every case
/// and a failed stop is the answer.
boost::asio::awaitable<std::expected<std::vector<CursorModel>, std::string>> list_cursor_models(
    CursorState& state, std::filesystem::path folder);

/// `list_cursor_models` in the application-data folder, made first when missing.
boost::asio::awaitable<std::expected<std::vector<CursorModel>, std::string>> cursor_models(CursorState& state);

}
