#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "provider_auth/provider_auth_state.hpp"

// The billing choice of each provider, kept in "provider-billing.json" in the
// application-data folder and served from memory after the first read.

namespace tavrin_vazi_lib::provider_auth {

/// The sentence of every billing read failure (and of an unset choice).
inline constexpr const char* billing_read_error = "Tavrin Zedi could not read the billing choices on this device. "
                                                  "Choose Subscription or API key again in Settings \u203a Models & "
                                                  "accounts.";

/// The billing file's path in the application-data folder.
std::expected<std::filesystem::path, std::string> billing_path();

/// The file's content from its bytes: white space anywhere between tokens, other keys
/// ignored, a missing key is `subscription`, null is unset. Nothing for anything else (a key
/// given twice, another value, text after the object).
std::optional<BillingFile> parse_billing_file(std::string_view bytes);
/// The bytes written for the choices: pretty-printed, "openai" before "claude", no newline at
/// the end.
std::string billing_file_text(const BillingFile& choices);

/// The stored choices, from memory after the first successful read. A missing file means
/// subscription for both. Read failures are not remembered: the next call reads again.
std::expected<BillingFile, std::string> read_billing(ProviderAuthState& state);

/// Stores `choice` for `provider`, keeping the other provider's stored choice (unset when the
/// file could not be read). Writers take turns; a failed write leaves file and memory as
/// they were.
boost::asio::awaitable<std::expected<void, std::string>> write_billing(
    ProviderAuthState& state, AuthProvider provider, BillingChoice choice);

/// The Claude choice; an unset or unreadable choice is the read error sentence.
std::expected<BillingChoice, std::string> claude_billing(ProviderAuthState& state);
/// The OpenAI choice, as `claude_billing`.
std::expected<BillingChoice, std::string> openai_billing(ProviderAuthState& state);

/// Passes when the account type of the Codex app server's "account/read" answer agrees with
/// the stored OpenAI choice ("apiKey" or "chatgpt"); otherwise the sentence of the choice.
std::expected<void, std::string> assert_openai_account(ProviderAuthState& state, const nlohmann::json& record);

}
