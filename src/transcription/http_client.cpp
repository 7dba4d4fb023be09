/*
 * Runs one HTTPS exchange with a provider on a blocking thread and sorts its end into a kind that
 * callers can switch on. The job takes a session from the shared pool, collects the body, has the
 * outcome classified and returns the session only after a transfer without error. A refusing
 * status is still an answered exchange, with an empty body; its number can then be turned into a
 * sentence for the user.
 */
#include "transcription/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/async_runtime.hpp"
#include "provider_auth/model_service_settings.hpp"

namespace tavrin_vazi_lib::transcription {

namespace {

// Serves both as the request's test for reading a body and as the test in classify for keeping it,
// so the two cannot disagree.
bool reads_success_body(long status)
{
    return status >= 200 && status <= 299;
}

// Picks out failures of the proxy or host lookup, of connecting and of the TLS set-up including
// the certificate check, which come before the provider could answer.
bool connect_failure(const HttpsGetAnswer& answer)
{
    switch (answer.code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
        return true;
    case CURLE_OPERATION_TIMEDOUT:
        // libcurl names a connect that ran out of time this way; an answer had not begun.
        return answer.status == 0 && answer.error.starts_with("Connection timed out");
    default:
        return false;
    }
}

// The order of the checks decides the kind when several signs are present. A complete answer wins
// over a cancellation that came too late, and a cancellation wins over the damage it did to the
// transfer. The cap is tested before body_started because a body that grew too large has also
// begun: with both set, the kind is too_large, not interrupted.
ProviderReply classify(const HttpsGetAnswer& answer, std::string body, bool canceled)
{
    ProviderReply reply;
    reply.status = answer.status;
    // A refused status counts as an answer whatever the transfer code says, so a 401 arrives as
    // answered with status 401 and no body.
    if (answer.code == CURLE_OK || answer.status_refused) {
        reply.kind = ProviderReply::Kind::answered;
        if (reads_success_body(answer.status))
            reply.body = std::move(body);
        return reply;
    }
    if (canceled) {
        reply.kind = ProviderReply::Kind::canceled;
        return reply;
    }
    if (answer.over_cap) {
        reply.kind = ProviderReply::Kind::too_large;
        return reply;
    }
    if (answer.body_started) {
        reply.kind = ProviderReply::Kind::interrupted;
        return reply;
    }
    // Asked before the plain timeout test, because a connect that ran out of time carries the same
    // curl code and would otherwise be reported as timed_out.
    if (connect_failure(answer))
        reply.kind = ProviderReply::Kind::connect_failed;
    else if (answer.code == CURLE_OPERATION_TIMEDOUT)
        reply.kind = ProviderReply::Kind::timed_out;
    else
        reply.kind = ProviderReply::Kind::failed;
    return reply;
}

}

TranscriptionEndpoints TranscriptionEndpoints::from(const ModelServiceSettings& settings)
{
    // The values fill the members by position. Both bases are strings, so swapping them would
    // still compile and send each provider's requests to the other.
    return { settings.openai_api_base, settings.openrouter_base, settings.trusted_ca_file, settings.connect_to };
}

HttpsSessionPool& client()
{
    // Built on first use; the language makes that initialisation safe when several blocking
    // threads arrive together.
    static HttpsSessionPool pool;
    return pool;
}

boost::asio::awaitable<ProviderReply> send_to_provider(HttpsGetRequest request, std::size_t cap)
{
    // These three fields replace whatever the caller had set, so the rules for HTTPS, the cap and
    // the body hold for each request sent through here.
    request.allow_http = false;
    request.cap = cap;
    request.reads_body = reads_success_body;
    auto work = [request = std::move(request)]() mutable {
        auto session = client().take();
        if (!session)
            return ProviderReply { ProviderReply::Kind::no_client, 0, {} };
        std::string body;
        // The callback writes into the local body by reference, so the body may be moved on only
        // after perform has returned.
        request.on_data = [&body](std::string_view piece) { body.append(piece); };
        auto answer = session.perform(request);
        bool canceled = request.cancel != nullptr && request.cancel->load();
        auto reply = classify(answer, std::move(body), canceled);
        // A session whose transfer ended badly starts afresh rather than reusing a half-read connection.
        if (answer.code == CURLE_OK)
            client().give_back(std::move(session));
        return reply;
    };
    auto pending = run_blocking(std::move(work));
    auto reply = co_await std::move(pending);
    co_return reply;
}

// Exact statuses are matched before the 5xx range. So 504 gets the timeout sentence, 503 the
// temporary-problem sentence, and a status with no case of its own outside that range, such as
// 409, just its number.
std::string status_error(TranscriptionProvider provider, long status)
{
    auto name = provider_name(provider);
    switch (status) {
    case 400:
    case 415:
    case 422:
        return fmt::format("{} could not process this recording with the selected model (HTTP {}). Try again, or "
                           "choose another model in Settings \u203a Voice input.",
            name, status);
    case 401:
        return fmt::format("{} rejected the transcription API key. Replace it in Settings \u203a Voice input.", name);
    case 402:
        return fmt::format("{} reports that the account has no credits left for transcription.", name);
    case 403:
        return fmt::format("{} denied this key access to the transcription model (HTTP 403). Check the key's "
                           "permissions, or choose another model in Settings \u203a Voice input.",
            name);
    case 404:
        return fmt::format(
            "{} could not find this transcription model (HTTP 404). Choose another in Settings \u203a Voice input.", name);
    case 408:
    case 504:
    case 524:
        return fmt::format("{} timed out while transcribing. Try a shorter recording.", name);
    case 413:
        return fmt::format("The recording is too large for {}. Try a shorter recording.", name);
    case 429:
        return fmt::format("{} rate-limited the request, or the account's quota is used up (HTTP 429).", name);
    default:
        break;
    }
    if (status >= 500 && status <= 599)
        return fmt::format("{} had a temporary problem (HTTP {}). Try again in a moment.", name, status);
    return fmt::format("{} returned HTTP {}.", name, status);
}

}
