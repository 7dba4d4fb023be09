/*
 * Checks that once a release-QA profile is installed, key lookups report no key and never reach
 * the credential store. A child process fills an in-memory store, installs it and a profile, reads
 * the keys of four providers, and reports the outcome through its exit code.
 */
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "platform/credential_store.hpp"
#include "provider_auth/api_keys.hpp"
#include "provider_auth/model_service_keys.hpp"
#include "release_qa/qa_profile_fixture.hpp"
#include "release_qa/release_qa.hpp"
#include "support/async_support.hpp"
#include "support/memory_credential_store.hpp"

namespace tavrin_vazi_lib::provider_auth {
namespace {

using tavrin_test::run_task;

// Release-QA mode holds for the rest of a process once a profile is installed, so this runs
// in a death-test child of its own.
TEST(ReleaseQaKeysDeathTest, KeyReadsAnswerNoKeyWithoutTouchingTheStore)
{
    // The threadsafe style runs the test binary afresh for the child. Keys are saved first, so a
    // missing key cannot be explained by an empty store. Exit code 5 means the profile could not
    // be set up, 4 that a key was returned or the store was accessed, and 3 that all held.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tavrin_test::QaProfileFolder folder;
    EXPECT_EXIT(
        {
            auto store = std::make_shared<tavrin_test::MemoryCredentialStore>();
            for (const char* account : { "openai-api-key", "anthropic-api-key", "openrouter-api-key", "lmstudio-api-key" })
                store->put("dev.tavrin.zedi", account, "sk-saved-0123456789abcdef");
            platform::install_credential_store(store);
            auto opened = release_qa::open_profile(folder.root());
            if (!opened || !release_qa::install_profile(std::move(*opened)))
                tavrin_test::end_death_test_child(folder, 5);
            ProviderAuthState state;
            bool ok = run_task(read_api_key(state, AuthProvider::openai)).kind == ApiKeyLookup::Kind::Unavailable
                && run_task(read_api_key(state, AuthProvider::anthropic)).kind == ApiKeyLookup::Kind::Unavailable
                && !run_task(read_openrouter_key()) && !run_task(read_lmstudio_key());
            tavrin_test::end_death_test_child(folder, ok && store->accesses() == 0 ? 3 : 4);
        },
        ::testing::ExitedWithCode(3), "");
}

}
}
