#pragma once

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::transcription {

/// The voice-input commands: request ids, cancellation, uploads, keys, models and live dictation.
void register_commands(CommandRegistry& registry);

}
