#pragma once

namespace tavrin_vazi_lib::startup_guard {

/// Start-up records per window label and the next record token.
struct StartupGuardState {
};

}
