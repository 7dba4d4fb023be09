/*
 * Fetches the model list of an LM Studio server and answers it as JSON for the page. The typed
 * address is normalised first and both request URLs are built from the result, so the path helpers
 * can count on a valid address. The saved token is then read, and the address decides whether it
 * or the placeholder is sent. The native list is asked for first and its entries converted; if
 * that gives no catalog, the document from the /models path is passed on as it came.
 */
#include "provider_auth/lmstudio_models.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"
#include "base/secret_text.hpp"
#include "provider_auth/model_service_keys.hpp"
#include "provider_auth/service_http.hpp"

namespace tavrin_vazi_lib {

namespace {

using namespace command_helpers;

constexpr const char* lmstudio_placeholder_token = "lm-studio";

std::string_view trim_space(std::string_view text)
{
    // The cast matters: std::isspace is undefined for a negative char, which a UTF-8 byte can be.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

std::string_view without_trailing_slashes(std::string_view text)
{
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    return text;
}

bool loopback_host(const boost::urls::url_view& url)
{
    switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
        return url.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
        return url.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
        return ascii::equal_ignoring_case(url.encoded_host(), "localhost");
    default:
        return false;
    }
}

// Replaces the whole path and keeps scheme, host and port. The path must already be
// percent-encoded, as set_encoded_path throws on a malformed one.
std::string lmstudio_with_path(const std::string& base_url, std::string path)
{
    boost::urls::url url(base_url);
    url.set_encoded_path(path);
    return std::string(url.buffer());
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> list_lmstudio_catalog(
    ModelServiceSettings settings, std::string typed)
{
    auto base = normalize_lmstudio_base_url(typed);
    if (!base)
        co_return std::unexpected(base.error());
    auto client = ServiceClient::create(settings,
        ServiceClientLimits { .connect_timeout = std::chrono::seconds(4), .timeout = settings.lmstudio_request_timeout, .allow_http = true,
            .max_body_bytes = service_answer_caps::local_models });
    if (!client)
        co_return std::unexpected(fmt::format("Could not create the LM Studio client: {}", client.error()));
    auto reading = read_lmstudio_key();
    auto saved = co_await std::move(reading);
    // The saved token has to stay intact until the end, because it is compared with the sent one
    // after the second request.
    WipedOnExit wipe_saved(saved);
    auto token = lmstudio_bearer_token(*base, saved);
    WipedOnExit wipe_token(token);

    // The native list says which models take tools; any failure of it is silent.
    {
        HttpsGetRequest request;
        request.url = lmstudio_native_models_url(*base);
        auto sending = send_service_request(*client, std::move(request), token);
        auto native = co_await std::move(sending);
        // A failed request, a status of 400 or more, unreadable JSON or a document without a
        // models array falls through to the second request. An empty models array is still a
        // catalog and is answered as an empty list.
        if (native && native->status < 400) {
            if (auto document = parse_service_json(native->body))
                if (auto catalog = normalize_lmstudio_model_catalog(*document))
                    co_return std::move(*catalog);
        }
    }

    boost::urls::url_view parsed(*base);
    HttpsGetRequest request;
    request.url = lmstudio_with_path(*base, std::string(without_trailing_slashes(parsed.encoded_path())) + "/models");
    auto sending = send_service_request(*client, std::move(request), token);
    auto response = co_await std::move(sending);
    if (!response)
        co_return std::unexpected(
            fmt::format("Could not reach LM Studio. Start its local server and check the URL: {}", response.error()));
    // A server elsewhere reached over plain http never gets the saved token: say so, as the
    // refusal alone reads like a wrong token.
    if ((response->status == 401 || response->status == 403) && saved && token != *saved)
        co_return std::unexpected(fmt::format("LM Studio rejected the model request: {}. Tavrin Zedi sends the saved "
                                              "LM Studio token over plain http only to this computer; use an https "
                                              "address to reach a server on another machine with it.",
            status_error(*response)));
    if (response->status >= 400)
        co_return std::unexpected(fmt::format("LM Studio rejected the model request: {}", status_error(*response)));
    auto document = parse_service_json(response->body);
    if (!document)
        co_return std::unexpected(fmt::format("Could not read LM Studio's model catalog: {}", document.error()));
    co_return std::move(*document);
}

}

std::expected<std::string, std::string> normalize_lmstudio_base_url(std::string_view text)
{
    std::string address(without_trailing_slashes(trim_space(text)));
    if (address.empty())
        return std::unexpected(std::string("Enter the LM Studio server URL, for example http://127.0.0.1:1234/v1"));
    // The length test comes first because size() - 3 would wrap round on a shorter text and make
    // substr throw.
    if (address.size() < 3 || !ascii::equal_ignoring_case(std::string_view(address).substr(address.size() - 3), "/v1"))
        address += "/v1";
    auto parsed = boost::urls::parse_uri(address);
    if (!parsed)
        return std::unexpected(std::string("The LM Studio server URL is not valid."));
    boost::urls::url url(*parsed);
    url.normalize_scheme();
    if (url.scheme() != "http" && url.scheme() != "https")
        return std::unexpected(std::string("The LM Studio server URL must use http or https."));
    if (!url.encoded_user().empty() || url.has_password() || url.has_query() || url.has_fragment())
        return std::unexpected(
            std::string("The LM Studio server URL cannot contain credentials, a query, or a fragment."));
    if (!url.has_authority() || url.encoded_host().empty())
        return std::unexpected(std::string("The LM Studio server URL must include a host."));
    if (url.host_type() == boost::urls::host_type::name)
        url.set_encoded_host(ascii::lower(url.encoded_host()));
    if (url.has_port()
        && ((url.scheme() == "http" && url.port() == "80") || (url.scheme() == "https" && url.port() == "443")
            || url.port().empty()))
        url.remove_port();
    return std::string(url.buffer());
}

std::string lmstudio_native_models_url(const std::string& base_url)
{
    boost::urls::url_view url(base_url);
    std::string_view path = without_trailing_slashes(url.encoded_path());
    // Puts the native path in place of the final /v1 and keeps a prefix before it: /v1 gives
    // /api/v1/models, and /lm/v1 gives /lm/api/v1/models.
    if (path.ends_with("/v1"))
        path.remove_suffix(3);
    return lmstudio_with_path(base_url, std::string(path) + "/api/v1/models");
}

std::string lmstudio_bearer_token(std::string_view url, const std::optional<std::string>& saved)
{
    if (!saved)
        return lmstudio_placeholder_token;
    auto parsed = boost::urls::parse_uri(url);
    // An address that cannot be parsed gets the placeholder, so the saved token is given out only
    // once scheme and host are known.
    if (!parsed)
        return lmstudio_placeholder_token;
    auto scheme = ascii::lower(parsed->scheme());
    if (scheme == "https" || (scheme == "http" && loopback_host(*parsed)))
        return *saved;
    return lmstudio_placeholder_token;
}

std::optional<nlohmann::json> normalize_lmstudio_model_catalog(const nlohmann::json& document)
{
    if (!document.is_object() || !document.contains("models") || !document["models"].is_array())
        return std::nullopt;
    nlohmann::json data = nlohmann::json::array();
    // Entries that do not convert are left out without failing the list, so the result can be
    // empty though the server named models.
    for (const auto& entry : document["models"])
        if (auto model = lmstudio_catalog_entry(entry))
            data.push_back(std::move(*model));
    return nlohmann::json { { "object", "list" }, { "data", std::move(data) } };
}

std::optional<nlohmann::json> lmstudio_catalog_entry(const nlohmann::json& entry)
{
    if (!entry.is_object())
        return std::nullopt;
    auto type = entry.find("type");
    auto key = entry.find("key");
    if (type == entry.end() || *type != "llm" || key == entry.end() || !key->is_string())
        return std::nullopt;
    std::string id(trim_space(key->get_ref<const std::string&>()));
    if (id.empty())
        return std::nullopt;
    nlohmann::json model;
    model["id"] = id;
    model["object"] = "model";
    auto name = entry.find("display_name");
    // The fallback is wrapped as JSON because both arms of the conditional need one type.
    model["name"] = name != entry.end() && name->is_string() ? *name : nlohmann::json(id);
    auto publisher = entry.find("publisher");
    model["owned_by"] = publisher != entry.end() && publisher->is_string() ? *publisher : nlohmann::json("LM Studio");
    auto context = entry.find("max_context_length");
    // Zero and positive whole numbers pass: 4096 is kept, while -1, 4096.5 and "4096" become null.
    // The unsigned test comes first so that a value too large for int64_t is never converted to
    // it.
    bool whole = context != entry.end()
        && (context->is_number_unsigned() || (context->is_number_integer() && context->get<std::int64_t>() >= 0));
    model["context_length"] = whole ? *context : nlohmann::json(nullptr);
    const nlohmann::json* capabilities = nullptr;
    if (auto found = entry.find("capabilities"); found != entry.end() && found->is_object())
        capabilities = &*found;
    // Null means the server did not say, which differs from an explicit false. The reasoning value
    // is copied in whatever shape it has.
    model["trained_for_tool_use"] = nullptr;
    model["reasoning"] = nullptr;
    if (capabilities != nullptr) {
        if (auto tools = capabilities->find("trained_for_tool_use"); tools != capabilities->end() && tools->is_boolean())
            model["trained_for_tool_use"] = *tools;
        if (auto reasoning = capabilities->find("reasoning"); reasoning != capabilities->end())
            model["reasoning"] = *reasoning;
    }
    return model;
}

namespace provider_auth {

void register_lmstudio_commands(CommandRegistry& registry)
{
    registry.add_task("list_lmstudio_models", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(base_url, call.required<std::string>("baseUrl"));
        auto listing = list_lmstudio_catalog(model_service_settings(call.state()), std::move(*base_url));
        auto listed = co_await std::move(listing);
        co_return answer(std::move(listed));
    });
}

}

}
