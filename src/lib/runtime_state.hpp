#pragma once

#include "persistence/performance_sample.hpp"

namespace tavrin_vazi_lib {

/// The Codex app-server slot with its admission lifecycle, the runtime restart reservation
/// and the performance sample. Filled in by the runtime modules that own these fields.
struct RuntimeState {
    /// The last process-memory sample (performance snapshot).
    PerformanceSample performance_sample;
};

}
