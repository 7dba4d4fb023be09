#include "agents/tool_call_validation.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace tavrin_vazi_lib::agents {

using json = nlohmann::json;

namespace {

constexpr std::size_t message_limit = 16384;

using Check = std::expected<void, std::string>;

Check refuse(std::string sentence)
{
    return std::unexpected(std::move(sentence));
}

bool only_keys(const json& arguments, std::initializer_list<std::string_view> allowed)
{
    for (const auto& [key, value] : arguments.items()) {
        bool known = false;
        for (auto name : allowed)
            known = known || key == name;
        if (!known)
            return false;
    }
    return true;
}

Check message_text(const json& arguments, std::string_view key)
{
    auto found = arguments.find(key);
    if (found == arguments.end() || !found->is_string())
        return refuse(fmt::format("`{}` is required and must be a string.", key));
    const auto& text = found->get_ref<const std::string&>();
    if (utf8::trim_white_space(text).empty())
        return refuse(fmt::format("`{}` cannot be empty.", key));
    if (text.size() > message_limit)
        return refuse(fmt::format("`{}` is too long ({} bytes); the limit is {}. Summarize, or point at files in the workspace.", key,
            text.size(), message_limit));
    return {};
}

Check request_key(const json& arguments, std::string_view key)
{
    auto found = arguments.find(key);
    if (found == arguments.end())
        return {};
    if (!found->is_string())
        return refuse(fmt::format("`{}` must be a string.", key));
    const auto& text = found->get_ref<const std::string&>();
    bool valid = !text.empty() && text.size() <= 80;
    for (unsigned char c : text) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == ':'
            || c == '-';
        valid = valid && allowed;
    }
    if (!valid)
        return refuse(fmt::format("`{}` must contain 1\u201380 ASCII letters, digits, underscores, dots, colons or hyphens.", key));
    return {};
}

Check message_parent(const json& arguments)
{
    if (!only_keys(arguments, { "message", "kind", "clientRequestId" }))
        return refuse("`message_parent` accepts only `message`, `kind` and `clientRequestId`.");
    if (auto checked = message_text(arguments, "message"); !checked)
        return checked;
    if (auto checked = request_key(arguments, "clientRequestId"); !checked)
        return checked;
    if (auto kind = arguments.find("kind"); kind != arguments.end() && *kind != "question" && *kind != "update")
        return refuse("`kind` must be `question` or `update`.");
    return {};
}

Check read_parent_messages(const json& arguments)
{
    if (!only_keys(arguments, { "replayKey", "waitSeconds" }))
        return refuse("`read_parent_messages` accepts only `waitSeconds` and `replayKey`.");
    if (auto checked = request_key(arguments, "replayKey"); !checked)
        return checked;
    if (auto wait = arguments.find("waitSeconds"); wait != arguments.end()) {
        if (!wait->is_number())
            return refuse("`waitSeconds` must be a number.");
        double seconds = wait->get<double>();
        if (!(seconds >= 0 && seconds <= 30))
            return refuse("`waitSeconds` must be between 0 and 30.");
    }
    return {};
}

}

std::expected<void, std::string> validate_tool_call(
    const std::vector<ChildAgentTarget>&, const std::set<std::string>&, std::string_view tool, const json& arguments)
{
    if (!arguments.is_object())
        return refuse("Tool arguments must be an object.");
    if (tool == "message_parent")
        return message_parent(arguments);
    if (tool == "read_parent_messages")
        return read_parent_messages(arguments);
    return refuse(fmt::format("`{}` is not a sub-agent tool.", tool));
}

}
