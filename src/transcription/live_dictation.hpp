#pragma once

#include <string_view>

namespace tavrin_vazi_lib::transcription {

class TranscriptionState;

/// Signals the cancellation of the live dictation when the window labelled `label`
/// started it; a dictation of another window is left alone.
void stop_live_dictation_of_window(TranscriptionState& state, std::string_view label);

}
