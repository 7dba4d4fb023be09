/*
 * Serves three page commands with GETs to OpenRouter: a list of models, the endpoints of one
 * model, and the remaining credit. Each handler passes a copy of the settings to a coroutine,
 * which makes its own client, sends its requests and hands back JSON or a finished error sentence.
 * Requests pass through get_with_key; openrouter_get_request reads the saved key first, for
 * callers that do not supply one. The parsing helpers work on JSON alone and treat an unexpected
 * shape as missing data or leave it as it is.
 */
#include "provider_auth/openrouter_catalog.hpp"

#include <cmath>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/secret_text.hpp"
#include "base/utf8.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"
#include "provider_auth/model_service_keys.hpp"

namespace tavrin_vazi_lib {

namespace {

using namespace command_helpers;

constexpr const char* incomplete_slug = "Enter a complete provider/model slug.";

// Trims by narrowing the view, so the result points into the caller's text and must not outlive
// it. The cast is needed because std::isspace is undefined for negative char values, which
// non-ASCII bytes can be.
std::string_view catalog_trim(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

// The number at document["data"][name] when it is a finite JSON number.
std::optional<double> finite_number(const nlohmann::json& document, const char* name)
{
    if (!document.is_object())
        return std::nullopt;
    auto data = document.find("data");
    if (data == document.end() || !data->is_object())
        return std::nullopt;
    auto found = data->find(name);
    if (found == data->end())
        return std::nullopt;
    const auto& value = *found;
    // A null or a number written as a string counts as missing, just like an absent member.
    if (!value.is_number())
        return std::nullopt;
    double number = value.get<double>();
    if (!std::isfinite(number))
        return std::nullopt;
    return number;
}

// Inserts the slash between the two parts, so the path is given without a leading one; a base
// ending in a slash would produce a double slash.
std::string api_url(const ModelServiceSettings& settings, std::string_view path)
{
    return settings.openrouter_base + "/" + std::string(path);
}

// One GET with X-Title and the given bearer credential (the catalogue's own requests).
boost::asio::awaitable<std::expected<ServiceResponse, std::string>> get_with_key(
    std::shared_ptr<ServiceClient> client, std::string url, std::optional<std::string> key, std::size_t cap)
{
    HttpsGetRequest request;
    request.url = std::move(url);
    request.cap = cap;
    insert_title_header(request);
    auto sending = send_service_request(std::move(client), std::move(request), std::move(key));
    auto response = co_await std::move(sending);
    co_return response;
}

// With a saved key the account's own list is tried first; without one, or when that request gets a
// status of 400 or above, the general list is the answer. A transport failure or unreadable JSON
// on the account request ends the call with an error instead of falling back.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> list_openrouter_catalog(ModelServiceSettings settings)
{
    auto client = openrouter_client(settings);
    if (!client)
        co_return std::unexpected(fmt::format("Could not create the OpenRouter catalog client: {}", client.error()));
    auto reading = read_openrouter_key();
    auto key = co_await std::move(reading);
    // Declared after the key and so destroyed before it, while the string still exists, on each
    // return path below.
    WipedOnExit wipe_key(key);
    if (key) {
        auto sending = get_with_key(*client, api_url(settings, "api/v1/models/user"), key, service_answer_caps::catalogue);
        auto account = co_await std::move(sending);
        if (!account)
            co_return std::unexpected(
                fmt::format("Could not reach the OpenRouter account model catalog: {}", account.error()));
        if (account->status < 400) {
            auto document = parse_service_json(account->body);
            if (!document)
                co_return std::unexpected(
                    fmt::format("Could not read the OpenRouter account model catalog: {}", document.error()));
            // The account request carried no filter, so the models without tools are removed here.
            co_return openrouter_tool_models(std::move(*document));
        }
    }
    // Parsing yields a view into this string, which must therefore stay alive until the copy into
    // an owning url below.
    auto models = api_url(settings, "api/v1/models");
    auto url = boost::urls::parse_uri(models);
    if (!url)
        co_return std::unexpected(fmt::format("Could not build the OpenRouter catalog request: {}", url.error().message()));
    boost::urls::url catalog(*url);
    catalog.params().append({ "supported_parameters", "tools" });
    // This reads the saved key again, so after a refused account request the fallback still
    // carries a credential if one is saved.
    auto sending = openrouter_get_request(*client, std::string(catalog.buffer()), service_answer_caps::catalogue);
    auto response = co_await std::move(sending);
    if (!response)
        co_return std::unexpected(fmt::format("Could not reach the OpenRouter model catalog: {}", response.error()));
    if (response->status >= 400)
        co_return std::unexpected(fmt::format("OpenRouter rejected the model catalog request: {}", status_error(*response)));
    auto document = parse_service_json(response->body);
    if (!document)
        co_return std::unexpected(fmt::format("Could not read the OpenRouter model catalog: {}", document.error()));
    co_return std::move(*document);
}

// The slug is checked before a client is made, so an incomplete one costs no request. For
// "acme/large:free" the path gets "acme", "large" and "endpoints" after the models path.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> model_endpoints(
    ModelServiceSettings settings, std::string slug)
{
    auto path = openrouter_model_path(slug);
    if (!path)
        co_return std::unexpected(path.error());
    auto client = openrouter_client(settings);
    if (!client)
        co_return std::unexpected(fmt::format("Could not create the OpenRouter catalog client: {}", client.error()));
    auto models = api_url(settings, "api/v1/models");
    auto base = boost::urls::parse_uri(models);
    if (!base)
        co_return std::unexpected(fmt::format("Could not build the OpenRouter model request: {}", base.error().message()));
    boost::urls::url url(*base);
    // A view that edits url in place. Each push_back percent-encodes its segment, so a "?" in the
    // slug stays part of the path; a slash would be encoded too, which is why the slug is split
    // before pushing.
    auto segments = url.segments();
    std::string_view rest = *path;
    while (true) {
        auto slash = rest.find('/');
        // Without a further slash this takes all that is left, so the last piece is pushed before
        // the loop ends.
        segments.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    segments.push_back("endpoints");
    auto sending = openrouter_get_request(*client, std::string(url.buffer()), service_answer_caps::model);
    auto response = co_await std::move(sending);
    if (!response)
        co_return std::unexpected(fmt::format("Could not reach OpenRouter: {}", response.error()));
    // Has to come before the general status check, which would also catch 404. The sentence names
    // the trimmed slug with its variant, although the variant was not part of the request.
    if (response->status == 404)
        co_return std::unexpected(fmt::format("OpenRouter does not know the model {}.", catalog_trim(slug)));
    if (response->status >= 400)
        co_return std::unexpected(fmt::format("OpenRouter rejected the model lookup: {}", status_error(*response)));
    auto document = parse_service_json(response->body);
    if (!document)
        co_return std::unexpected(fmt::format("Could not read the OpenRouter model: {}", document.error()));
    co_return std::move(*document);
}

// Asks for the account balance first and, if that gives no usable numbers, for the key's own
// limit. Failures of the first request are dropped silently; the user sees those of the second.
boost::asio::awaitable<std::expected<OpenRouterCredits, std::string>> credits(ModelServiceSettings settings)
{
    auto reading = read_openrouter_key();
    auto key = co_await std::move(reading);
    WipedOnExit wipe_key(key);
    if (!key)
        co_return std::unexpected(std::string("Add an OpenRouter API key to view credits."));
    auto client = openrouter_client(settings);
    if (!client)
        co_return std::unexpected(fmt::format("Could not create the OpenRouter catalog client: {}", client.error()));
    {
        auto sending = get_with_key(*client, api_url(settings, "api/v1/credits"), key, service_answer_caps::small);
        auto balance = co_await std::move(sending);
        // Stricter than the other status checks here: anything outside 200 to 299 moves on to the
        // key's limit.
        if (balance && balance->status >= 200 && balance->status <= 299) {
            if (auto document = parse_service_json(balance->body))
                if (auto found = parse_openrouter_account_credits(*document))
                    co_return std::move(*found);
        }
    }
    auto sending = get_with_key(*client, api_url(settings, "api/v1/key"), key, service_answer_caps::small);
    auto usage = co_await std::move(sending);
    if (!usage)
        co_return std::unexpected(fmt::format("Could not reach OpenRouter usage: {}", usage.error()));
    if (usage->status >= 400)
        co_return std::unexpected(fmt::format("OpenRouter rejected the usage request: {}", status_error(*usage)));
    auto document = parse_service_json(usage->body);
    if (!document)
        co_return std::unexpected(fmt::format("Could not read OpenRouter usage: {}", document.error()));
    auto limit = parse_openrouter_key_limit(*document);
    // A null or absent limit_remaining ends here even when the answer does give a usage.
    if (!limit)
        co_return std::unexpected(
            std::string("This OpenRouter API key does not expose an account balance or spending limit."));
    co_return std::move(*limit);
}

}

nlohmann::ordered_json to_json(const OpenRouterCredits& credits)
{
    nlohmann::ordered_json value;
    value["remaining"] = credits.remaining;
    // Both branches are wrapped because a double and nullptr share no common type for the
    // conditional operator.
    value["used"] = credits.used ? nlohmann::ordered_json(*credits.used) : nlohmann::ordered_json(nullptr);
    value["source"] = credits.source;
    return value;
}

std::expected<std::shared_ptr<ServiceClient>, std::string> openrouter_client(const ModelServiceSettings& settings)
{
    return ServiceClient::create(settings, ServiceClientLimits { .connect_timeout = std::chrono::seconds(20),
                                               .timeout = std::chrono::seconds(20), .allow_http = false });
}

// Reads the key for each request instead of keeping it with the client, so a client made before a
// save sends the new key afterwards.
boost::asio::awaitable<std::expected<ServiceResponse, std::string>> openrouter_get_request(
    std::shared_ptr<ServiceClient> client, std::string url, std::size_t cap)
{
    auto reading = read_openrouter_key();
    auto key = co_await std::move(reading);
    WipedOnExit wipe_key(key);
    auto sending = get_with_key(std::move(client), std::move(url), std::move(key), cap);
    auto response = co_await std::move(sending);
    co_return response;
}

// Trims, cuts at the first colon, then checks each piece between slashes: " acme/large:free "
// gives "acme/large".
std::expected<std::string, std::string> openrouter_model_path(std::string_view slug)
{
    auto trimmed = catalog_trim(slug);
    if (trimmed.empty() || trimmed.front() == '/' || trimmed.find('/') == std::string_view::npos)
        return std::unexpected(std::string(incomplete_slug));
    auto path = trimmed.substr(0, trimmed.find(':'));
    std::size_t pieces = 0;
    std::string_view rest = path;
    while (true) {
        auto slash = rest.find('/');
        auto piece = rest.substr(0, slash);
        // An empty piece comes from "acme//large" or a trailing slash. Dot pieces are refused
        // because URL normalisation would resolve them and change which path is requested.
        if (piece.empty() || piece == "." || piece == "..")
            return std::unexpected(std::string(incomplete_slug));
        ++pieces;
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    // Still needed after the slash check above, which looked at the uncut text: "acme:x/y" passes
    // there but is cut to "acme", a single piece.
    if (pieces < 2)
        return std::unexpected(std::string(incomplete_slug));
    return std::string(path);
}

nlohmann::json openrouter_tool_models(nlohmann::json document)
{
    // The order matters: indexing a mutable object with a missing key would insert a null member,
    // so contains is asked first.
    if (!document.is_object() || !document.contains("data") || !document["data"].is_array())
        return document;
    nlohmann::json kept = nlohmann::json::array();
    for (auto& entry : document["data"]) {
        if (!entry.is_object() || !entry.contains("supported_parameters"))
            continue;
        const auto& parameters = entry["supported_parameters"];
        if (!parameters.is_array())
            continue;
        for (const auto& parameter : parameters) {
            if (parameter.is_string() && parameter.get_ref<const std::string&>() == "tools") {
                // Moving the entry empties what the parameters reference points to, so the loop
                // must be left at once. Leaving also keeps a model that lists "tools" twice from
                // being added twice.
                kept.push_back(std::move(entry));
                break;
            }
        }
    }
    // Replaced only after the loop, which iterates over the old list; the document's other members
    // stay.
    document["data"] = std::move(kept);
    return document;
}

// Needs both numbers. A total of 25 with a usage of 4.5 leaves 20.5; a total of 10 with a usage of
// 12.5 is reported as 0 left, not as a negative balance.
std::optional<OpenRouterCredits> parse_openrouter_account_credits(const nlohmann::json& document)
{
    auto total = finite_number(document, "total_credits");
    auto usage = finite_number(document, "total_usage");
    if (!total || !usage)
        return std::nullopt;
    return OpenRouterCredits { std::max(0.0, *total - *usage), std::max(0.0, *usage), "account" };
}

std::optional<OpenRouterCredits> parse_openrouter_key_limit(const nlohmann::json& document)
{
    auto remaining = finite_number(document, "limit_remaining");
    if (!remaining)
        return std::nullopt;
    auto used = finite_number(document, "usage");
    // Clamped only when present, so an unknown usage stays unknown instead of turning into 0.
    if (used)
        *used = std::max(0.0, *used);
    return OpenRouterCredits { std::max(0.0, *remaining), used, "keyLimit" };
}

namespace provider_auth {

void register_openrouter_catalog_commands(CommandRegistry& registry)
{
    registry.add_task("list_openrouter_models", [](CommandInvocation call) -> CommandTask {
        // The settings are passed by value, so the coroutine owns its copy while it is suspended.
        auto listing = list_openrouter_catalog(model_service_settings(call.state()));
        auto listed = co_await std::move(listing);
        co_return answer(std::move(listed));
    });
    registry.add_task("openrouter_model", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(slug, call.required<std::string>("slug"));
        auto looking = model_endpoints(model_service_settings(call.state()), std::move(*slug));
        auto found = co_await std::move(looking);
        co_return answer(std::move(found));
    });
    registry.add_task("openrouter_credits", [](CommandInvocation call) -> CommandTask {
        auto reading = credits(model_service_settings(call.state()));
        auto read = co_await std::move(reading);
        if (!read)
            co_return fail(std::move(read).error());
        // The credits arrive as a struct, so they are converted here, while the other two commands
        // already hold JSON.
        co_return answer_value(to_json(*read));
    });
}

}

}
