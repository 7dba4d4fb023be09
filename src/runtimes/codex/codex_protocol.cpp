/*
 * Reads identities out of app server messages and works out how long a request may wait. An id can
 * be taken from just the beginning of a message: a streaming parse keeps what it saw before the
 * text broke off, and a "method" among those members separates requests from responses. Terminal
 * commands have version and timeout rules of their own. A message that does not fit gives an empty
 * optional, a refused command a sentence.
 */
#include "runtimes/codex/codex_protocol.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "runtimes/codex/json_members.hpp"
#include "runtimes/common/runtime_versions.hpp"

namespace tavrin_vazi_lib {

namespace {

using Json = nlohmann::json;

/// Follows the top level of an object through a head that may end anywhere. The parse keeps
/// its own stack, so a deeply nested head costs no recursion.
class LeadingMembers final : public nlohmann::json_sax<Json> {
public:
    std::optional<Json> id;
    // Counts top-level ids, because an object that repeats the key has no single answer and
    // leading_id then gives none.
    int ids = 0;
    bool names_method = false;
    bool is_object = false;

    bool null() override { return scalar(Json()); }
    bool boolean(bool value) override { return scalar(Json(value)); }
    bool number_integer(number_integer_t value) override { return scalar(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(Json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return scalar(Json(value)); }
    bool string(string_t& value) override { return scalar(Json(value)); }
    bool binary(binary_t&) override { return scalar(Json()); }
    bool start_object(std::size_t) override
    {
        // Only the outermost value can set is_object. Returning false stops the parse, so a head
        // that opens with an array or a bare value ends at its first event.
        if (m_depth++ == 0)
            is_object = true;
        return is_object;
    }
    bool end_object() override
    {
        --m_depth;
        return true;
    }
    bool start_array(std::size_t) override
    {
        ++m_depth;
        return is_object;
    }
    bool end_array() override
    {
        --m_depth;
        return true;
    }
    bool key(string_t& name) override
    {
        // Deeper keys are ignored, so an "id" or "method" inside "params" is not taken for the
        // message's own.
        if (m_depth == 1) {
            m_key = name;
            names_method = names_method || name == "method";
        }
        return true;
    }
    // A head that breaks off is an expected case: false ends the parse without an exception, and
    // the members gathered so far stay usable.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool scalar(Json value)
    {
        if (m_depth == 1 && m_key == "id") {
            ++ids;
            id = std::move(value);
        }
        return is_object;
    }

    int m_depth = 0;
    std::string m_key;
};

/// The one top-level "id" of the object `head` opens, and whether the head names a "method".
std::optional<std::pair<Json, bool>> leading_id(std::string_view head)
{
    // A head that ends inside a number would pass for a shorter one (12 of 1234): what could
    // be a number's tail is left out, so every number read was followed by something else.
    while (!head.empty() && std::string_view("0123456789+-.eE").find(head.back()) != std::string_view::npos)
        head.remove_suffix(1);
    LeadingMembers members;
    try {
        Json::sax_parse(head, &members);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
    if (!members.is_object || members.ids != 1 || !members.id)
        return std::nullopt;
    // scalar also records null, booleans and fractions, which are not accepted as ids.
    if (!members.id->is_number_integer() && !members.id->is_string())
        return std::nullopt;
    return std::pair { std::move(*members.id), members.names_method };
}

}

// For example, {"id":7,"result":{"a gives 7, although the text ends inside a key. Had the head
// named a top-level "method", the answer would be empty.
std::optional<Json> codex_leading_response_id(std::string_view head)
{
    auto found = leading_id(head);
    if (!found || found->second)
        return std::nullopt;
    return std::move(found->first);
}

// The counterpart for heads that do name a method: {"id":7,"method":"x","params":{ gives 7. A
// notification has a method but no id and gives nothing.
std::optional<Json> codex_leading_request_id(std::string_view head)
{
    auto found = leading_id(head);
    if (!found || !found->second)
        return std::nullopt;
    return std::move(found->first);
}

std::expected<void, std::string> validate_command_timeout_runtime(
    std::string_view method, const Json& params, std::string_view running_version)
{
    if (method != "command/exec" || codex_json::member(params, "disableTimeout") != Json(true))
        return {};
    auto version = parse_runtime_version(running_version);
    // A version that cannot be parsed is refused like an old one. 0.144.9 is refused and 0.145.0
    // passes.
    if (!version || *version < SemVer { 0, 145, 0, {}, {} })
        return std::unexpected("Disabling the app terminal timeout needs Codex 0.145.0 or newer. Update Codex or "
                               "choose a terminal timeout before starting this command.");
    return {};
}

// Gives one deadline for the write and one for the response. The response deadline is empty,
// meaning no limit, only when disableTimeout is true and timeoutMs is missing or null.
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
    // The JSON library stores integers as signed or unsigned, and both are accepted from zero up.
    // A value such as 5.0 is a float and is refused.
    bool in_range = timeout.is_number_unsigned()
        || (timeout.is_number_integer() && timeout.get<std::int64_t>() >= 0);
    if (!in_range || timeout.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected("command/exec timeoutMs must be a nonnegative integer");
    // The answer may take the command's own time-out and a grace period more.
    auto grace = std::uint64_t(timings.command_grace.count());
    auto room = std::chrono::duration_cast<milliseconds>(CodexTimings::Clock::time_point::max() - now).count();
    auto wanted = timeout.get<std::uint64_t>();
    // Subtracts instead of adding, so that wanted + grace cannot pass the end of the clock. With
    // room 1000 and grace 300, a wanted 700 leaves exactly 300 and passes, while 701 leaves 299
    // and is refused.
    if (wanted > std::uint64_t(room) || std::uint64_t(room) - wanted < grace)
        return std::unexpected("command/exec timeoutMs is too large");
    auto response = now + milliseconds(std::int64_t(wanted + grace));
    // The write may not outlast the response: if requests get 30 seconds, a timeout of 5 with a
    // grace of 2 puts both deadlines at 7.
    return RequestDeadlines { std::min(write, response), response };
}

// Only the method is required; a message without params still gets an identity, with its three ids
// empty.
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
    // The dumped form keeps the kinds apart: the number 7 becomes 7, while the string "7" keeps
    // its quotes. Whatever is compared with it must be dumped the same way.
    return id.dump();
}

}
