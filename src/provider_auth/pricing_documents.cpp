/*
 * Fetches a provider's pricing document over https and returns its text as a command's answer. The
 * command decodes a source name, fetch_pricing_document turns it into a URL built from the
 * settings, and a blocking loop on the shared runtime makes the requests, following a redirect
 * only when redirect_allowed agrees. The final answer has to pass checks on status, host, content
 * type, size and UTF-8 before its body is handed back; a failed check comes back as a sentence to
 * show.
 */
#include "provider_auth/pricing_documents.hpp"

#include <chrono>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/https_get.hpp"
#include "base/utf8.hpp"
#include "config/app_context.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"

namespace tavrin_vazi_lib {

namespace {

using namespace command_helpers;
using Clock = std::chrono::steady_clock;

// Two MiB, given to each request of a redirect chain separately.
constexpr std::size_t pricing_body_cap = 2'097'152;
constexpr auto pricing_connect_timeout = std::chrono::seconds(8);
constexpr auto pricing_overall_timeout = std::chrono::seconds(15);

const std::string& pricing_user_agent()
{
    // Built on the first call and kept, so the version in app_context() has to be set before the
    // first fetch.
    static const std::string agent = fmt::format("TavrinVazi/{} pricing-check", app_context().version);
    return agent;
}

bool is_redirect(long status)
{
    return status >= 300 && status < 400;
}

// The host as written in the URL, without the port; empty when the text does not parse as an
// absolute URL.
std::string host_text(std::string_view url)
{
    auto parsed = boost::urls::parse_uri(url);
    return parsed ? std::string(parsed->encoded_host()) : std::string {};
}

std::expected<std::string, std::string> fetch_blocking(ModelServiceSettings settings, std::string document)
{
    HttpsSession session;
    if (!session)
        return std::unexpected(std::string("Could not create the pricing client: libcurl could not make a handle"));
    // Set once before the loop, so all redirects share the 15 seconds: one that arrives after 12
    // leaves the next request 3, and its connect timeout shrinks from 8 to 3 with it.
    auto deadline = Clock::now() + pricing_overall_timeout;
    std::string url = document;
    int visited = 1;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // A remainder below one millisecond truncates to zero and ends the fetch here, so no
        // request is ever given a zero timeout.
        if (left.count() <= 0)
            return std::unexpected(std::string("Could not reach the pricing page: the time limit passed"));
        // Fresh for each hop, so bytes of a redirect answer cannot end up in front of the
        // document.
        std::string body;
        HttpsGetRequest request;
        request.url = url;
        request.user_agent = pricing_user_agent();
        request.connect_timeout = std::min<std::chrono::milliseconds>(pricing_connect_timeout, left);
        request.timeout = left;
        request.trusted_ca_file = settings.trusted_ca_file;
        request.connect_to = settings.connect_to;
        request.cap = pricing_body_cap;
        request.reads_body = [](long status) { return (status >= 200 && status < 400); };
        request.drops_body = is_redirect;
        request.on_data = [&body](std::string_view piece) { body.append(piece); };
        auto answer = session.get(request);
        // An answer over the cap or with a refused status goes on even with an error code, because
        // the checks below have a more exact sentence for it, such as the HTTP number of a 404.
        if (answer.code != 0 && !answer.over_cap && !answer.status_refused) {
            if (answer.body_started)
                return std::unexpected(fmt::format("Could not read the pricing page: {}", answer.error));
            return std::unexpected(fmt::format("Could not reach the pricing page: {}", answer.error));
        }
        // A redirect that may not be followed falls through to the status check and is reported
        // as, for example, HTTP 302.
        if (is_redirect(answer.status) && answer.location
            && pricing_sources::redirect_allowed(document, *answer.location, visited)) {
            url = *answer.location;
            ++visited;
            continue;
        }
        if (answer.status < 200 || answer.status > 299)
            return std::unexpected(fmt::format("The pricing page returned HTTP {}", answer.status));
        if (host_text(url) != host_text(document))
            return std::unexpected(std::string("The pricing page redirected to another site"));
        if (!pricing_sources::accepts_content_type(answer.content_type))
            return std::unexpected(std::string("The pricing page was not returned as text"));
        // The body may be cut short at the cap, so it must not be returned. Testing this after the
        // content type means a huge HTML page is reported as not being text.
        if (answer.over_cap)
            return std::unexpected(std::string("The pricing page was unexpectedly large"));
        if (!utf8::is_valid(body))
            return std::unexpected(std::string("The pricing page was not UTF-8 text"));
        return body;
    }
}

}

