#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/secret_text.hpp"

namespace tavrin_vazi_lib {

class SharedState;

/// A request body with its headers, as the two raw-body commands receive it.
struct RawBody {
    std::vector<std::uint8_t> bytes;
    std::vector<std::pair<std::string, std::string>> headers;

    /// The first header of that name, matched without regard to ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
};

/// Raw bytes answered to the page in place of JSON.
struct RawBytes {
    std::vector<std::uint8_t> bytes;
};

/// A JSON answer already written as compact text, for answers too large to build as a
/// JSON value first; the page receives it like any JSON answer.
struct JsonText {
    std::string text;
};

using CommandPayload = std::variant<nlohmann::json, RawBody>;
using CommandOutput = std::variant<nlohmann::json, RawBytes, JsonText>;
/// A command's answer: a JSON value (or raw bytes), or the user's error sentence.
using CommandResult = std::expected<CommandOutput, std::string>;

/// Answers one call exactly once. A responder dropped without an answer answers an
/// error itself, so the page's promise always settles.
class CommandResponder {
public:
    using Sink = std::function<void(CommandResult)>;

    CommandResponder() = default;
    explicit CommandResponder(Sink sink)
        : m_sink(std::move(sink))
    {
    }
    CommandResponder(CommandResponder&& other) noexcept
        : m_sink(std::exchange(other.m_sink, nullptr))
    {
    }
    CommandResponder& operator=(CommandResponder&& other) noexcept;
    CommandResponder(const CommandResponder&) = delete;
    CommandResponder& operator=(const CommandResponder&) = delete;
    ~CommandResponder();

