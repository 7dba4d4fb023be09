/*
 * Fixture shared by tests that run transcription against a loopback HTTPS server. A test saves a
 * provider key in the credential store, then hands the code under test a context built from its
 * server. The state and keys objects belong to the fixture, so contexts made in one test all draw
 * on the same two.
 */
#pragma once

#include <memory>
#include <string>

#include "provider_auth/key_test_support.hpp"
#include "support/async_support.hpp"
#include "support/https_server.hpp"
#include "transcription/keys.hpp"
#include "transcription/models.hpp"

namespace tavrin_test {

inline const std::string openai_test_key = "sk-test-openai-0123456789";
inline const std::string openrouter_test_key = "sk-or-v1-0123456789abcdef";

/// A transcription state, its keys and an in-memory credential store, with both providers
/// sent to one loopback server.
class TranscriptionTest : public CredentialStoreTest {
protected:
    using TranscriptionState = tavrin_vazi_lib::transcription::TranscriptionState;
    using TranscriptionKeys = tavrin_vazi_lib::transcription::TranscriptionKeys;
    using TranscriptionContext = tavrin_vazi_lib::transcription::TranscriptionContext;
    using TranscriptionLimits = tavrin_vazi_lib::transcription::TranscriptionLimits;

    explicit TranscriptionTest(TranscriptionLimits limits = {})
        : m_state(std::make_shared<TranscriptionState>(std::move(limits)))
    {
    }

    void save_key(const char* account, const std::string& key) { m_store->put(app_service, account, key); }

    TranscriptionContext context(const HttpsTestServer& server)
    {
        // Both providers get the same base URL, so a test tells their requests apart by path and
        // headers. The CA file lets the client accept the test server's certificate.
        tavrin_vazi_lib::transcription::TranscriptionEndpoints endpoints;
        endpoints.openai_base = server.base_url();
        endpoints.openrouter_base = server.base_url();
        endpoints.trusted_ca_file = TestCertificates::shared().ca_file;
        return { *m_state, *m_keys, endpoints };
    }

    std::shared_ptr<TranscriptionState> m_state;
    std::shared_ptr<TranscriptionKeys> m_keys = std::make_shared<TranscriptionKeys>();
};

}
