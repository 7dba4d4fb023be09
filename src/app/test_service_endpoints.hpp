#pragma once

// Test builds only: an end-to-end test sends the model services' traffic (the OpenRouter
// relay's above all) to a loopback stand-in that keeps the real host names.

namespace tavrin_vazi_lib {

class SharedState;

/// Under TAVRIN_TEST_AUTOMATION=1 in a test build, registers the model-service settings
/// named by TAVRIN_TEST_SERVICES_CONNECT_TO ("host:443:127.0.0.1:port", several separated by
/// ",") and TAVRIN_TEST_SERVICES_CA (the certificate bundle trusted instead of the system's).
/// Does nothing otherwise, and nothing at all in other builds. Must run before the runtimes
/// read the settings.
void register_test_service_endpoints(SharedState& state);

}
