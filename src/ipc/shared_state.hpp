#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace tavrin_vazi_lib {

/// The process's shared state objects, one per type, reached by type from any thread.
/// Objects are registered once and never replaced or removed; the table only grows.
class SharedState {
public:
    /// Registers the object for its type. Answers false (and keeps the first object)
    /// when an object of that type is already registered.
    template<typename T>
    bool manage(std::shared_ptr<T> object)
    {
        std::lock_guard lock(m_mutex);
        return m_objects.try_emplace(std::type_index(typeid(T)), std::move(object)).second;
    }

    /// The object of that type, or null when none has been registered (yet).
    template<typename T>
    std::shared_ptr<T> try_get() const
    {
        std::lock_guard lock(m_mutex);
        auto found = m_objects.find(std::type_index(typeid(T)));
        if (found == m_objects.end())
            return nullptr;
        return std::static_pointer_cast<T>(found->second);
    }

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_objects;
};

}
