/*
 * Builds the JSON form of a launch and implements a flag that tasks can wait on. Copies of a flag
 * share one mutex-guarded cell, which holds listeners until `set` takes them all and fires them.
 * Nothing here turns the flag back, so a later `notify` fires at once.
 */
#include "agents/child_agent_state.hpp"

namespace tavrin_vazi_lib::agents {

nlohmann::ordered_json launch_json(const ChildAgentLaunch& launch)
{
    nlohmann::ordered_json value;
    value["name"] = launch.name;
    value["registrationId"] = launch.registration_id;
    value["command"] = launch.command;
    value["args"] = launch.args;
    value["configPath"] = launch.config_path;
    value["toolNames"] = launch.tool_names;
    return value;
}

BroadcastFlag::BroadcastFlag()
    : m_cell(std::make_shared<Cell>())
{
}

void BroadcastFlag::set()
{
    std::vector<process::OneShotEvent> listeners;
    {
        std::lock_guard lock(m_cell->mutex);
        m_cell->value = true;
        ++m_cell->version;
        // Taken under the lock but fired after its release, so whatever an event wakes can use
        // this flag again.
        listeners.swap(m_cell->listeners);
    }
    for (auto& listener : listeners)
        listener.fire();
}

void BroadcastFlag::notify(process::OneShotEvent wake)
{
    {
        // Testing and queuing under one lock keeps a `set` from falling between them and leaving
        // `wake` unfired.
        std::lock_guard lock(m_cell->mutex);
        if (!m_cell->value) {
            // Waits that ended leave fired events behind; they are dropped here.
            std::erase_if(m_cell->listeners, [](const process::OneShotEvent& listener) { return listener.fired(); });
            m_cell->listeners.push_back(std::move(wake));
            return;
        }
    }
    wake.fire();
}

bool BroadcastFlag::is_set() const
{
    std::lock_guard lock(m_cell->mutex);
    return m_cell->value;
}

std::uint64_t BroadcastFlag::version() const
{
    std::lock_guard lock(m_cell->mutex);
    return m_cell->version;
}

const ChildAgentTarget* ChildAgentSession::target(std::string_view id) const
{
    // The result points into `targets` and is good only while that vector stays unchanged.
    for (const auto& candidate : targets)
        if (candidate.id == id)
            return &candidate;
    return nullptr;
}

}
