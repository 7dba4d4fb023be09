#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrin_vazi_lib {

/// Where runtime updates come from. The paths below each base are fixed by the services;
/// the bases are settings so that a test can point them at a loopback server.
struct UpdateServiceSettings {
    /// Codex's release service; the feed is "/codex/channels/latest" below it.
    std::string codex_release_base = "https://releases.openai.com";
    /// Claude Zedi's download service; the feed is "/claude-zedi-releases/latest" below it.
    std::string claude_release_base = "https://downloads.claude.ai";
    /// Codex's web site; the installer is "/codex/install.sh" below it.
    std::string codex_installer_base = "https://chatgpt.com";
    /// Claude Zedi's web site; the installer is "/install.sh" below it.
    std::string claude_installer_base = "https://claude.ai";
    /// Hosts an installer download may be redirected to, besides the two installer sites.
    std::vector<std::string> installer_redirect_hosts { "downloads.claude.ai", "releases.openai.com" };
    /// A certificate bundle trusted instead of the system's (tests only).
    std::optional<std::filesystem::path> trusted_ca_file;

    std::string codex_release_feed() const { return codex_release_base + "/codex/channels/latest"; }
    std::string claude_release_feed() const { return claude_release_base + "/claude-zedi-releases/latest"; }
    std::string codex_installer_script() const { return codex_installer_base + "/codex/install.sh"; }
    std::string claude_installer_script() const { return claude_installer_base + "/install.sh"; }
};

}
