#pragma once

// Installing a reviewed publisher skill: every listed file downloaded from its pinned commit,
// checked by size and SHA-256, written into a hidden staging folder of the skills folder,
// the receipt added, the whole checked again, and the folder moved into place by one
// exclusive rename. One installation runs at a time in the process.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/file_handle.hpp"
#include "official_skills/catalog.hpp"

namespace tavrin_vazi_lib::official_skills {

/// Where the package files come from and how long the downloads may take.
struct DownloadSource {
    /// GitHub's raw-file host; the address path is "/{repository}/{revision}/{path}/{file}".
    std::string host = "raw.githubusercontent.com";
    /// Tests only: a certificate bundle trusted instead of the system's.
    std::optional<std::filesystem::path> ca_file;
    /// Tests only: "host:port:address:port" entries that connect to a loopback stand-in
    /// while the URL, the Host header and the certificate check keep the named host.
    std::vector<std::string> connect_to;
    std::chrono::milliseconds connect_limit { 10'000 };
    std::chrono::milliseconds request_limit { 20'000 };
    std::chrono::milliseconds total_limit { 180'000 };
};

/// The download address of one listed file.
std::string download_url(const DownloadSource& source, const OfficialSkillCatalogEntry& entry, const PackageFile& file);

/// Points where a test changes the disk while an installation runs.
struct InstallHooks {
    /// After the file at `index` of the entry was written into `staging`.
    std::function<void(const std::filesystem::path& staging, std::size_t index)> after_file;
};

/// One installation's hidden staging folder in the skills folder. Dropped unpublished, it
/// removes its folder, but only while both folders are still the ones it made and saw.
class Staging {
public:
    static std::expected<Staging, std::string> create(const std::filesystem::path& skills_folder);
    Staging(Staging&& other) noexcept;
    Staging& operator=(Staging&&) = delete;
    ~Staging();

    /// Neither folder was moved, replaced or reached through a link since it was made.
    std::expected<void, std::string> validate() const;
    /// Moves the folder into place under the entry's name (or its first free "-2" … "-100"
    /// variant) and answers the path of its SKILL.md.
    std::expected<std::filesystem::path, std::string> publish(const OfficialSkillCatalogEntry& entry);

    const std::filesystem::path& path() const { return m_path; }

private:
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
    };
    Staging() = default;

    std::filesystem::path m_root;
    std::filesystem::path m_path;
    Identity m_root_identity;
    Identity m_identity;
    FileHandle m_root_handle;
    bool m_published = false;
};

/// Installs catalogue entries from a download source.
class OfficialSkillInstaller {
public:
    OfficialSkillInstaller(const std::expected<std::vector<OfficialSkillCatalogEntry>, std::string>& catalog,
        DownloadSource source, InstallHooks hooks = {});

    /// Installs the entry `id` into the skills folder `folder` and answers the new package's
    /// SKILL.md path, or the one sentence why not.
    std::expected<std::filesystem::path, std::string> install(const std::filesystem::path& folder, std::string_view id) const;

private:
    const std::expected<std::vector<OfficialSkillCatalogEntry>, std::string>& m_catalog;
    DownloadSource m_source;
    InstallHooks m_hooks;
};

/// The download source the application uses: GitHub's raw-file host, or under
/// TAVRIN_TEST_AUTOMATION=1 the stand-in the test catalogue file names.
const DownloadSource& application_download_source();

/// `local_skills_install_official`: the reviewed catalogue from the application's source.
std::expected<std::filesystem::path, std::string> install_official_skill(const std::filesystem::path& folder, std::string_view id);

}
