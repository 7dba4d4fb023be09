/*
 * Decides whether the page's start-up report may stand: identity is checked first, then storage,
 * and only a storage problem asks the application to exit. Identity refusals leave no log record,
 * while both storage results do.
 */
#include "release_qa/renderer_probe.hpp"

#include <nlohmann/json.hpp>

#include "release_qa/release_qa.hpp"

namespace tavrin_vazi_lib::release_qa {

RendererProbeAnswer check_renderer_probe(const ReleaseQaProfile* profile, std::string_view window_label,
    std::string_view profile_id, const std::optional<std::string>& previous, const std::optional<std::string>& error)
{
    if (profile == nullptr)
        return { std::unexpected("Release QA is not active") };
    const std::string own_id = profile->profile_id_text();
    if (profile_id != own_id || window_label != "main")
        return { std::unexpected("QA renderer identity mismatch") };

    // No previous id is fine, and so is the profile's own; only a different id counts as foreign.
    bool foreign = previous && *previous != own_id;
    if (error || foreign) {
        profile->event_log.append("renderer-storage-failed",
            { { "error", error ? nlohmann::json(*error) : nlohmann::json(nullptr) }, { "foreignIdentity", foreign } });
        return { std::unexpected("QA WebView storage is unavailable or contains another profile"), true };
    }
    profile->event_log.append("renderer-storage",
        { { "previous", previous ? nlohmann::json(*previous) : nlohmann::json(nullptr) }, { "current", own_id } });
    return { {} };
}

}
