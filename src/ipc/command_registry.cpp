/*
 * Keeps command bodies in one map per kind, after check_entry has compared the name and kind with
 * the command table. Lookups answer a null pointer for an unregistered name, which CommandHandler
 * treats as not found. The maps have no lock, so registration has to be finished before other
 * threads look commands up.
 */
#include "ipc/command_registry.hpp"

#include <stdexcept>

#include "ipc/command_table.hpp"

namespace tavrin_vazi_lib {

namespace {

void check_entry(std::string_view name, CommandKind kind)
{
    auto entry = find_command(name);
    if (!entry)
        throw std::logic_error(fmt::format("command {} is not in the command table", name));
    if (entry->kind != kind)
        throw std::logic_error(fmt::format("command {} is registered with the wrong kind", name));
}

}

void CommandRegistry::add_direct(std::string_view name, DirectCommand command)
{
    check_entry(name, CommandKind::Direct);
    if (!m_direct.emplace(std::string(name), std::move(command)).second)
        throw std::logic_error(fmt::format("command {} is registered twice", name));
}

void CommandRegistry::add_task(std::string_view name, TaskCommand command, TaskPlace place)
{
    check_entry(name, CommandKind::Task);
    if (!m_task.emplace(std::string(name), std::move(command)).second)
        throw std::logic_error(fmt::format("command {} is registered twice", name));
    // Only places other than the runtime are stored; task_place answers Runtime for a name missing
    // here.
    if (place != TaskPlace::Runtime)
        m_places.emplace(std::string(name), place);
}

const DirectCommand* CommandRegistry::direct(std::string_view name) const
{
    auto found = m_direct.find(std::string(name));
    // The pointer stays valid while the registry lives: rehashing does not move map elements and
    // nothing here erases them.
    return found == m_direct.end() ? nullptr : &found->second;
}

const TaskCommand* CommandRegistry::task(std::string_view name) const
{
    auto found = m_task.find(std::string(name));
    return found == m_task.end() ? nullptr : &found->second;
}

TaskPlace CommandRegistry::task_place(std::string_view name) const
{
    auto found = m_places.find(std::string(name));
    return found == m_places.end() ? TaskPlace::Runtime : found->second;
}

}
