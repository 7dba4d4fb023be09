#pragma once

// A helper request's private folder "tavrin-run-discovery-{uuid}" in the system temporary
// folder: the answer's schema and, for the Cursor agent, an isolated configuration. The
// folder is the user's alone (0700, files 0600), every file in it is made through the
// folder's own descriptor without following links, so nothing another user plants in a
// shared /tmp is written through; deletion never follows a link either.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/file_handle.hpp"
#include "run_discovery/run_discovery_state.hpp"

namespace tavrin_vazi_lib::run_discovery {

/// The three Cursor folders, in this order.
struct CursorIsolation {
    std::filesystem::path config;
    std::filesystem::path data;
    std::filesystem::path work;
};

class DiscoveryWorkspace {
public:
    /// Makes the folder with the run schema in "result-schema.json".
    static std::expected<DiscoveryWorkspace, std::string> create(std::shared_ptr<ActiveDiscovery> entry);

    DiscoveryWorkspace(DiscoveryWorkspace&&) noexcept = default;
    DiscoveryWorkspace& operator=(DiscoveryWorkspace&&) = delete;
    DiscoveryWorkspace(const DiscoveryWorkspace&) = delete;
    DiscoveryWorkspace& operator=(const DiscoveryWorkspace&) = delete;
    /// Deletes the folder unless it was retained or the provider's stop is unconfirmed.
    ~DiscoveryWorkspace();

    const std::filesystem::path& path() const { return m_path; }

    /// Replaces the schema with a title or preference run's own.
    std::expected<void, std::string> replace_schema(std::string_view schema);
    /// Makes the Cursor agent's isolated configuration, data and work folders and writes
    /// `config` as "cli-config.json" in the first.
    std::expected<CursorIsolation, std::string> prepare_cursor_config(const nlohmann::json& config);
    /// Deletes the folder after the request, or keeps it while the provider's stop is
    /// unconfirmed; the outcome also goes to the request's completion.
    std::expected<void, std::string> cleanup_after_request();

private:
    DiscoveryWorkspace(std::filesystem::path path, FileHandle folder, std::shared_ptr<ActiveDiscovery> entry);

    std::filesystem::path m_path;
    FileHandle m_folder;
    std::shared_ptr<ActiveDiscovery> m_entry;
    bool m_retained = false;
};

}
