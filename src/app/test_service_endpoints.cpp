/*
 * Turns environment variables into test-only settings for the model services, the page's proxy and
 * the update feed. The three entry points compile to no effect unless the test macro is defined,
 * and at run time each also wants the automation switch at exactly "1" plus its own address and
 * certificate variables. Every address goes through the small text checks at the top first. A
 * value that fails leaves the caller's settings as they were.
 */
#include "app/test_service_endpoints.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/updater/updater.hpp"
#include "ipc/shared_state.hpp"
#include "provider_auth/model_service_settings.hpp"

namespace tavrin_vazi_lib {

namespace {

// An empty text fails, so a missing port is refused just like one with a sign, a space or a sixth
// digit.
bool all_digits(std::string_view text)
{
    return !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}

bool is_loopback_connect_to(std::string_view entry)
{
    // "host:port:target:port"; the target may be an IPv6 address in brackets.
    auto first = entry.find(':');
    if (first == std::string_view::npos || first == 0)
        return false;
    auto second = entry.find(':', first + 1);
    if (second == std::string_view::npos || !all_digits(entry.substr(first + 1, second - first - 1)))
        return false;
    // The last colon is searched from the end because a bracketed target has colons of its own.
    // "h:443:[::1]:8080" gives the target "[::1]", while "h:443:80" has its last colon at the
    // second one and is refused.
    auto last = entry.rfind(':');
    if (last <= second || !all_digits(entry.substr(last + 1)))
        return false;
    auto target = entry.substr(second + 1, last - second - 1);
    return target == "127.0.0.1" || target == "localhost" || target == "[::1]";
}

std::string_view address_host(std::string_view address)
{
    constexpr std::string_view scheme = "https://";
    if (!address.starts_with(scheme))
        return {};
    auto rest = address.substr(scheme.size());
    auto host = rest.substr(0, rest.find_first_of(":/?#"));
    return host.find('@') == std::string_view::npos ? host : std::string_view {};
}

std::optional<platform::TestPageProxy> test_page_proxy([[maybe_unused]] std::string_view catalogue_address)
{
#ifdef TAVRIN_TEST_SERVICE_ENDPOINTS
    const char* automation = std::getenv("TAVRIN_TEST_AUTOMATION");
    const char* proxy = std::getenv("TAVRIN_TEST_PAGE_PROXY");
    const char* certificate = std::getenv("TAVRIN_TEST_PAGE_CERTIFICATE");
    if (!automation || std::string_view(automation) != "1" || !proxy || !certificate || *certificate == '\0')
        return std::nullopt;
    // Only a proxy on this machine: the switch never sends the page's requests elsewhere.
    std::string_view address(proxy);
    std::string_view port;
    for (std::string_view prefix : { "http://127.0.0.1:", "http://localhost:" }) {
        if (address.starts_with(prefix))
            port = address.substr(prefix.size());
    }
    if (port.ends_with('/'))
        port.remove_suffix(1);
    auto host = address_host(catalogue_address);
    if (!all_digits(port) || host.empty())
        return std::nullopt;
    return platform::TestPageProxy { std::string(proxy), std::filesystem::path(certificate), std::string(host) };
#else
    return std::nullopt;
#endif
}

void register_test_service_endpoints([[maybe_unused]] SharedState& state)
{
#ifdef TAVRIN_TEST_SERVICE_ENDPOINTS
    const char* automation = std::getenv("TAVRIN_TEST_AUTOMATION");
    const char* connect_to = std::getenv("TAVRIN_TEST_SERVICES_CONNECT_TO");
    const char* ca = std::getenv("TAVRIN_TEST_SERVICES_CA");
    if (!automation || std::string_view(automation) != "1" || !connect_to || !ca || *ca == '\0')
        return;
    auto settings = std::make_shared<ModelServiceSettings>();
    settings->trusted_ca_file = std::filesystem::path(ca);
    std::string_view entries(connect_to);
    while (!entries.empty()) {
        auto comma = entries.find(',');
        // Only loopback servers: the switch never sends a saved key to another machine.
        if (auto entry = entries.substr(0, comma); is_loopback_connect_to(entry))
            settings->connect_to.emplace_back(entry);
        // Without a comma the rest becomes empty and the loop ends. An empty entry between two
        // commas fails the loopback check and is skipped.
        entries = comma == std::string_view::npos ? std::string_view {} : entries.substr(comma + 1);
    }
    if (settings->connect_to.empty())
        return;
    state.manage(std::move(settings));
#endif
}

void apply_test_update_feed([[maybe_unused]] updater::UpdaterSettings& settings)
{
#ifdef TAVRIN_TEST_SERVICE_ENDPOINTS
    const char* automation = std::getenv("TAVRIN_TEST_AUTOMATION");
    const char* feed = std::getenv("TAVRIN_TEST_UPDATE_FEED");
    const char* ca = std::getenv("TAVRIN_TEST_UPDATE_CA");
    if (!automation || std::string_view(automation) != "1" || !feed || !ca || *ca == '\0')
        return;
    // Only a feed on this machine: the switch never points the updater elsewhere.
    auto host = address_host(feed);
    if (host != "127.0.0.1" && host != "localhost")
        return;
    // Replaces the whole list, so no built-in endpoint remains beside the test feed. A plain http
    // feed never gets here, since its host comes back empty.
    settings.endpoints = { std::string(feed) };
    settings.trusted_ca_file = std::filesystem::path(ca);
#endif
}

}
