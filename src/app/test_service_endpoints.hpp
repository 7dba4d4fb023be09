#pragma once

// Test builds only: an end-to-end test sends the model services' traffic (the OpenRouter
// relay's above all) to a loopback stand-in that keeps the real host names.

#include <optional>
#include <string_view>

#include "platform/desktop_shell.hpp"

namespace tavrin_vazi_lib {

class SharedState;

namespace updater {
struct UpdaterSettings;
}

/// Under TAVRIN_TEST_AUTOMATION=1 in a test build, registers the model-service settings
/// named by TAVRIN_TEST_SERVICES_CONNECT_TO ("host:443:127.0.0.1:port", several separated by
/// ",") and TAVRIN_TEST_SERVICES_CA (the certificate bundle trusted instead of the system's).
/// Entries that lead anywhere but this machine are dropped; without a loopback entry or a
/// CA nothing is registered. Does nothing otherwise, and nothing at all in other builds.
/// Must run before the runtimes read the settings.
void register_test_service_endpoints(SharedState& state);

/// Under TAVRIN_TEST_AUTOMATION=1 in a test build, the proxy of the page's own requests named
/// by TAVRIN_TEST_PAGE_PROXY ("http://127.0.0.1:<port>", loopback only) with the certificate
/// file TAVRIN_TEST_PAGE_CERTIFICATE, accepted for the host of `catalogue_address` alone (the
/// only outside address the page fetches). Nothing otherwise, and nothing at all in other builds.
std::optional<platform::TestPageProxy> test_page_proxy(std::string_view catalogue_address);

/// Under TAVRIN_TEST_AUTOMATION=1 in a test build, the update feed named by
/// TAVRIN_TEST_UPDATE_FEED ("https://127.0.0.1:<port>/…", loopback only) with the certificate
/// bundle TAVRIN_TEST_UPDATE_CA trusted instead of the system's, in place of the built-in feed.
/// The signing key stays the built-in one. Nothing otherwise, and nothing at all in other builds.
void apply_test_update_feed(updater::UpdaterSettings& settings);

/// The host of an "https://host[:port]/…" address, or empty.
std::string_view address_host(std::string_view address);

/// Whether a "host:port:target:port" entry sends its host to 127.0.0.1, localhost or [::1].
bool is_loopback_connect_to(std::string_view entry);

}
