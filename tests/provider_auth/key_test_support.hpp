#pragma once

#include <chrono>
#include <future>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/async_runtime.hpp"
#include "platform/credential_store.hpp"
#include "provider_auth/credential_access.hpp"
#include "support/memory_credential_store.hpp"

namespace tavrin_test {

inline constexpr const char* app_service = "dev.tavrin.zedi";

/// Starts a task on the shared runtime without waiting for it.
template<typename T>
std::future<T> start_task(boost::asio::awaitable<T> task)
{
    return boost::asio::co_spawn(
        tavrin_vazi_lib::AsyncRuntime::shared().executor(), std::move(task), boost::asio::use_future);
}

template<typename T>
bool finished(const std::future<T>& future, std::chrono::milliseconds within = std::chrono::milliseconds(0))
{
    return future.wait_for(within) == std::future_status::ready;
}

/// Each test gets an empty in-memory credential store and the real store limits.
class CredentialStoreTest : public ::testing::Test {
protected:
    void SetUp() override { tavrin_vazi_lib::platform::install_credential_store(m_store); }

    /// A read gives up after 300 ms, a write after 500 ms (for tests of running out of time).
    static void shorten_limits()
    {
        tavrin_vazi_lib::provider_auth::set_credential_limits(
            std::chrono::milliseconds(300), std::chrono::milliseconds(500));
    }

    void TearDown() override
    {
        m_store->release_all();
        tavrin_vazi_lib::provider_auth::set_credential_limits(std::chrono::seconds(4), std::chrono::seconds(10));
    }

    using Step = MemoryCredentialStore::Step;
    std::shared_ptr<MemoryCredentialStore> m_store = std::make_shared<MemoryCredentialStore>();
};

}
