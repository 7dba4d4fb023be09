#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::updater {

/// Where updates come from and where they go.
struct UpdaterSettings {
    /// Manifests ("latest.json"), tried in order.
    std::vector<std::string> endpoints;
    /// Base64 text of the minisign public-key file that signs packages.
    std::string public_key;
    std::string current_version;
    /// The manifest's platform key.
    std::string target = "linux-x86_64";
    /// The file an installed package replaces; empty: the running executable.
    std::filesystem::path install_path;
    /// A certificate bundle trusted instead of the system's (tests).
    std::optional<std::filesystem::path> trusted_ca_file;
    std::size_t manifest_cap = 1024 * 1024;
    std::size_t package_cap = 512ull * 1024 * 1024;
    std::chrono::milliseconds connect_timeout { 15'000 };
    /// For the manifest; a package download has no overall limit beyond its stall guard.
    std::chrono::milliseconds check_timeout { 15'000 };
};

/// An update the manifest offers.
struct UpdateInfo {
    std::string version;
    std::string notes;
    std::string published_at;
    std::string url;
    /// Base64 text of the package's minisign signature file.
    std::string signature;
    nlohmann::json raw;
};

/// Download progress, on the downloading thread.
struct DownloadProgress {
    std::function<void(std::optional<std::uint64_t> content_length)> started;
    std::function<void(std::size_t chunk_length)> chunk;
    std::function<void()> finished;
};

/// True when `candidate` is a newer semantic version than `current`.
bool is_newer_version(std::string_view candidate, std::string_view current);

/// Reads a manifest; nothing when it offers no newer version for the target.
std::expected<std::optional<UpdateInfo>, std::string> read_manifest(const nlohmann::json& manifest,
    const UpdaterSettings& settings);

/// Fetches the first manifest that answers and reads it.
std::expected<std::optional<UpdateInfo>, std::string> check_for_update(const UpdaterSettings& settings);

/// Downloads the package (HTTPS only, redirects only to HTTPS, at most the cap) and
/// verifies its signature, whose trusted comment must name the offered version
/// ("version:1.32.0" among its tab-separated fields); unverified bytes are never handed out.
std::expected<std::vector<std::uint8_t>, std::string> download_update(const UpdaterSettings& settings,
    const UpdateInfo& update, const DownloadProgress& progress);

/// Verifies the package again (signature and signed version) and puts it in place of the installed executable by one
/// rename, so a failure leaves the old one as it was.
std::expected<void, std::string> install_update(const UpdaterSettings& settings, const UpdateInfo& update,
    const std::vector<std::uint8_t>& package);

}
