/*
 * Keeps the process's single set of runtime readers and builds the status object that reports no
 * runtime.
 */
#include "persistence/runtime_sources.hpp"

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib {

RuntimeSources& runtime_sources()
{
    // Built empty on the first call; later calls get the same object, so readers assigned through
    // it stay.
    static RuntimeSources sources;
    return sources;
}

nlohmann::json unavailable_codex_runtime_status()
{
    return {
        { "available", false },
        { "compatible", false },
        { "dataHome", nullptr },
        { "installedOlder", false },
        { "path", nullptr },
        { "runningCommands", 0 },
        { "runningPath", nullptr },
        { "runningVersion", nullptr },
        { "runtimeChanged", false },
        { "source", nullptr },
        { "version", nullptr },
        { "warning", nullptr },
    };
}

}
