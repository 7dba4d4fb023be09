#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "ipc/command.hpp"

namespace tavrin_vazi_lib {

/// True for the two commands whose argument is the request body with its headers.
bool is_raw_body_command(std::string_view name);

/// Turns one command-channel request into a call for the command handler (the responder
/// is left for the caller to set): the raw-body commands keep the body and headers, every
/// other command gets its JSON arguments (an empty body is an empty object). A body that
/// is not JSON is answered with the "invalid args" sentence.
std::expected<CommandCall, std::string> command_call_from_request(std::string name, std::string window_label,
    std::vector<std::uint8_t> body, std::vector<std::pair<std::string, std::string>> headers);

}
