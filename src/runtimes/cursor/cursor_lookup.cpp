#include "runtimes/cursor/cursor_lookup.hpp"

#include "runtimes/common/runtime_discovery.hpp"

namespace tavrin_vazi_lib::cursor {

// FIXME: the agent lookup's first form: the override variables and the search path only,
// without the cache, the home folder or the login shell.

boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> resolve_cursor_executable()
{
    auto value = env_value("TAVRIN_VAZI_CURSOR_PATH");
    if (!value)
        value = env_value("BRENVOLT_CURSOR_PATH");
    if (value) {
        if (is_regular_file_path(*value))
            co_return std::filesystem::path(*value);
        co_return std::unexpected(std::string(cursor_override_sentence));
    }
    for (const char* name : { "agent", "cursor-agent" }) {
        if (auto found = find_on_path(name))
            co_return *found;
    }
    co_return std::unexpected(std::string(cursor_not_found_sentence));
}

boost::asio::awaitable<void> clear_cursor_executable_cache()
{
    co_return;
}

}