    /// Answers the call; later answers are ignored.
    void respond(CommandResult result);
    bool answered() const { return !m_sink; }

private:
    Sink m_sink;
};

/// One call from the page, as the shell hands it over.
struct CommandCall {
    std::string name;
    std::string window_label;
    CommandPayload payload;
    CommandResponder responder;
};

/// Valid UTF-8 text of possibly invalid bytes (invalid sequences become U+FFFD), for
/// echoing page input in error sentences.
std::string lossy_utf8(std::string_view bytes);

/// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_message(std::string_view command, std::string_view key, std::string_view reason);

/// Parses the JSON text of a call's arguments; a parse failure, or a text nested deeper than
/// `max_json_nesting`, is answered as "invalid args `arguments` for command `{}`: {}".
std::expected<nlohmann::json, std::string> parse_arguments(std::string_view command, std::string_view text);

/// The JSON text with every lone surrogate escape (\ud83d not followed by its low half,
/// or a low half alone) inside a string replaced by \uFFFD; nothing when it has none.
std::optional<std::string> replace_lone_surrogate_escapes(std::string_view text);

/// Turns one JSON value into a parameter type, or answers why it cannot.
namespace argument_decoding {

std::string describe(const nlohmann::json& value);

template<typename T>
struct Decoder;

template<>
struct Decoder<nlohmann::json> {
    static std::expected<nlohmann::json, std::string> decode(const nlohmann::json& value) { return value; }
};

template<>
struct Decoder<bool> {
    static std::expected<bool, std::string> decode(const nlohmann::json& value)
    {
        if (!value.is_boolean())
            return std::unexpected(fmt::format("invalid type: {}, expected a boolean", describe(value)));
        return value.get<bool>();
    }
};

template<>
struct Decoder<std::string> {
    static std::expected<std::string, std::string> decode(const nlohmann::json& value)
    {
        if (!value.is_string())
            return std::unexpected(fmt::format("invalid type: {}, expected a string", describe(value)));
        return value.get<std::string>();
    }
};

template<>
struct Decoder<double> {
    static std::expected<double, std::string> decode(const nlohmann::json& value)
    {
        if (!value.is_number())
            return std::unexpected(fmt::format("invalid type: {}, expected a number", describe(value)));
        return value.get<double>();
    }
};

template<typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Decoder<T> {
    static std::expected<T, std::string> decode(const nlohmann::json& value)
    {
        if (value.is_number_unsigned()) {
            auto number = value.get<std::uint64_t>();
            if (number <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return static_cast<T>(number);
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", number, expected_text()));
        }
        if (value.is_number_integer()) {
            auto number = value.get<std::int64_t>();
            if (number >= static_cast<std::int64_t>(std::numeric_limits<T>::min())
                && (number < 0 || static_cast<std::uint64_t>(number) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
                return static_cast<T>(number);
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", number, expected_text()));
        }
        return std::unexpected(fmt::format("invalid type: {}, expected {}", describe(value), expected_text()));
    }

    static std::string expected_text()
    {
        return fmt::format("{}{}", std::is_signed_v<T> ? 'i' : 'u', sizeof(T) * 8);
    }
};

template<typename T>
struct Decoder<std::optional<T>> {
    static std::expected<std::optional<T>, std::string> decode(const nlohmann::json& value)
    {
        if (value.is_null())
            return std::optional<T> {};
        auto inner = Decoder<T>::decode(value);
        if (!inner)
            return std::unexpected(std::move(inner).error());
        return std::optional<T>(std::move(*inner));
    }
};

template<typename T>
struct Decoder<std::vector<T>> {
    static std::expected<std::vector<T>, std::string> decode(const nlohmann::json& value)
    {
        if (!value.is_array())
            return std::unexpected(fmt::format("invalid type: {}, expected a sequence", describe(value)));
        std::vector<T> items;
        items.reserve(value.size());
        for (const auto& element : value) {
            auto item = Decoder<T>::decode(element);
            if (!item)
                return std::unexpected(std::move(item).error());
            items.push_back(std::move(*item));
        }
        return items;
    }
};

template<typename T>
struct Decoder<std::map<std::string, T>> {
    static std::expected<std::map<std::string, T>, std::string> decode(const nlohmann::json& value)
    {
        if (!value.is_object())
            return std::unexpected(fmt::format("invalid type: {}, expected a map", describe(value)));
        std::map<std::string, T> items;
        for (const auto& [key, element] : value.items()) {
            auto item = Decoder<T>::decode(element);
            if (!item)
                return std::unexpected(std::move(item).error());
            items.emplace(key, std::move(*item));
        }
        return items;
    }
};

}

/// What a command's code receives: the call's name, window, payload and the shared state,
/// with typed readers for its camelCase parameters.
class CommandInvocation {
public:
    CommandInvocation(std::string name, std::string window_label, CommandPayload payload, SharedState& state)
        : m_name(std::move(name))
        , m_window_label(std::move(window_label))
        , m_payload(std::move(payload))
        , m_state(&state)
    {
    }

    std::string_view name() const { return m_name; }
    std::string_view window_label() const { return m_window_label; }
    SharedState& state() const { return *m_state; }

    /// The raw body of a raw-body command; null for JSON calls.
    const RawBody* raw_body() const { return std::get_if<RawBody>(&m_payload); }

    /// Wipes a text parameter that held a secret, once it has been read.
    void forget_text(std::string_view key)
    {
        auto* value = const_cast<nlohmann::json*>(find(key));
        if (value != nullptr && value->is_string())
            wipe(value->get_ref<std::string&>());
    }

    /// A required parameter: missing or null refuses with the missing-key sentence.
    template<typename T>
    std::expected<T, std::string> required(std::string_view key) const
    {
        const nlohmann::json* value = find(key);
        if (value == nullptr || value->is_null())
            return std::unexpected(invalid_args_message(m_name, key,
                fmt::format("command {} missing required key {}", m_name, key)));
        auto decoded = argument_decoding::Decoder<T>::decode(*value);
        if (!decoded)
            return std::unexpected(invalid_args_message(m_name, key, decoded.error()));
        return std::move(*decoded);
    }

    /// A required parameter that takes any JSON value, null included: only a missing key
    /// refuses, with the missing-key sentence.
    std::expected<nlohmann::json, std::string> required_value(std::string_view key) const
    {
        const nlohmann::json* value = find(key);
        if (value == nullptr)
            return std::unexpected(invalid_args_message(m_name, key,
                fmt::format("command {} missing required key {}", m_name, key)));
        return *value;
    }

    /// An optional parameter: missing and null both read as absent.
    template<typename T>
    std::expected<std::optional<T>, std::string> optional(std::string_view key) const
    {
        const nlohmann::json* value = find(key);
        if (value == nullptr || value->is_null())
            return std::optional<T> {};
        auto decoded = argument_decoding::Decoder<T>::decode(*value);
        if (!decoded)
            return std::unexpected(invalid_args_message(m_name, key, decoded.error()));
        return std::optional<T>(std::move(*decoded));
    }

private:
    const nlohmann::json* find(std::string_view key) const;

    std::string m_name;
    std::string m_window_label;
    CommandPayload m_payload;
    SharedState* m_state;
};

}
