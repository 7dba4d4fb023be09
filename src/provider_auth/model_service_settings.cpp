/*
 * Copies the settings registered in the shared state, or default-constructs them when none are.
 */
#include "provider_auth/model_service_settings.hpp"

#include "ipc/shared_state.hpp"

namespace tavrin_vazi_lib {

ModelServiceSettings model_service_settings(const SharedState& app)
{
    if (auto registered = app.try_get<ModelServiceSettings>())
        return *registered;
    return {};
}

}
