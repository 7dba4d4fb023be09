#include "language_tools/prepare_project.hpp"

namespace tavrin_vazi_lib::language_tools {

boost::asio::awaitable<std::expected<std::optional<std::filesystem::path>, std::string>> prepare_project(
    SharedState&, std::filesystem::path, std::string)
{
    co_return std::optional<std::filesystem::path> {};
}

}
