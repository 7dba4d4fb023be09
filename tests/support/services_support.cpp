/*
 * Gives service tests two helpers: one makes a file of a given size from a short head, the other
 * runs a registered command from a plain synchronous test and blocks for its result. The registry
 * and the shared state are built on the first command and kept for the life of the process, so
 * what one command leaves in the state is still there for the next.
 */
#include "app/all_commands.hpp"
#include "support/services_support.hpp"

#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async_runtime.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/shared_state.hpp"

namespace tavrin_test {

namespace fs = std::filesystem;

void write_sized_file(const fs::path& path, std::uint64_t size, std::string_view head)
{
    write_file(path, head);
    // Growing the file adds zero bytes after the head; a size below the head's length would cut
    // the head.
    fs::resize_file(path, size);
}

tavrin_vazi_lib::CommandResult run_command(std::string_view name, const nlohmann::json& arguments)
{
    using namespace tavrin_vazi_lib;
    static const auto registry = [] {
        auto built = std::make_shared<CommandRegistry>();
        register_all_commands(*built);
        return built;
    }();
    static SharedState state;
    const TaskCommand* task = registry->task(name);
    if (task == nullptr)
        throw std::logic_error("command is not registered as a task");
    CommandInvocation invocation(std::string(name), "main", arguments, state);
    std::future<CommandResult> answer = boost::asio::co_spawn(
        AsyncRuntime::shared().executor(), (*task)(std::move(invocation)), boost::asio::use_future);
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        throw std::runtime_error("command did not answer");
    return answer.get();
}

}
