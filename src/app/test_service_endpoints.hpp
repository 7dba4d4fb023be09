#pragma once

// Test builds only: an end-to-end test sends the model services' traffic (the OpenRouter
// relay's above all) to a loopback stand-in that keeps the real host names.

#include <string_view>

namespace tavrin_vazi_lib {

class SharedState;

/// Under TAVRIN_TEST_AUTOMATION=1 in a test build, registers the model-service settings
/// named by TAVRIN_TEST_SERVICES_CONNECT_TO ("host:443:127.0.0.1:port", several separated by
/// ",") and TAVRIN_TEST_SERVICES_CA (the certificate bundle trusted instead of the system's).
/// Entries that lead anywhere but this machine are dropped; without a loopback entry or a
/// CA nothing is registered. Does nothing otherwise, and nothing at all in other builds.
/// Must run before the runtimes read the settings.
void register_test_service_endpoints(SharedState& state);

/// Whether a "host:port:target:port" entry sends its host to 127.0.0.1, localhost or [::1].
bool is_loopback_connect_to(std::string_view entry);

}
