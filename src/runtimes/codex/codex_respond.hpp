#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "runtimes/codex/codex_protocol.hpp"

namespace tavrin_vazi_lib {

struct RuntimeState;

/// Takes the waiting server request with that id out of the table, when it is there and,
/// with an expected identity, still the question the page means. A mismatch leaves it.
std::expected<void, std::string> consume_codex_server_request(std::map<std::string, CodexServerRequestIdentity>& table,
    const nlohmann::json& id, const std::optional<CodexServerRequestIdentity>& expected);

/// Answers one server request of the running app server at most once; never starts a server.
boost::asio::awaitable<std::expected<void, std::string>> codex_respond(RuntimeState& runtime, nlohmann::json id,
    nlohmann::json result, std::optional<CodexServerRequestIdentity> expected);

}
