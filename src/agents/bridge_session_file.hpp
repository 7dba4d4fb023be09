#pragma once

#include <optional>
#include <string>

namespace tavrin_vazi_lib::agents {

/// The content of a registration's "session.json".
struct BridgeSessionFile {
    std::string url;
    /// The registration's secret; never logged or shown.
    std::string session_token;
    std::string session_id;
    std::string instructions;
};

/// Reads the text of a "session.json": one JSON object with the four string members `url`,
/// `sessionToken`, `sessionId` and `instructions`, none of them twice (other members are
/// ignored). Absent text, or any other content, gives nothing.
std::optional<BridgeSessionFile> parse_bridge_session_file(std::optional<std::string> text);

}
