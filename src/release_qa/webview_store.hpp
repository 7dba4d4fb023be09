#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "release_qa/uuid.hpp"

namespace tavrin_vazi_lib::release_qa {

struct ReleaseQaProfile;

/// The id of a profile's persistent web-view store: a version 4 style UUID made from the
/// SHA-256 of "tavrin-release-qa-webview-v1", 0, the canonical root's bytes, 0 and the
/// profile id's 16 bytes. The same root and profile always give the same id.
Uuid derive_webview_store_id(std::string_view canonical_root, const Uuid& profile_id);

/// The folders of one persistent web-view store: one folder per store id in the profile's
/// "webview" folder, holding the web view's data and cache folders.
struct WebViewStorePaths {
    std::filesystem::path store;
    std::filesystem::path data;
    std::filesystem::path cache;
};
WebViewStorePaths webview_store_paths(const std::filesystem::path& webview_folder, const Uuid& store_id);

/// The ids of the persistent stores present in a "webview" folder: its sub-folders named
/// by a UUID. Other entries are not stores and are left alone.
std::expected<std::vector<Uuid>, std::string> list_webview_stores(const std::filesystem::path& webview_folder);

/// Removes one store's folder with everything in it (links inside are removed, never
/// followed). A store that is not there is already removed.
std::expected<void, std::string> remove_webview_store(const std::filesystem::path& webview_folder, const Uuid& store_id);

/// Why the removal of the profile's store failed: a disposal stage name and the failure
/// text.
struct DisposalFailure {
    std::string stage;
    std::string message;

    bool operator==(const DisposalFailure&) const = default;
};

/// The removal part of the disposal: list the stores, remove the profile's store when it
/// is listed, list again and confirm that it is gone.
std::expected<void, DisposalFailure> remove_profile_store(const ReleaseQaProfile& profile);

/// Runs the removal on a thread of its own and waits for it at most `limit`; past that the
/// outcome is the stage "timeout" with an empty message and the removal is left to finish
/// unobserved. Blocks the caller, so the caller is a blocking worker, never the main thread.
std::expected<void, DisposalFailure> run_within_time_limit(
    std::function<std::expected<void, DisposalFailure>()> removal, std::chrono::milliseconds limit);

/// The disposal's time limit.
inline constexpr std::chrono::seconds disposal_time_limit { 10 };

/// Writes the disposal's outcome to the event log ("webview-dispose-complete" or
/// "webview-dispose-failed") and answers the exit status the process ends with.
int record_disposal_outcome(const ReleaseQaProfile& profile, const std::expected<void, DisposalFailure>& outcome);

}
