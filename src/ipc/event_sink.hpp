#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib {

/// Where the core's named events go: one event name and one JSON payload per call. The
/// window shell implements it by forwarding to the page; tests and benchmarks collect.
/// Must be callable from any runtime thread; a failure to deliver is the sink's business.
using EventSink = std::function<void(std::string_view event, nlohmann::json payload)>;

}
