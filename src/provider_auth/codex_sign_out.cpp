/*
 * Makes sure Codex no longer holds an OpenAI API-key sign-in before the key is replaced or
 * removed. The whole sequence runs under one Codex refresh reservation. It ends early with success
 * when there is no private profile or no API-key sign-in, and otherwise repeats the question on a
 * fresh app server before logging out there. Most failure sentences are completed with texts that
 * tell the user what became of the key.
 */
#include "provider_auth/codex_sign_out.hpp"

#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "provider_auth/codex_refresh.hpp"
#include "release_qa/release_qa.hpp"
#include "runtimes/codex/app_server.hpp"
#include "runtimes/codex/codex_operations.hpp"
#include "runtimes/common/runtime_state.hpp"

namespace tavrin_vazi_lib {

namespace {

namespace fs = std::filesystem;

// What the user is told happened to the key, and what to do next.
struct SignOutTexts {
    // A clause that follows a comma in the failure sentences, so it starts in lower case and has
    // no full stop.
    const char* outcome;
    const char* next_step;
};

// With `saving` false, a failed profile check reads "Could not inspect Codex's private profile, so
// the key was kept."
SignOutTexts sign_out_texts(bool saving)
{
    if (saving)
        return { "so the new key wasn't saved", "save the key again" };
    return { "so the key was kept", "remove the key again" };
}

// Whether Codex has a private profile in which a sign-in could be kept.
std::expected<bool, std::string> codex_profile_exists(const SignOutTexts& texts)
{
    auto inspect_failure = [&] {
        return std::unexpected(fmt::format("Could not inspect Codex's private profile, {}.", texts.outcome));
    };
    auto app_data = release_qa::app_data_dir();
    if (!app_data)
        return inspect_failure();
    std::error_code error;
    // With the error code overload a folder that does not exist is a plain false; only a failed
    // inspection sets `error`, and that must not pass for "no profile".
    bool exists = fs::exists(*app_data / "codex-home", error);
    if (error)
        return inspect_failure();
    return exists;
}

}

boost::asio::awaitable<std::expected<bool, std::string>> codex_signed_in_with_api_key(
    CodexRuntimeOperations& codex, AppServer& server)
{
    auto reading = codex.send_request(server, "account/read", nlohmann::json { { "refreshToken", false } });
    auto account = co_await std::move(reading);
    if (!account)
        co_return std::unexpected(std::move(account).error());
    // Any other shape of answer (null included) is no API-key sign-in.
    static const auto type_pointer = nlohmann::json::json_pointer("/account/type");
    // `contains` is asked first because `at` throws when the path is missing.
    co_return account->contains(type_pointer) && account->at(type_pointer) == "apiKey";
}

boost::asio::awaitable<std::expected<void, std::string>> sign_out_codex_api_key(RuntimeState& runtime, bool saving)
{
    auto texts = sign_out_texts(saving);
    auto codex = runtime.codex;
    auto reserving = provider_auth::CodexRefresh::reserve(codex);
    if (!reserving)
        co_return std::unexpected(std::move(reserving).error());
    // Held by this local until the coroutine returns, so no return below needs to release it.
    auto reservation = std::move(*reserving);

    auto profile = codex_profile_exists(texts);
    if (!profile)
        co_return std::unexpected(std::move(profile).error());
    // Without a profile there is no kept sign-in to remove, so this succeeds without starting
    // Codex.
    if (!*profile)
        co_return std::expected<void, std::string> {};

    std::shared_ptr<AppServer> server;
    {
        auto slot = co_await runtime.app_server.lock();
        // Copying the shared pointer keeps the server alive for the requests below, after the slot
        // has been unlocked.
        if (*slot && (*slot)->running.load())
            server = *slot;
    }
    // With no server running, one has to be obtained just to ask about the sign-in; failing that,
    // nothing is known about the old key, so the change is refused.
    if (!server) {
        auto retiring = codex->retire_codex_runtime();
        auto retired = co_await std::move(retiring);
        if (!retired)
            co_return std::unexpected(fmt::format(
                "Codex couldn't confirm it stopped using the previous key, {}. Start or repair Codex, then {}.",
                texts.outcome, texts.next_step));
        server = std::move(*retired);
    }

    auto read_failure = [&] {
        return std::unexpected(fmt::format("Tavrin Zedi couldn't read Codex's sign-in, {}. Try again.", texts.outcome));
    };
    auto checking = codex_signed_in_with_api_key(*codex, *server);
    auto signed_in = co_await std::move(checking);
    if (!signed_in)
        co_return read_failure();
    if (!*signed_in)
        co_return std::expected<void, std::string> {};

    // Checked again on a fresh app server: the running one may still answer the sign-in it
    // read when it started.
    auto stopping = codex->stop_codex_runtime();
    auto stopped = co_await std::move(stopping);
    if (!stopped)
        co_return std::unexpected(std::move(stopped).error());
    auto restarting = codex->retire_codex_runtime();
    auto fresh = co_await std::move(restarting);
    if (!fresh)
        co_return std::unexpected(std::move(fresh).error());
    // Replaces the stopped server, so the second check and the logout both go to the fresh one.
    server = std::move(*fresh);
    auto checking_again = codex_signed_in_with_api_key(*codex, *server);
    auto still_signed_in = co_await std::move(checking_again);
    if (!still_signed_in)
        co_return read_failure();
    // The earlier answer was outdated: the fresh server reports no API-key sign-in, so there is
    // nothing to log out of.
    if (!*still_signed_in)
        co_return std::expected<void, std::string> {};

    auto logging_out = codex->send_request(*server, "account/logout", nlohmann::json::object());
    auto logged_out = co_await std::move(logging_out);
    // A refused logout is a failure of the whole step, since Codex could otherwise go on using the
    // previous key.
    if (!logged_out)
        co_return std::unexpected(
            fmt::format("Codex did not sign out of the previous OpenAI API key, {}. Try again.", texts.outcome));
    co_return std::expected<void, std::string> {};
}

}
