#include "release_qa/release_qa.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace tavrin_vazi_lib::release_qa {
namespace {

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value)
        : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (m_old)
            setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

TEST(ReleaseQaPaths, ordinary_run_uses_the_xdg_data_folder_and_home)
{
    ScopedEnv home("HOME", "/home/someone");
    {
        ScopedEnv data("XDG_DATA_HOME", "/data/xdg");
        EXPECT_EQ(app_data_dir().value(), "/data/xdg/dev.tavrin.zedi");
    }
    for (const char* ignored : { static_cast<const char*>(nullptr), "", "relative/path" }) {
        ScopedEnv data("XDG_DATA_HOME", ignored);
        EXPECT_EQ(app_data_dir().value(), "/home/someone/.local/share/dev.tavrin.zedi");
    }
    EXPECT_EQ(home_dir().value(), "/home/someone");
}

TEST(ReleaseQaPaths, activation_refuses_an_empty_root)
{
    EXPECT_TRUE(activate_from_environment(nullptr));
    EXPECT_FALSE(is_active());
    auto refused = activate_from_environment("");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "TAVRIN_RELEASE_QA_ROOT cannot be empty");
    EXPECT_TRUE(require_providers());
}

}
}
