/*
 * Checks how provider text is kept apart from the program's own delivery markers. reword_markers
 * turns an exact marker found in a text into a plain phrase, and native_predispatch_refusal
 * applies the same rewording before it puts its own marker in front.
 */
#include "runtimes/common/delivery_markers.hpp"

#include <gtest/gtest.h>

namespace tavrin_vazi_lib {
namespace {

TEST(DeliveryMarkers, a_provider_text_never_carries_a_marker)
{
    const std::pair<const char*, const char*> cases[] = {
        { "plain", "plain" },
        { "TAVRIN_NOT_DISPATCHED: a TAVRIN_DELIVERY_UNCERTAIN: b",
            "Provider reported not-dispatched: a Provider reported delivery-uncertain: b" },
        { "x TAVRIN_NOT_DISPATCHED:TAVRIN_NOT_DISPATCHED:", "x Provider reported not-dispatched:Provider reported not-dispatched:" },
        // Only the exact marker with its colon is ours.
        { "TAVRIN_NOT_DISPATCHED without colon, tavrin_delivery_uncertain:", "TAVRIN_NOT_DISPATCHED without colon, tavrin_delivery_uncertain:" },
    };
    for (const auto& [text, reworded] : cases)
        EXPECT_EQ(reword_markers(text), reworded) << text;
}

TEST(DeliveryMarkers, a_predispatch_refusal_carries_exactly_one_marker_at_its_start)
{
    // The input already begins with the marker. That copy becomes plain words first and the real
    // marker is added afterwards; in the opposite order the added marker would be reworded too.
    EXPECT_EQ(native_predispatch_refusal("TAVRIN_NOT_DISPATCHED: a TAVRIN_DELIVERY_UNCERTAIN: b"),
        "TAVRIN_NOT_DISPATCHED: Provider reported not-dispatched: a Provider reported delivery-uncertain: b");
    EXPECT_EQ(native_predispatch_refusal("Stopped."), "TAVRIN_NOT_DISPATCHED: Stopped.");
}

}
}
