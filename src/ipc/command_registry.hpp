#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "ipc/command.hpp"

namespace tavrin_vazi_lib {

/// A command that runs to completion on the main thread.
using DirectCommand = std::function<CommandResult(const CommandInvocation&)>;
/// A command that runs as a task of the asynchronous runtime.
using TaskCommand = std::function<boost::asio::awaitable<CommandResult>(CommandInvocation)>;

/// Where a task command starts. A command whose whole work is one body on the blocking pool
/// starts there and answers from there: the hops to the runtime and back cost more than
/// a small body.
enum class TaskPlace { Runtime, BlockingPool };

/// The commands that are really built, by name. Only names of the command table can be
/// registered, each with the kind the table gives it; a name that nobody registered is
/// answered "Command {} not found".
class CommandRegistry {
public:
    /// Registering a name that is not in the table, with the other kind, or twice is a
    /// programming error and throws std::logic_error at start-up.
    void add_direct(std::string_view name, DirectCommand command);
    void add_task(std::string_view name, TaskCommand command, TaskPlace place = TaskPlace::Runtime);

    const DirectCommand* direct(std::string_view name) const;
    const TaskCommand* task(std::string_view name) const;
    TaskPlace task_place(std::string_view name) const;

private:
    std::unordered_map<std::string, DirectCommand> m_direct;
    std::unordered_map<std::string, TaskCommand> m_task;
    std::unordered_map<std::string, TaskPlace> m_places;
};

}
