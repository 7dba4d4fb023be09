#pragma once

#include <expected>
#include <filesystem>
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

/// Reads the text of a "session.json": one JSON object with the string members `url`,
/// `sessionToken` and `sessionId` and, when present, `instructions` (empty when absent),
/// none of them twice (other members are ignored). Absent text, or any other content, gives
/// nothing.
std::optional<BridgeSessionFile> parse_bridge_session_file(std::optional<std::string> text);

/// The file's text: one line of compact JSON, the members in the order `url`,
/// `sessionToken`, `sessionId`, `instructions`, without a final line end.
std::string bridge_session_file_text(const BridgeSessionFile& file);

/// Creates `path` as a new file only its owner may read and write (0600) and writes all of
/// `bytes` into it. Never replaces a file: an existing one fails with the first sentence.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view bytes);

}
