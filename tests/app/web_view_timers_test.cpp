#include "platform/web_view_timers.hpp"

#include <gtest/gtest.h>

namespace tavrin_vazi_lib::platform {
namespace {

// The main web view keeps a hidden page's timers on time by switching this WebKit feature
// off; a WebKit that renamed or dropped it must be noticed here, not by a missed prompt.
TEST(WebViewTimers, the_hidden_page_timer_feature_exists_and_is_switched_off)
{
    auto states = hidden_page_timer_states();
    ASSERT_TRUE(states.has_value()) << "this WebKit has no feature named " << hidden_page_timer_feature;
    EXPECT_TRUE(states->by_default);
    EXPECT_FALSE(states->after_keeping);
}

}
}
