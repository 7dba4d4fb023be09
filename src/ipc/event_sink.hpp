#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib {

/// Where the core's named events go: one event name and one JSON payload per call. The
/// window shell implements it by forwarding to the page; tests and benchmarks collect.
/// Must be callable from any runtime thread; a failure to deliver is the sink's business.
using EventSink = std::function<void(std::string_view event, nlohmann::json payload)>;

/// The same for a payload that is already compact JSON text: readers that relay a runtime's
/// JSON lines as they stand use it to skip building and writing out a tree.
using EventTextSink = std::function<void(std::string_view event, std::string payload)>;

}
