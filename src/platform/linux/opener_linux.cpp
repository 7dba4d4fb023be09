#include "platform/opener.hpp"

#include "platform/detached_start.hpp"

namespace tavrin_vazi_lib::platform {

Opener default_opener()
{
    if (find_program_on_path("xdg-open"))
        return { "xdg-open", {} };
    // GIO parses options, so "--" keeps a path from ever being read as one.
    return { "gio", { "open", "--" } };
}

std::expected<void, std::string> open_detached(const Opener& opener, const std::filesystem::path& target)
{
    std::vector<std::string> arguments = opener.leading_arguments;
    arguments.push_back(target.native());
    return start_detached(opener.program, arguments);
}

}
