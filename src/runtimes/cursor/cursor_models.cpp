/*
 * Gets the model list by taking a short-lived agent through launch, "initialize", the list request
 * and stop, then shapes the JSON reply into sorted records. One function picks the folder, one
 * owns the agent's life, and the cleaning is a plain function without input or output. Failures
 * travel as the error text of std::expected, whereas a reply of the wrong shape is simply an empty
 * list.
 */
#include "runtimes/cursor/cursor_models.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "release_qa/release_qa.hpp"
#include "runtimes/cursor/cursor_launch.hpp"
#include "runtimes/cursor/cursor_state.hpp"

namespace tavrin_vazi_lib::cursor {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

/// The member as trimmed text when it is a string with something besides white space.
std::optional<std::string> trimmed_member(const json& entry, const char* key)
{
    auto found = entry.find(key);
    if (found == entry.end() || !found->is_string())
        return std::nullopt;
    auto text = utf8::trim_white_space(found->get_ref<const std::string&>());
    if (text.empty())
        return std::nullopt;
    return std::string(text);
}

}

nlohmann::ordered_json CursorModel::to_json() const
{
    nlohmann::ordered_json record;
    record["id"] = id;
    record["name"] = name;
    if (!config_options.empty()) {
        auto options = nlohmann::ordered_json::array();
        // Passes through text to get from json to ordered_json; an option's own members come out
        // sorted by name, the order plain json keeps them in.
        for (const auto& option : config_options)
            options.push_back(nlohmann::ordered_json::parse(option.dump()));
        record["configOptions"] = std::move(options);
    }
    return record;
}

std::vector<CursorModel> models_from_response(const json& result)
{
    std::vector<std::pair<std::string, CursorModel>> keyed;
    // The presence test comes before the subscript, because operator[] on a const json requires
    // the key to exist.
    if (!result.is_object() || !result.contains("models") || !result["models"].is_array())
        return {};
    for (const auto& entry : result["models"]) {
        if (!entry.is_object())
            continue;
        auto id = trimmed_member(entry, "value");
        auto name = trimmed_member(entry, "name");
        // A name of spaces counts as missing, and the whole entry is left out.
        if (!id || !name)
            continue;
        CursorModel model { std::move(*id), std::move(*name), {} };
        if (auto options = entry.find("configOptions"); options != entry.end() && options->is_array())
            model.config_options.assign(options->begin(), options->end());
        // Taken while the model still owns its name, since the next line moves the model away.
        // "Beta" and "beta" share a key.
        auto key = utf8::lowercase(model.name);
        keyed.emplace_back(std::move(key), std::move(model));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<CursorModel> models;
    for (auto& [key, model] : keyed) {
        // Compares with the last kept model only: sorted ids a, a, b become a, b, but a, b, a
        // stays as it is.
        if (!models.empty() && models.back().id == model.id)
            continue;
        models.push_back(std::move(model));
    }
    return models;
}

asio::awaitable<std::expected<std::vector<CursorModel>, std::string>> list_cursor_models(CursorState& state, fs::path folder)
{
    // The turn stays unset, so the output reader forwards nothing of this agent's to the page.
    CursorLaunchRequest launch;
    launch.cwd = std::move(folder);
    auto launching = launch_cursor_agent(state, std::move(launch));
    auto launched = co_await std::move(launching);
    if (!launched)
        co_return std::unexpected(std::move(launched).error());
    auto process = std::move(*launched);

    // Held until the agent is stopped: an early return from either failed request would leave the
    // process running.
    std::expected<std::vector<CursorModel>, std::string> answer;
    auto initializing = initialize_cursor_agent(process);
    auto initialized = co_await std::move(initializing);
    if (!initialized) {
        answer = std::unexpected(std::move(initialized).error());
    } else {
        auto asking = process->request("cursor/list_available_models", json::object());
        auto listed = co_await std::move(asking);
        if (listed)
            answer = models_from_response(*listed);
        else
            answer = std::unexpected(std::move(listed).error());
    }
    // The private agent never outlives the question, whatever its answer was.
    auto stopping = process->stop();
    auto stopped = co_await std::move(stopping);
    if (!stopped)
        co_return std::unexpected(std::move(stopped).error());
    co_return answer;
}

asio::awaitable<std::expected<std::vector<CursorModel>, std::string>> cursor_models(CursorState& state)
{
    auto folder = release_qa::app_data_dir();
    if (!folder)
        co_return std::unexpected(fmt::format("Could not resolve Tavrin Zedi app data: {}", folder.error()));
    std::error_code error;
    // The error_code overload reports a failure instead of throwing, and a folder that already
    // exists is no error.
    fs::create_directories(*folder, error);
    if (error)
        co_return std::unexpected(fmt::format("Could not create Tavrin Zedi app data: {}", error.message()));
    auto listing = list_cursor_models(state, std::move(*folder));
    auto listed = co_await std::move(listing);
    co_return listed;
}

}
