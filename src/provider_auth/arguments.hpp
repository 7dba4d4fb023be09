/*
 * Turns a JSON command argument into a provider or a billing choice, or into an error sentence
 * that names what arrived. Both specialisations work in the same two steps: a value of another
 * JSON type is refused first, then the string is compared exactly, case included.
 */
#pragma once

#include <expected>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ipc/command.hpp"
#include "provider_auth/provider_auth_state.hpp"

// Provider and billing choice as command arguments: only their exact JSON strings.

namespace tavrin_vazi_lib::argument_decoding {

template<>
struct Decoder<provider_auth::AuthProvider> {
    static std::expected<provider_auth::AuthProvider, std::string> decode(const nlohmann::json& value)
    {
        if (!value.is_string())
            return std::unexpected(fmt::format("invalid type: {}, expected a string", describe(value)));
        if (value == "openai")
            return provider_auth::AuthProvider::openai;
        if (value == "anthropic")
            return provider_auth::AuthProvider::anthropic;
        // The type check above must stay first, because reading a non-string value as a
        // std::string throws. An argument of "OpenAI" ends here because of its capitals.
        return std::unexpected(fmt::format(
            "unknown variant `{}`, expected `openai` or `anthropic`", lossy_utf8(value.get<std::string>())));
    }
};

template<>
struct Decoder<provider_auth::BillingChoice> {
    static std::expected<provider_auth::BillingChoice, std::string> decode(const nlohmann::json& value)
    {
        if (!value.is_string())
            return std::unexpected(fmt::format("invalid type: {}, expected a string", describe(value)));
        if (value == "subscription")
            return provider_auth::BillingChoice::subscription;
        if (value == "apiKey")
            return provider_auth::BillingChoice::apiKey;
        return std::unexpected(fmt::format(
            "unknown variant `{}`, expected `subscription` or `apiKey`", lossy_utf8(value.get<std::string>())));
    }
};

}
