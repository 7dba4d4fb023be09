#pragma once

namespace tavrin_vazi_lib::tray {

/// The tray setting and the handle of the tray icon.
struct TrayState {
};

}
