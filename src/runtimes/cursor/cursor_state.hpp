#pragma once

namespace tavrin_vazi_lib::cursor {

/// Cursor agent sessions by thread.
struct CursorState {
};

}
