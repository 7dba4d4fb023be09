#include "agents/bridge_session_file.hpp"

#include "base/strict_json.hpp"

namespace tavrin_vazi_lib::agents {

std::optional<BridgeSessionFile> parse_bridge_session_file(std::optional<std::string> text)
{
    if (!text)
        return std::nullopt;
    auto document = parse_object_with_unique_keys(*text);
    // The text may hold the session token: it goes as soon as it is read.
    text.reset();
    if (!document)
        return std::nullopt;
    auto member = [&](const char* name) -> const std::string* {
        auto found = document->find(name);
        if (found == document->end() || !found->is_string())
            return nullptr;
        return &found->get_ref<const std::string&>();
    };
    const auto* url = member("url");
    const auto* token = member("sessionToken");
    const auto* id = member("sessionId");
    const auto* instructions = member("instructions");
    if (url == nullptr || token == nullptr || id == nullptr || instructions == nullptr)
        return std::nullopt;
    return BridgeSessionFile { *url, *token, *id, *instructions };
}

}
