/*
 * Checks how the web view's drawing mode is chosen: a render node in the device folder counts as a
 * GPU, and without one an environment variable asks for drawing on the CPU. The first test builds
 * its device folder step by step, while the second depends on the machine it runs on.
 */
#include "platform/web_view_drawing.hpp"

#include <cstdlib>
#include <fstream>
#include <string_view>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace tavrin_vazi_lib::platform {
namespace {

TEST(WebViewDrawing, only_a_render_node_counts_as_a_gpu)
{
    tavrin_test::TempDir folder;
    // No device folder at all, as on a virtual machine without graphics.
    EXPECT_FALSE(gpu_render_node_present(folder.path() / "dri"));
    std::filesystem::create_directory(folder.path() / "dri");
    EXPECT_FALSE(gpu_render_node_present(folder.path() / "dri"));
    // A display controller alone (a plain frame buffer) draws nothing for GL.
    std::ofstream(folder.path() / "dri" / "card0").put('\n');
    EXPECT_FALSE(gpu_render_node_present(folder.path() / "dri"));
    std::ofstream(folder.path() / "dri" / "renderD128").put('\n');
    EXPECT_TRUE(gpu_render_node_present(folder.path() / "dri"));
}

TEST(WebViewDrawing, draws_on_the_cpu_only_without_a_gpu_and_keeps_a_choice_already_made)
{
    const char* variable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
    {
        tavrin_test::ScopedEnv chosen(variable, "0");
        choose_web_view_drawing();
        EXPECT_STREQ(std::getenv(variable), "0");
    }
    tavrin_test::ScopedEnv unset(variable, nullptr);
    choose_web_view_drawing();
    bool cpu = std::getenv(variable) != nullptr && std::string_view(std::getenv(variable)) == "1";
    // Holds on either kind of machine: with a render node the variable must not be "1", without
    // one it must be.
    EXPECT_EQ(cpu, !gpu_render_node_present("/dev/dri"));
}

}
}
