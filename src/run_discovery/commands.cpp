/*
 * Connects four named page commands to the helper requests: run discovery, thread titles,
 * preference analysis and cancellation. A handler obtains the shared RunDiscoveryState, decodes
 * its arguments, starts the matching coroutine and turns the awaited result into an answer or a
 * failure. Decoding comes before the start, so malformed arguments do not reach a model service.
 * The state is what the handlers have in common, and cancellation is given the same one as the
 * requests.
 */
#include "run_discovery/commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"
#include "run_discovery/discovery.hpp"
#include "run_discovery/run_discovery_state.hpp"
#include "run_discovery/thread_titles.hpp"

namespace tavrin_vazi_lib::run_discovery {

using namespace command_helpers;
using json = nlohmann::json;

namespace {

// Given to the state lookup of all four handlers, so the page sees one wording whichever command
// it called.
constexpr const char* unavailable = "Helper requests are not available.";

// Tells a missing key from a wrong type, and null counts as the latter. An empty string is
// accepted here.
std::expected<std::string, std::string> string_member(const json& object, const char* key)
{
    auto found = object.find(key);
    if (found == object.end())
        return std::unexpected(fmt::format("missing field `{}`", key));
    if (!found->is_string())
        return std::unexpected(fmt::format("invalid type for `{}`: expected a string", key));
    return found->get<std::string>();
}

/// The page's options object: unknown keys are ignored, `purpose` is read by discovery only.
std::expected<RunDiscoveryOptions, std::string> read_options(const json& value)
{
    if (!value.is_object())
        return std::unexpected(std::string("invalid type: expected the request options object"));
    RunDiscoveryOptions options;
    // Pairs a key with the field it fills. All five are required and read in this order, so with
    // several bad keys the first one is reported.
    for (auto [key, target] : { std::pair { "requestId", &options.request_id }, std::pair { "cwd", &options.cwd },
             std::pair { "provider", &options.provider }, std::pair { "model", &options.model },
             std::pair { "effort", &options.effort } }) {
        auto read = string_member(value, key);
        if (!read)
            return std::unexpected(read.error());
        *target = std::move(*read);
    }
    // Has no default: leaving it out is an error, and numbers or strings are not converted.
    auto fast = value.find("fast");
    if (fast == value.end())
        return std::unexpected(std::string("missing field `fast`"));
    if (!fast->is_boolean())
        return std::unexpected(std::string("invalid type for `fast`: expected a boolean"));
    options.fast = fast->get<bool>();
    // The one optional key here. Absent and null both leave the field at its initial value.
    if (auto url = value.find("lmStudioBaseUrl"); url != value.end() && !url->is_null()) {
        if (!url->is_string())
            return std::unexpected(std::string("invalid type for `lmStudioBaseUrl`: expected a string"));
        options.lm_studio_base_url = url->get<std::string>();
    }
    return options;
}

/// `purpose`: absent means run; otherwise exactly "run" or "checks".
std::expected<DiscoveryPurpose, std::string> read_purpose(const json& value)
{
    // Only a missing key means run; an explicit null is refused as a wrong type.
    auto found = value.find("purpose");
    if (found == value.end())
        return DiscoveryPurpose::Run;
    if (!found->is_string())
        return std::unexpected(std::string("invalid type for `purpose`: expected a string naming `run` or `checks`"));
    // The comparison is exact, so "Checks" is reported as an unknown variant.
    const auto& name = found->get_ref<const std::string&>();
    if (name == "run")
        return DiscoveryPurpose::Run;
    if (name == "checks")
        return DiscoveryPurpose::Checks;
    return std::unexpected(fmt::format("unknown variant `{}`, expected `run` or `checks`", name));
}

}

void register_commands(CommandRegistry& registry)
{
    registry.add_task("run_discovery_start", [](CommandInvocation call) -> CommandTask {
        TAVRIN_REQUIRE_STATE(state, RunDiscoveryState, unavailable);
        TAVRIN_DECODE(raw_options, call.required_value("options"));
        TAVRIN_DECODE(options, read_options(*raw_options));
        // Read from the raw object, because read_options does not carry the purpose over. The
        // decoded values are dereferenced on the next line, so both must have succeeded by then.
        TAVRIN_DECODE(purpose, read_purpose(*raw_options));
        auto discovering = run_discovery_start(call.state(), state, std::move(*options), *purpose);
        auto found = co_await std::move(discovering);
        if (!found)
            co_return fail(std::move(found).error());
        co_return answer_value(run_discovery_answer_json(*found));
    });
    registry.add_task("generate_thread_title", [](CommandInvocation call) -> CommandTask {
        TAVRIN_REQUIRE_STATE(state, RunDiscoveryState, unavailable);
        TAVRIN_DECODE(raw_options, call.required_value("options"));
        TAVRIN_DECODE(options, read_options(*raw_options));
        // The prompt stands beside the options as an argument of its own, so the same options
        // reader serves all three requests.
        TAVRIN_DECODE(prompt, call.required<std::string>("prompt"));
        auto titling = run_thread_title(call.state(), state, std::move(*options), std::move(*prompt));
        auto title = co_await std::move(titling);
        if (!title)
            co_return fail(std::move(title).error());
        co_return answer_value(json(std::move(*title)));
    });
    registry.add_task("analyze_user_preferences", [](CommandInvocation call) -> CommandTask {
        TAVRIN_REQUIRE_STATE(state, RunDiscoveryState, unavailable);
        TAVRIN_DECODE(raw_options, call.required_value("options"));
        TAVRIN_DECODE(options, read_options(*raw_options));
        // Taken as one string and passed on unparsed; its content is not checked here.
        TAVRIN_DECODE(payload, call.required<std::string>("payload"));
        auto analysing = run_preference_analysis(call.state(), state, std::move(*options), std::move(*payload));
        auto analysed = co_await std::move(analysing);
        if (!analysed)
            co_return fail(std::move(analysed).error());
        co_return answer_value(preference_result_json(*analysed));
    });
    registry.add_task("run_discovery_cancel", [](CommandInvocation call) -> CommandTask {
        TAVRIN_REQUIRE_STATE(state, RunDiscoveryState, unavailable);
        // Here the identifier is a direct argument, while the other commands carry it inside their
        // options.
        TAVRIN_DECODE(request_id, call.required<std::string>("requestId"));
        auto cancelling = cancel_helper_request(state, std::move(*request_id));
        auto cancelled = co_await std::move(cancelling);
        // There is no value to return, so a success is answered with null.
        co_return answer_null(std::move(cancelled));
    });
}

}
