#pragma once

namespace tavrin_vazi_lib {

/// Running Claude Zedi turns by thread, terminal receipts, context reports and the
/// authentication generation.
struct ClaudeState {
};

}
