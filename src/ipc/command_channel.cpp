/*
 * Turns the name, window label, body and headers of one request into a CommandCall, choosing the
 * payload's form from the name alone.
 */
#include "ipc/command_channel.hpp"

namespace tavrin_vazi_lib {

bool is_raw_body_command(std::string_view name)
{
    return name == "transcription_transcribe" || name == "transcription_live_append";
}

std::expected<CommandCall, std::string> command_call_from_request(std::string name, std::string window_label,
    std::vector<std::uint8_t> body, std::vector<std::pair<std::string, std::string>> headers)
{
    CommandCall call;
    call.name = std::move(name);
    call.window_label = std::move(window_label);
    // Checked before the body is read as text, since raw bytes need not be JSON; call.name is used
    // because name has been moved from.
    if (is_raw_body_command(call.name)) {
        call.payload = RawBody { std::move(body), std::move(headers) };
        return call;
    }
    std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    if (text.empty()) {
        call.payload = nlohmann::json::object();
        return call;
    }
    auto arguments = parse_arguments(call.name, text);
    if (!arguments)
        return std::unexpected(arguments.error());
    call.payload = std::move(*arguments);
    return call;
}

}
