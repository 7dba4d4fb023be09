#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin_vazi_lib::release_qa {

struct ReleaseQaProfile;

/// What the `release_qa_renderer_probe` command answers, and whether the application must
/// then exit with status 78 (the page runs in a store that is unavailable or holds another
/// profile).
struct RendererProbeAnswer {
    std::expected<void, std::string> answer;
    bool exit_requested = false;
};

/// Checks the start-up script's report from the window `window_label` and writes
/// "renderer-storage" or "renderer-storage-failed". `profile` is the active profile (null
/// outside release-QA mode).
RendererProbeAnswer check_renderer_probe(const ReleaseQaProfile* profile, std::string_view window_label,
    std::string_view profile_id, const std::optional<std::string>& previous, const std::optional<std::string>& error);

}
