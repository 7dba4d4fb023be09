/*
 * Resolves and creates the private folder of the running process, under which bridge registrations
 * can be kept.
 */
#include "agents/bridge_root.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "base/private_files.hpp"
#include "release_qa/release_qa.hpp"

namespace tavrin_vazi_lib::agents {

std::expected<std::filesystem::path, std::string> bridge_root()
{
    auto app_data = release_qa::app_data_dir();
    if (!app_data)
        return std::unexpected(fmt::format("Could not resolve Tavrin Zedi app data: {}", app_data.error()));
    // The process id separates instances running at once: process 4321 uses child-agents/4321.
    auto folder = *app_data / "child-agents" / std::to_string(::getpid());
    if (auto created = create_private_folders(folder); !created)
        return std::unexpected(fmt::format("Could not create the sub-agent bridge directory: {}", created.error().message()));
    return folder;
}

}
