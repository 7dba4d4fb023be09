#pragma once

namespace tavrin_vazi_lib::close_guard {

/// Close-confirmation records per window.
struct CloseGuardState {
};

}
