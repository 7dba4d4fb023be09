#include "agents/bridge_root.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "release_qa/release_qa.hpp"

namespace tavrin_vazi_lib::agents {

std::expected<std::filesystem::path, std::string> bridge_root()
{
    auto app_data = release_qa::app_data_dir();
    if (!app_data)
        return std::unexpected(fmt::format("Could not resolve Tavrin Zedi app data: {}", app_data.error()));
    auto folder = *app_data / "child-agents" / std::to_string(::getpid());
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return std::unexpected(fmt::format("Could not create the sub-agent bridge directory: {}", error.message()));
    return folder;
}

}
