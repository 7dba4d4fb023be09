/*
 * Sends one chat-completion request to OpenRouter or LM Studio and hands the text of the first
 * choice to the caller's parser. The coroutine settles the endpoint, then posts a job to the
 * blocking pool that reads the key, unless it was joined earlier, and performs the transfer. Both
 * share an Exchange, whose atomic phase decides whether the job still counts once the key's time
 * limit has passed. Afterwards the coroutine checks cancellation, transport errors, HTTP status,
 * size and content, in that order, and updates the usage outcome on the way.
 */
#include "run_discovery/chat_completions.hpp"

#include <atomic>
#include <limits>

#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include "base/async_runtime.hpp"
#include "base/https_get.hpp"
#include "base/secret_text.hpp"
#include "base/shared_outcome.hpp"
#include "base/utf8.hpp"
#include "ipc/shared_state.hpp"
#include "provider_auth/credential_access.hpp"
#include "provider_auth/lmstudio_models.hpp"
#include "provider_auth/model_service_keys.hpp"
#include "provider_auth/model_service_settings.hpp"
#include "run_discovery/helper_answers.hpp"
#include "run_discovery/helper_usage.hpp"
#include "run_discovery/native_helper.hpp"

namespace tavrin_vazi_lib::run_discovery {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

/// libcurl's code for a transfer that ran out of time.
constexpr int transfer_timed_out = 28;

/// Where the key's read stands in an exchange's job: the caller gives up on a read that ran
/// past its limit, and the job then sends nothing.
enum class KeyPhase {
    // Left once, by whichever side's compare-and-swap comes first: the job moves to read, the
    // caller to given_up.
    reading,
    read,
    given_up,
};

// Held by shared pointer by the coroutine, the job and on_data, so a job that was given up still
// has an event to fire. Both sides may compete for phase; the answer, the body and the flags
// belong to the job until done fires, and to the coroutine after that.
struct Exchange {
    HttpsGetAnswer answer;
    std::string body;
    bool truncated = false;
    std::atomic<KeyPhase> phase { KeyPhase::reading };
    /// OpenRouter with no key saved: nothing was sent.
    bool no_key = false;
    /// Fired when the job is done.
    process::OneShotEvent done;
};

bool contains_timed_out(std::string_view text)
{
    std::string lower(text);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower.find("timed out") != std::string::npos;
}

}

std::string_view http_reason_phrase(long status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // The error sentence drops the separating space along with an empty phrase: "HTTP 404 Not
    // Found", but "HTTP 418".
    default: return "";
    }
}

std::string response_excerpt(std::string_view body, bool truncated)
{
    // White space is collapsed before counting, so indentation does not use up the 500 characters.
    auto collapsed = collapse_white_space(utf8::lossy_text(body));
    std::string excerpt;
    std::size_t characters = 0;
    for (std::size_t offset = 0; offset < collapsed.size() && characters < 500; ++characters) {
        auto [character, length] = utf8::decode_at(collapsed, offset);
        (void)character;
        excerpt.append(collapsed, offset, length);
        offset += length;
    }
    // The suffix speaks of the transfer only: a complete body of 600 characters is cut to 500
    // without it.
    if (truncated)
        excerpt += " [response truncated]";
    return excerpt;
}

