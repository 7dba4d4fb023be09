#include "platform/web_view_scrolling.hpp"

#include <gtest/gtest.h>

namespace tavrin_vazi_lib::platform {
namespace {

// Without a GPU the web views draw scrolled boxes with the page by switching this WebKit
// feature off; a WebKit that renamed or dropped it must be noticed here, not by stalled frames.
TEST(WebViewScrolling, the_overflow_scrolling_feature_exists_and_is_switched_off)
{
    auto states = overflow_scrolling_states();
    ASSERT_TRUE(states.has_value()) << "this WebKit has no feature named " << async_overflow_scrolling_feature;
    EXPECT_TRUE(states->by_default);
    EXPECT_FALSE(states->after_drawing_with_page);
}

}
}
