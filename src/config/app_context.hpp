#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/capability.hpp"

namespace tavrin_vazi_lib {

/// One configured window.
struct WindowConfig {
    std::string label;
    std::string url;
    std::string title;
    double width = 0;
    double height = 0;
    double min_width = 0;
    double min_height = 0;
    bool center = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool visible = true;
    bool focus = true;
    bool drag_drop_enabled = true;
    bool allow_link_preview = true;
    bool general_autofill_enabled = true;
    bool incognito = false;
    /// A persistent web-view data store of the window's own, by identifier.
    std::optional<std::array<std::uint8_t, 16>> data_store_identifier {};
    /// When false the shell leaves the window to the setup step.
    bool create = true;
};

/// One directive of the content-security policy with its sources, in order.
struct CspDirective {
    std::string name;
    std::vector<std::string> sources;
};

/// One file of the interface's build output, Brotli-compressed.
struct EmbeddedFile {
    std::string_view path;
    const std::uint8_t* data;
    std::size_t size;
};

/// The interface's files with the digests the content-security policy names.
struct EmbeddedAssets {
    std::span<const EmbeddedFile> files;
    /// "'sha256-…'" of every script file, over its uncompressed bytes.
    std::span<const std::string_view> script_digests;
};

/// The updater's feed and its signing key.
struct UpdaterConfig {
    std::vector<std::string> endpoints;
    /// Base64 text of a minisign public-key file.
    std::string public_key;
};

struct PackagingConfig {
    std::vector<std::string> icons;
    std::string minimum_system_version;
};

/// The built-in configuration: constants only, no input or output.
struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string description;
    std::vector<WindowConfig> windows;
    std::vector<CspDirective> content_security_policy;
    /// Asset-scheme patterns; "$APPDATA" stands for the application-data folder.
    std::vector<std::string> asset_scope;
    UpdaterConfig updater;
    PackagingConfig packaging;
    std::vector<CapabilityGrant> capabilities;
    EmbeddedAssets assets;
};

/// Builds the built-in configuration.
/// The base address (ending in "/") of the published model-pricing catalogue the page reads.
std::string_view pricing_catalogue_base();

AppContext app_context();

/// The capability grants of the window "main".
std::vector<CapabilityGrant> main_window_capabilities();

/// The policy's text: directives joined by "; ", sources by one space, with the extra
/// sources appended to `script-src`.
std::string render_content_security_policy(const std::vector<CspDirective>& policy,
    const std::vector<std::string>& extra_script_sources);

/// The interface's embedded build output (generated at build time).
EmbeddedAssets embedded_assets();

}
