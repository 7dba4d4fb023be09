#pragma once

namespace tavrin_vazi_lib::preference_learning {

/// Serialises access to the private preference registry.
struct PreferenceLearningState {
};

}
