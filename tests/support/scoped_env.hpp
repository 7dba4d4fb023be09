#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace tavrin_test {

/// Sets or unsets environment variables for one test and puts back what they were when it
/// goes, however often each was changed.
class ScopedEnv {
public:
    ScopedEnv() = default;
    /// One variable; a null value unsets it.
    ScopedEnv(const char* name, const char* value)
    {
        if (value)
            set(name, value);
        else
            unset(name);
    }
    ~ScopedEnv()
    {
        for (const auto& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::string& name, const std::string& value)
    {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name)
    {
        remember(name);
        ::unsetenv(name.c_str());
    }

private:
    void remember(const std::string& name)
    {
        if (m_saved.contains(name))
            return;
        const char* value = std::getenv(name.c_str());
        m_saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> m_saved;
};

}
