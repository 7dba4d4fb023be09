#pragma once

namespace tavrin_vazi_lib::transcription {

/// Saved transcription keys, upload jobs and the live-dictation slot.
struct TranscriptionState {
};

}
