/*
 * Checks the data and home paths of an ordinary run, and that neither an absent nor an empty root
 * switches QA mode on.
 */
#include "release_qa/release_qa.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace tavrin_vazi_lib::release_qa {
namespace {

using tavrin_test::ScopedEnv;

TEST(ReleaseQaPaths, ordinary_run_uses_the_xdg_data_folder_and_home)
{
    ScopedEnv home("HOME", "/home/someone");
    {
        ScopedEnv data("XDG_DATA_HOME", "/data/xdg");
        EXPECT_EQ(app_data_dir().value(), "/data/xdg/dev.tavrin.zedi");
    }
    // The cast gives the list one element type, as nullptr and literals do not deduce together.
    for (const char* ignored : { static_cast<const char*>(nullptr), "", "relative/path" }) {
        ScopedEnv data("XDG_DATA_HOME", ignored);
        EXPECT_EQ(app_data_dir().value(), "/home/someone/.local/share/dev.tavrin.zedi");
    }
    EXPECT_EQ(home_dir().value(), "/home/someone");
}

TEST(ReleaseQaPaths, activation_refuses_an_empty_root)
{
    EXPECT_TRUE(activate_from_environment(nullptr));
    // The mode is process-wide, so this holds only if no earlier test installed a profile here.
    EXPECT_FALSE(is_active());
    auto refused = activate_from_environment("");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "TAVRIN_RELEASE_QA_ROOT cannot be empty");
    EXPECT_TRUE(require_providers());
}

}
}
