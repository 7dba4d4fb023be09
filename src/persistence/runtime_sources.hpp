#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace tavrin_vazi_lib {

struct RuntimeState;

/// What the diagnostics report and the memory snapshot read of the agent runtimes, which
/// live in other modules. Those modules install their readers once at assembly, before any
/// command runs; an empty reader stands for "nothing known".
struct RuntimeSources {
    /// The process id of the published Codex App Server identity, read under its lock.
    std::function<std::optional<std::uint32_t>(RuntimeState&)> app_server_pid;
    /// The Codex runtime status object (keys as in the diagnostics report).
    std::function<boost::asio::awaitable<nlohmann::json>(RuntimeState&)> codex_runtime_status;
};

/// The process's runtime readers.
RuntimeSources& runtime_sources();

/// The status answered while no runtime module has installed its reader: no runtime.
nlohmann::json unavailable_codex_runtime_status();

}
