#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tavrin_vazi_lib {

struct AppServer;
class CodexRuntimeOperations;
struct RuntimeState;

/// Whether the app server is signed in with an API key, by its "account/read" answer; a
/// failed request answers its own sentence.
boost::asio::awaitable<std::expected<bool, std::string>> codex_signed_in_with_api_key(
    CodexRuntimeOperations& codex, AppServer& server);

/// Makes sure the Codex app server no longer holds an OpenAI API-key sign-in before the
/// saved key changes (`saving` a new one, or removing it). Nothing to do while Codex has no
/// private profile or is signed in another way; a refusal or failure leaves the key as it is
/// and says so. Holds a Codex refresh reservation for its whole run.
boost::asio::awaitable<std::expected<void, std::string>> sign_out_codex_api_key(RuntimeState& runtime, bool saving);

}
