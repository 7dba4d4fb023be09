#pragma once

#include <atomic>

#include "base/async_mutex.hpp"

namespace tavrin_vazi_lib::preference_learning {

/// Serialises access to the private preference registry: one command body at a time. A body
/// that ends by an internal fault while holding it marks it broken, and every later command
/// answers the storage sentence until the application restarts.
struct PreferenceLearningState {
    process::AsyncMutex lock;
    std::atomic<bool> broken { false };
};

}
