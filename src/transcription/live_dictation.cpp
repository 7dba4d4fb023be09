#include "transcription/live_dictation.hpp"

namespace tavrin_vazi_lib::transcription {

void stop_live_dictation_of_window(TranscriptionState&, std::string_view) { }

}