namespace pricing_sources {

bool redirect_allowed(std::string_view origin, std::string_view next, int visited)
{
    // The caller starts at 1 and adds one per redirect followed, so 1 and 2 pass and 3 is refused:
    // two redirects, three addresses at most.
    if (visited > 2)
        return false;
    auto from = boost::urls::parse_uri(origin);
    // parse_uri needs a scheme, so a relative location such as "/pricing.md" is refused.
    auto to = boost::urls::parse_uri(next);
    if (!from || !to || to->scheme() != "https")
        return false;
    if (!to->has_authority() || to->encoded_host().empty() || to->encoded_host() != from->encoded_host())
        return false;
    // With the scheme already known to be https, a missing port and an explicit 443 mean the same;
    // 8443 is refused.
    return !to->has_port() || to->port() == "443";
}

bool accepts_content_type(const std::optional<std::string>& content_type)
{
    if (!content_type)
        return false;
    std::string_view type = *content_type;
    // Cuts the parameters: "text/markdown; charset=utf-8" becomes "text/markdown". Without a
    // semicolon find gives npos and the whole text stays.
    type = type.substr(0, type.find(';'));
    while (!type.empty() && std::isspace(static_cast<unsigned char>(type.front())))
        type.remove_prefix(1);
    while (!type.empty() && std::isspace(static_cast<unsigned char>(type.back())))
        type.remove_suffix(1);
    auto lower = ascii::lower(type);
    return lower.starts_with("text/") && lower != "text/html";
}

std::optional<std::string> document_url(const ModelServiceSettings& settings, std::string_view source)
{
    // The paths begin with a slash and are appended as they are, so the base settings should not
    // end in one.
    if (source == "cursor")
        return settings.cursor_docs_base + "/docs/models-and-pricing.md";
    if (source == "openai")
        return settings.openai_docs_base + "/api/docs/pricing.md";
    if (source == "anthropic")
        return settings.anthropic_docs_base + "/docs/en/about-claude/pricing.md";
    return std::nullopt;
}

}

boost::asio::awaitable<std::expected<std::string, std::string>> fetch_pricing_document(
    ModelServiceSettings settings, std::string source)
{
    auto url = pricing_sources::document_url(settings, source);
    if (!url)
        co_return std::unexpected(std::string("Unknown pricing source"));
    // The base comes from the settings and redirect_allowed tests only the target's scheme, so the
    // first address has to be checked for https here.
    auto parsed = boost::urls::parse_uri(*url);
    if (!parsed || parsed->scheme() != "https")
        co_return std::unexpected(std::string("Invalid pricing source"));
    // The closure owns its settings and URL, so the blocking work refers to nothing in the
    // coroutine frame.
    auto work = [settings = std::move(settings), url = std::move(*url)]() mutable {
        return fetch_blocking(std::move(settings), std::move(url));
    };
    auto pending = run_blocking(AsyncRuntime::shared(), std::move(work));
    auto fetched = co_await std::move(pending);
    co_return fetched;
}

namespace provider_auth {

void register_pricing_commands(CommandRegistry& registry)
{
    registry.add_task("fetch_pricing_document", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(source, call.required<std::string>("source"));
        auto fetching = fetch_pricing_document(model_service_settings(call.state()), std::move(*source));
        auto fetched = co_await std::move(fetching);
        if (!fetched)
            co_return fail(std::move(fetched).error());
        co_return answer_value(nlohmann::json(std::move(*fetched)));
    });
}

}

}
