#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_vazi_lib {

/// Why an asset-scheme request was not served.
struct AssetRefusal {
    enum class Kind {
        InvalidPath,
        OutOfScope,
        NotFound,
    };
    Kind kind;
    std::string message;
};

/// The local files the page may load through the asset scheme: everything below the
/// scope folders, plus single files added while the application runs.
class AssetScope {
public:
    AssetScope() = default;
    explicit AssetScope(std::vector<std::filesystem::path> folders);

    /// Adds one file (by its canonical path) to the scope.
    void allow_file(const std::filesystem::path& file);

    /// Resolves the percent-encoded request path (a leading "/" then the encoded absolute
    /// path) to the canonical file it may serve.
    std::expected<std::filesystem::path, AssetRefusal> resolve(std::string_view encoded_path) const;

private:
    bool covers(const std::filesystem::path& canonical) const;

    std::vector<std::filesystem::path> m_folders;
    mutable std::mutex m_mutex;
    std::set<std::filesystem::path> m_files;
};

/// Expands the configured patterns ("$APPDATA/pasted-images/**") into scope folders.
std::vector<std::filesystem::path> asset_scope_folders(const std::vector<std::string>& patterns,
    const std::filesystem::path& app_data);

/// The process's asset scope, set up by the shell assembly.
AssetScope& asset_scope();
void set_asset_scope_folders(std::vector<std::filesystem::path> folders);

/// Strict percent-decoding: a "%" must be followed by two hexadecimal digits.
std::expected<std::string, std::string> percent_decode(std::string_view text);

}
