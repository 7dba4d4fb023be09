#include "ipc/command.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace tavrin_vazi_lib {

std::optional<std::string_view> RawBody::header(std::string_view name) const
{
    for (const auto& [key, value] : headers) {
        if (ascii::equal_ignoring_case(key, name))
            return std::string_view(value);
    }
    return std::nullopt;
}

CommandResponder& CommandResponder::operator=(CommandResponder&& other) noexcept
{
    if (this != &other) {
        if (m_sink)
            respond(std::unexpected("The command ended without an answer."));
        m_sink = std::exchange(other.m_sink, nullptr);
    }
    return *this;
}

CommandResponder::~CommandResponder()
{
    if (m_sink)
        respond(std::unexpected("The command ended without an answer."));
}

void CommandResponder::respond(CommandResult result)
{
    auto sink = std::exchange(m_sink, nullptr);
    if (!sink)
        return;
    try {
        sink(std::move(result));
    } catch (...) {
        // The sink belongs to the shell; a failure to deliver must not unwind into the
        // command that answered (this also runs from a destructor).
    }
}

std::string lossy_utf8(std::string_view bytes)
{
    return utf8::lossy_text(bytes);
}

std::string invalid_args_message(std::string_view command, std::string_view key, std::string_view reason)
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::expected<nlohmann::json, std::string> parse_arguments(std::string_view command, std::string_view text)
{
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        // The parser quotes the bytes it stopped at, which need not be valid UTF-8.
        return std::unexpected(invalid_args_message(lossy_utf8(command), "arguments", lossy_utf8(error.what())));
    }
}

namespace argument_decoding {

std::string describe(const nlohmann::json& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
        return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
        return fmt::format("floating point `{}`", value.get<double>());
    case nlohmann::json::value_t::string:
        return "a string";
    case nlohmann::json::value_t::array:
        return "a sequence";
    case nlohmann::json::value_t::object:
        return "a map";
    default:
        return "a value";
    }
}

}

const nlohmann::json* CommandInvocation::find(std::string_view key) const
{
    const auto* arguments = std::get_if<nlohmann::json>(&m_payload);
    if (arguments == nullptr || !arguments->is_object())
        return nullptr;
    auto found = arguments->find(key);
    if (found == arguments->end())
        return nullptr;
    return &*found;
}

}
