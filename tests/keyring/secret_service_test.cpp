// The credential store on a real Secret Service. run_with_keyring.sh gives these tests a
// private bus and an unlocked gnome-keyring; the "NoBus" tests run without any bus.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/credential_store.hpp"

namespace {

using tavrin_vazi_lib::platform::CredentialEntry;
using tavrin_vazi_lib::platform::CredentialStore;
using tavrin_vazi_lib::platform::system_credential_store;

constexpr const char* service = "dev.tavrin.zedi";

bool private_keyring()
{
    return std::getenv("TAVRIN_TEST_PRIVATE_KEYRING") != nullptr;
}

// Standard output of a shell line, or nothing when it failed.
std::optional<std::string> shell_output(const std::string& line)
{
    FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr)
        return std::nullopt;
    std::string out;
    char buffer[256];
    size_t count = 0;
    while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, count);
    if (pclose(pipe) != 0)
        return std::nullopt;
    return out;
}

// Items that secret-tool finds for the account, whoever stored them.
std::string item_count(const std::string& account)
{
    return shell_output("secret-tool search --all service " + std::string(service) + " account " + account
               + " 2>&1 | grep -c '^secret = '")
        .value_or("?");
}

class SecretServiceStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!private_keyring())
            GTEST_SKIP() << "needs the private keyring of tests/support/run_with_keyring.sh";
        m_store = system_credential_store();
        ASSERT_TRUE(m_store->open(entry()).has_value());
        (void)m_store->remove(entry());
    }

    CredentialEntry entry() const { return { service, m_account }; }

    std::shared_ptr<CredentialStore> m_store;
    std::string m_account = std::string("test-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST_F(SecretServiceStore, SavesReadsReplacesAndRemoves)
{
    auto missing = m_store->get(entry());
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().no_entry()) << missing.error().text;

    ASSERT_TRUE(m_store->set(entry(), "sk-first-key-0123456789").has_value());
    EXPECT_EQ(m_store->get(entry()).value_or(""), "sk-first-key-0123456789");

    ASSERT_TRUE(m_store->set(entry(), "sk-second-key-0123456789").has_value());
    EXPECT_EQ(m_store->get(entry()).value_or(""), "sk-second-key-0123456789");
    // A replacement leaves one item, not two.
    EXPECT_EQ(item_count(m_account), "1\n");

    ASSERT_TRUE(m_store->remove(entry()).has_value());
    auto gone = m_store->get(entry());
    ASSERT_FALSE(gone.has_value());
    EXPECT_TRUE(gone.error().no_entry());
}

TEST_F(SecretServiceStore, RemovingAMissingEntryReportsNoEntry)
{
    auto removed = m_store->remove(entry());
    ASSERT_FALSE(removed.has_value());
    EXPECT_TRUE(removed.error().no_entry()) << removed.error().text;
}

TEST_F(SecretServiceStore, OtherProgramsSeeTheSameEntries)
{
    // An item stored by secret-tool (under its own schema name) is found by service and
    // account alone; one stored here is found by secret-tool.
    ASSERT_EQ(std::system(("printf %s 'stored-by-secret-tool-123' | secret-tool store --label test service "
                              + std::string(service) + " account " + m_account)
                              .c_str()),
        0);
    EXPECT_EQ(m_store->get(entry()).value_or(""), "stored-by-secret-tool-123");

    ASSERT_TRUE(m_store->set(entry(), "sk-saved-here-0123456789").has_value());
    EXPECT_EQ(m_store->get(entry()).value_or(""), "sk-saved-here-0123456789");
    EXPECT_EQ(item_count(m_account), "1\n");
    auto looked_up = shell_output("secret-tool lookup service " + std::string(service) + " account " + m_account);
    ASSERT_TRUE(looked_up.has_value());
    EXPECT_EQ(*looked_up, "sk-saved-here-0123456789");

    ASSERT_TRUE(m_store->remove(entry()).has_value());
    EXPECT_FALSE(m_store->get(entry()).has_value());
}

TEST_F(SecretServiceStore, BlankSecretsReadAsStored)
{
    ASSERT_EQ(std::system(("printf '' | secret-tool store --label test service " + std::string(service)
                              + " account " + m_account)
                              .c_str()),
        0);
    auto blank = m_store->get(entry());
    ASSERT_TRUE(blank.has_value()) << blank.error().text;
    EXPECT_EQ(*blank, "");
}

// The keyring locked with no way to ask for its password (no display for the prompt, as
// when the user dismisses it): a saved key is neither missing nor removed. Runs on a keyring
// of its own, since it cannot unlock it again.
class LockedKeyring : public SecretServiceStore {
protected:
    void SetUp() override
    {
        if (std::getenv("TAVRIN_TEST_KEYRING_MAY_LOCK") == nullptr)
            GTEST_SKIP() << "locks the keyring: runs alone on a private one (ctest keyring.locked)";
        SecretServiceStore::SetUp();
    }
};

TEST_F(LockedKeyring, ASavedKeyIsNeitherMissingNorRemoved)
{
    CredentialEntry saved { service, m_account + "-saved" };
    CredentialEntry never_saved { service, m_account + "-never-saved" };
    (void)m_store->remove(saved);
    ASSERT_TRUE(m_store->set(saved, "sk-behind-the-lock-0123456789").has_value());
    ASSERT_TRUE(shell_output("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                             "--method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/aliases/default']\"")
                    .has_value());

    // A locked keyring is a store that runs: unlocking it helps.
    EXPECT_TRUE(m_store->open(saved).has_value());
    auto read = m_store->get(saved);
    ASSERT_FALSE(read.has_value()) << "the locked key was read";
    EXPECT_FALSE(read.error().no_entry()) << read.error().text;
    auto removed = m_store->remove(saved);
    ASSERT_FALSE(removed.has_value()) << "the removal reported success";
    EXPECT_FALSE(removed.error().no_entry()) << removed.error().text;
    // Still there: secret-tool lists the item (without its secret, which is locked away).
    EXPECT_EQ(shell_output("secret-tool search --all service " + std::string(service) + " account " + saved.account
                  + " 2>/dev/null | grep -c '^label = '"),
        "1\n");

    // Nothing stored reads as missing as ever.
    auto missing = m_store->get(never_saved);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().no_entry()) << missing.error().text;
    auto not_removed = m_store->remove(never_saved);
    ASSERT_FALSE(not_removed.has_value());
    EXPECT_TRUE(not_removed.error().no_entry()) << not_removed.error().text;
}

TEST(NoBusStore, EveryStepFailsAsAnotherFailure)
{
    if (std::getenv("TAVRIN_TEST_NO_BUS") == nullptr && std::getenv("TAVRIN_TEST_NO_SECRET_SERVICE") == nullptr)
        GTEST_SKIP() << "runs without a session bus or a Secret Service only";
    auto store = system_credential_store();
    CredentialEntry entry { service, "openrouter-api-key" };
    auto opened = store->open(entry);
    ASSERT_FALSE(opened.has_value());
    EXPECT_FALSE(opened.error().no_entry());
    EXPECT_TRUE(opened.error().no_store()) << opened.error().text;
    EXPECT_FALSE(opened.error().text.empty());
    auto read = store->get(entry);
    ASSERT_FALSE(read.has_value());
    EXPECT_FALSE(read.error().no_entry());
}

}
