/*
 * Turns off the WebKit feature behind hidden-page timers in given settings, and tries the same
 * switch on fresh settings to report both states.
 */
#include "platform/web_view_timers.hpp"

#include "platform/linux/webkit_feature_lookup.hpp"

namespace tavrin_vazi_lib::platform {

bool keep_hidden_page_timers(void* web_view_settings)
{
    return switch_off_webkit_feature(web_view_settings, hidden_page_timer_feature);
}

std::optional<HiddenPageTimerStates> hidden_page_timer_states()
{
    auto states = webkit_feature_states(hidden_page_timer_feature, keep_hidden_page_timers);
    if (!states)
        return std::nullopt;
    return HiddenPageTimerStates { states->by_default, states->after_switching };
}

}
