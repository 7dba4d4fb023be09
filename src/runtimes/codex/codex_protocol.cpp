#include "runtimes/codex/codex_protocol.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "runtimes/codex/json_members.hpp"
#include "runtimes/common/runtime_versions.hpp"

namespace tavrin_vazi_lib {

namespace {

using Json = nlohmann::json;

void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}

std::string reword_markers(std::string_view text)
{
    std::string reworded(text);
    replace_all(reworded, not_dispatched_marker, "Provider reported not-dispatched:");
    replace_all(reworded, delivery_uncertain_marker, "Provider reported delivery-uncertain:");
    return reworded;
}

std::string native_predispatch_refusal(std::string_view sentence)
{
    return std::string(not_dispatched_marker) + " " + reword_markers(sentence);
}

std::expected<void, std::string> validate_command_timeout_runtime(
    std::string_view method, const Json& params, std::string_view running_version)
{
    if (method != "command/exec" || codex_json::member(params, "disableTimeout") != Json(true))
        return {};
    auto version = parse_runtime_version(running_version);
    if (!version || *version < SemVer { 0, 145, 0, {}, {} })
        return std::unexpected("Disabling the app terminal timeout needs Codex 0.145.0 or newer. Update Codex or "
                               "choose a terminal timeout before starting this command.");
    return {};
}

std::expected<RequestDeadlines, std::string> app_server_request_deadlines(
    std::string_view method, const Json& params, CodexTimings::Clock::time_point now, const CodexTimings& timings)
{
    using std::chrono::milliseconds;
    auto write = now + timings.request_deadline;
    if (method != "command/exec")
        return RequestDeadlines { write, write };
    bool disabled = codex_json::member(params, "disableTimeout") == Json(true);
    const Json& timeout = codex_json::member(params, "timeoutMs");
    if (timeout.is_null())
        return RequestDeadlines { write,
            disabled ? std::nullopt : std::optional(now + timings.command_deadline) };
    if (disabled)
        return std::unexpected("command/exec cannot combine disableTimeout with timeoutMs");
    bool in_range = timeout.is_number_unsigned()
        || (timeout.is_number_integer() && timeout.get<std::int64_t>() >= 0);
    if (!in_range || timeout.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected("command/exec timeoutMs must be a nonnegative integer");
    // The answer may take the command's own time-out and a grace period more.
    auto grace = std::uint64_t(timings.command_grace.count());
    auto room = std::chrono::duration_cast<milliseconds>(CodexTimings::Clock::time_point::max() - now).count();
    auto wanted = timeout.get<std::uint64_t>();
    if (wanted > std::uint64_t(room) || std::uint64_t(room) - wanted < grace)
        return std::unexpected("command/exec timeoutMs is too large");
    auto response = now + milliseconds(std::int64_t(wanted + grace));
    return RequestDeadlines { std::min(write, response), response };
}

std::optional<CodexServerRequestIdentity> codex_server_request_identity(const Json& message)
{
    auto method = codex_json::text(message, "method");
    if (!method)
        return std::nullopt;
    const Json& params = codex_json::member(message, "params");
    return CodexServerRequestIdentity { *method, codex_json::text(params, "threadId"), codex_json::text(params, "turnId"),
        codex_json::text(params, "itemId") };
}

std::optional<std::string> resolved_server_request_id(const Json& message)
{
    if (codex_json::text(message, "method") != "serverRequest/resolved")
        return std::nullopt;
    const Json& id = codex_json::member(codex_json::member(message, "params"), "requestId");
    if (!id.is_number() && !id.is_string())
        return std::nullopt;
    return id.dump();
}

}
