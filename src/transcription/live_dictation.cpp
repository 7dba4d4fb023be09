/*
 * Cancels a window's live dictation by handing its label to the live state.
 */
#include "transcription/live_dictation.hpp"

#include "transcription/transcription_state.hpp"

namespace tavrin_vazi_lib::transcription {

void stop_live_dictation_of_window(TranscriptionState& state, std::string_view label)
{
    state.live().cancel_window(label);
}

}
