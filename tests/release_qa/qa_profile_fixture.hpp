#pragma once

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "release_qa/profile_system.hpp"
#include "support/test_support.hpp"

namespace tavrin_test {

inline constexpr const char* qa_profile_id = "8f14e45f-ceea-467f-a0e6-b2e8f7d2b1c4";

/// Writes a file with exactly these bytes and this mode (the profile's own files are private).
inline void write_private_file(const std::filesystem::path& path, const std::string& bytes, mode_t mode = 0600)
{
    write_file(path, bytes);
    ::chmod(path.c_str(), mode);
}

inline std::string marker_json(const std::string& profile_id = qa_profile_id)
{
    return R"({"schemaVersion":1,"purpose":"tavrin-release-qa","profileId":")" + profile_id + R"("})";
}

/// A fresh, valid release-QA profile folder: a 0700 root holding a 0600 marker.
class QaProfileFolder {
public:
    QaProfileFolder()
        : m_root(m_temp.path() / "profile")
    {
        std::filesystem::create_directory(m_root);
        ::chmod(m_root.c_str(), 0700);
        write_private_file(marker(), marker_json());
    }
    const std::filesystem::path& root() const { return m_root; }
    std::filesystem::path marker() const { return m_root / ".tavrin-release-qa.json"; }
    /// A place beside the profile, outside its tree.
    const std::filesystem::path& outside() const { return m_temp.path(); }

private:
    TempDir m_temp;
    std::filesystem::path m_root;
};

/// Ends a "threadsafe" death-test child with `code`. Such a child runs its test again from
/// the start, so it made a profile folder of its own, which no destructor removes after
/// `_Exit`.
[[noreturn]] inline void end_death_test_child(const QaProfileFolder& folder, int code)
{
    std::error_code ignored;
    std::filesystem::remove_all(folder.outside(), ignored);
    std::_Exit(code);
}

/// The real system with one call failing, for the failures a test run as root cannot
/// provoke otherwise.
class FaultySystem : public tavrin_vazi_lib::release_qa::ProfileSystem {
public:
    using ProfileSystem::ProfileSystem;

    std::string operation;        // "stat", "mkdir", "canonical", "read", "list-open", "list-entry"
    std::filesystem::path path;   // the path that fails (empty: any)
    std::optional<std::optional<tavrin_vazi_lib::platform::WebViewRuntimeVersion>> version;

    int stat(const std::filesystem::path& p, struct stat& out) const override
    {
        return failing("stat", p) ? EACCES : ProfileSystem::stat(p, out);
    }
    int mkdir(const std::filesystem::path& p, mode_t mode) const override
    {
        return failing("mkdir", p) ? EACCES : ProfileSystem::mkdir(p, mode);
    }
    std::expected<std::filesystem::path, int> canonical(const std::filesystem::path& p) const override
    {
        if (failing("canonical", p))
            return std::unexpected(EACCES);
        return ProfileSystem::canonical(p);
    }
    std::expected<std::vector<std::string>, tavrin_vazi_lib::release_qa::ListFailure> list_directory(
        const std::filesystem::path& p) const override
    {
        if (failing("list-open", p))
            return std::unexpected(tavrin_vazi_lib::release_qa::ListFailure::Open);
        if (failing("list-entry", p))
            return std::unexpected(tavrin_vazi_lib::release_qa::ListFailure::Entry);
        return ProfileSystem::list_directory(p);
    }
    std::expected<std::string, int> read_up_to(int fd, std::size_t limit) const override
    {
        if (operation == "read")
            return std::unexpected(EIO);
        return ProfileSystem::read_up_to(fd, limit);
    }
    std::optional<tavrin_vazi_lib::platform::WebViewRuntimeVersion> webview_runtime_version() const override
    {
        return version ? *version : ProfileSystem::webview_runtime_version();
    }

private:
    bool failing(std::string_view op, const std::filesystem::path& p) const
    {
        return op == operation && (path.empty() || path == p);
    }
};

}