asio::awaitable<std::expected<void, std::string>> request_chat_completion(SharedState& app, RunDiscoveryOptions options, json body,
    std::shared_ptr<RunDiscoveryState> state, std::shared_ptr<ActiveDiscovery> entry, NativeTaskKind kind, ChatAnswerParser parser,
    HelperDeadlines deadlines)
{
    using Outcome = std::expected<void, std::string>;
    auto settings = model_service_settings(app);
    HttpsSession session;
    if (!session)
        co_return std::unexpected(std::string("Could not prepare run command discovery: the HTTP client could not be created"));

    // Endpoint and key, read afresh for every exchange. The key is read in the transfer's own
    // job (one hand-off to the blocking pool and back instead of three), unless a read of it is
    // already on its way: that one is joined first, as every reader of the key does.
    std::string label, endpoint;
    std::optional<std::string> lmstudio_base;
    // Any provider other than "openrouter" is handled as LM Studio.
    bool lmstudio = options.provider != "openrouter";
    if (!lmstudio) {
        label = "OpenRouter";
        endpoint = settings.openrouter_base + "/api/v1/chat/completions";
    } else {
        label = "LM Studio";
        auto base = normalize_lmstudio_base_url(options.lm_studio_base_url.value_or(""));
        if (!base)
            co_return std::unexpected(base.error());
        // A base ending in "/v1//" must give "/v1/chat/completions", so all trailing slashes go
        // first.
        while (!base->empty() && base->back() == '/')
            base->pop_back();
        endpoint = *base + "/chat/completions";
        lmstudio_base = std::move(*base);
    }
    constexpr std::string_view missing_key = "Add an OpenRouter API key before discovering a run command.";
    auto& key_state = lmstudio ? LMSTUDIO_KEY_READ : OPENROUTER_KEY_READ;
    auto in_job = KeyReadInJob::claim(key_state);
    std::optional<std::string> joined;
    if (!in_job) {
        auto reading = until_cancelled(entry, read_model_service_key(key_state));
        auto saved = co_await std::move(reading);
        if (!saved)
            co_return std::unexpected(std::string(cancelled_sentence));
        // LM Studio may go on without a saved key; OpenRouter may not.
        if (!lmstudio && !*saved)
            co_return std::unexpected(std::string(missing_key));
        joined = std::move(*saved);
    }

    HelperUsageGuard usage(state ? state->usage_sink() : page_usage_sink(), options.provider, options.model, options.fast, kind, entry, options.checks);
    auto exchange = std::make_shared<Exchange>();
    // Called again for the second LM Studio transfer: exchange is captured by reference here but
    // by value in on_data, so each request fills the Exchange that was current when it was made.
    auto make_request = [&] {
        HttpsGetRequest request;
        request.url = endpoint;
        request.method = "POST";
        // Invalid UTF-8 in the body is replaced, where the default handler would throw.
        request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
        request.allow_http = lmstudio;
        request.connect_to = settings.connect_to;
        request.trusted_ca_file = settings.trusted_ca_file;
        request.connect_timeout = deadlines.http_connect;
        request.timeout = deadlines.http_exchange;
        request.cancel = &entry->cancelled;
        request.cap = std::numeric_limits<std::size_t>::max();
        request.on_data = [exchange](std::string_view piece) {
            // The body never grows past the limit, so this subtraction cannot wrap. With 3 bytes
            // of room, a piece of 5 keeps 3 and sets truncated; a piece of exactly 3 does not.
            auto room = response_keep_limit - exchange->body.size();
            exchange->body.append(piece.substr(0, room));
            if (piece.size() > room)
                exchange->truncated = true;
        };
        return request;
    };

    if (entry->cancelled.load())
        co_return std::unexpected(std::string(cancelled_sentence));
    // Set before the job starts, so paths that return without naming another outcome, such as a
    // missing key, leave "failed".
    usage.outcome("failed");
    // The job: the key (read here unless it was joined above), then the transfer.
    auto job = [session = std::move(session), request = make_request(), exchange, in_job = std::move(in_job),
                    joined = std::move(joined), lmstudio, lmstudio_base, dispatched = &usage]() mutable {
        auto saved = in_job ? in_job->read() : std::move(joined);
        // A fresh expected value, because a failed compare-and-swap overwrites it. The strong form
        // matters: a spurious failure would look as if the caller had given up.
        auto reading = KeyPhase::reading;
        // The caller gave up waiting for the key (its time limit) and went on without this job.
        if (!exchange->phase.compare_exchange_strong(reading, KeyPhase::read)) {
            if (saved)
                wipe(*saved);
            exchange->done.fire();
            return;
        }
        if (!lmstudio && !saved) {
            exchange->no_key = true;
            exchange->done.fire();
            return;
        }
        // The saved token goes over https, or over plain http to this machine only.
        auto key = lmstudio ? lmstudio_bearer_token(*lmstudio_base, saved) : std::move(*saved);
        if (saved)
            wipe(*saved);
        // Only the key and the body's type; libcurl's own Accept and Expect are left out.
        request.headers = { "Authorization: Bearer " + key, "Content-Type: application/json", "Accept:", "Expect:" };
        // The key also sits in the first header, which is wiped by position after the transfer, so
        // the authorization entry must stay first.
        wipe(key);
        // usage lives in the coroutine and is reached by raw pointer. That holds because, once
        // phase is read, the coroutine waits for done however long it takes; a job that was given
        // up returns before this line.
        dispatched->dispatch();
        exchange->answer = session.perform(request);
        // The key is not kept beyond the request.
        wipe(request.headers.front());
        // Fired last, since the coroutine reads the answer and body as soon as it wakes.
        exchange->done.fire();
    };
    asio::post(AsyncRuntime::shared().blocking_pool(), std::move(job));
    // The key's read keeps its time limit; the transfer that follows keeps its own.
    auto waiting = exchange->done.wait(provider_auth::credential_read_limit());
    if (!co_await std::move(waiting)) {
        auto reading = KeyPhase::reading;
        // A timed-out wait does not tell whether the key or the transfer was slow. If this swap
        // fails, the job is already past the key and the coroutine waits on for it; if it
        // succeeds, the job can no longer send.
        if (!exchange->phase.compare_exchange_strong(reading, KeyPhase::given_up)) {
            auto rest = exchange->done.wait(std::nullopt);
            co_await std::move(rest);
        } else {
            if (entry->cancelled.load())
                co_return std::unexpected(std::string(cancelled_sentence));
            // The key could not be read in time: as when none is saved. LM Studio goes on
            // without one, on a transfer of its own; the job given up sends nothing.
            if (!lmstudio)
                co_return std::unexpected(std::string(missing_key));
            // A new Exchange keeps the old job, which may still wake and fire, away from this
            // transfer's state. The first session went with that job too, hence the fresh one
            // below.
            exchange = std::make_shared<Exchange>();
            auto request = make_request();
            request.headers = { "Authorization: Bearer " + lmstudio_bearer_token(*lmstudio_base, std::nullopt),
                "Content-Type: application/json", "Accept:", "Expect:" };
            usage.dispatch();
            auto sending = run_blocking([request = std::move(request), exchange]() mutable {
                HttpsSession fresh;
                if (fresh)
                    exchange->answer = fresh.perform(request);
                else {
                    exchange->answer.code = -1;
                    exchange->answer.error = "the HTTP client could not be created";
                }
            });
            co_await std::move(sending);
        }
    }
    if (exchange->no_key) {
        co_return std::unexpected(std::string(missing_key));
    }
    const auto& answer = exchange->answer;
    // Cancellation wins over whatever arrived, even a complete answer.
    if (entry->cancelled.load())
        co_return std::unexpected(std::string(cancelled_sentence));
    if (answer.code != 0) {
        // No status and no body means that no response began, and libcurl's code tells a timeout.
        // Once one has begun, the error text is searched instead.
        if (!answer.body_started && answer.status == 0) {
            usage.outcome(answer.code == transfer_timed_out ? "timed-out" : "failed");
            co_return std::unexpected(fmt::format("{} could not discover a run command: {}", label, answer.error));
        }
        auto sentence = fmt::format("Could not read the provider response: {}", answer.error);
        usage.outcome(contains_timed_out(sentence) ? "timed-out" : "failed");
        co_return std::unexpected(sentence);
    }

    const auto& kept = exchange->body;
    // Usage is observed before the status and content checks, so an error response that is valid
    // JSON still reaches the observer.
    if (auto document = json::parse(kept, nullptr, false); !document.is_discarded()) {
        std::lock_guard lock(usage.record()->lock);
        usage.record()->observer.observe(document);
    }
    bool success = answer.status >= 200 && answer.status <= 299;
    usage.outcome(success ? "completed" : "failed");
    if (!success) {
        auto reason = http_reason_phrase(answer.status);
        co_return std::unexpected(fmt::format("{} could not discover a run command (HTTP {}{}{}): {}", label, answer.status,
            reason.empty() ? "" : " ", reason, response_excerpt(kept, exchange->truncated)));
    }
    // Checked after the status, so an oversized error page is still reported with its HTTP status
    // and excerpt.
    if (exchange->truncated)
        co_return std::unexpected(std::string("Run command discovery exceeded its output limit."));
    auto document = parse_json_document(kept);
    if (!document)
        co_return std::unexpected(fmt::format("{} returned a malformed response.", label));
    static const auto content_pointer = json::json_pointer("/choices/0/message/content");
    static const auto finish_pointer = json::json_pointer("/choices/0/finish_reason");
    // at() throws on a missing path, so contains() has to come first; an empty choices array ends
    // here too.
    if (!document->contains(content_pointer) || !document->at(content_pointer).is_string())
        co_return std::unexpected(fmt::format("{} returned no run command proposal.", label));
    const auto& text = document->at(content_pointer).get_ref<const std::string&>();
    // Only a blank text is blamed on the token limit; a cut-off text that is not blank still goes
    // to the parser.
    if (document->contains(finish_pointer) && document->at(finish_pointer) == "length" && utf8::is_blank(text))
        co_return std::unexpected(fmt::format(
            "{} reached its response token limit before proposing a command. Try a lower reasoning level or another model.", label));
    Outcome parsed = parser(text);
    co_return parsed;
}

}
