#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin_vazi_lib {

/// Overwrites `size` bytes at `data` with zeros in a way the compiler keeps.
void wipe_bytes(void* data, std::size_t size);

/// Zeroes every byte the string holds (its whole capacity) and empties it, so a secret it
/// held does not stay behind in freed memory.
void wipe(std::string& text);
void wipe(std::optional<std::string>& text);
void wipe(std::vector<std::string>& texts);

/// A string that holds a secret: every copy wipes its bytes when it is dropped or given a
/// new value.
class SecretText : public std::string {
public:
    SecretText() = default;
    SecretText(std::string text)
        : std::string(std::move(text))
    {
    }
    SecretText(const SecretText&) = default;
    SecretText(SecretText&& other) noexcept
        : std::string(std::move(static_cast<std::string&>(other)))
    {
    }
    SecretText& operator=(const SecretText& other)
    {
        if (this != &other) {
            wipe(*this);
            std::string::operator=(other);
        }
        return *this;
    }
    SecretText& operator=(SecretText&& other) noexcept
    {
        if (this != &other) {
            wipe(*this);
            std::string::operator=(std::move(static_cast<std::string&>(other)));
        }
        return *this;
    }
    ~SecretText() { wipe(*this); }
};

/// Wipes a secret held by a local when the scope ends, however it ends.
template<typename T>
class WipedOnExit {
public:
    explicit WipedOnExit(T& held)
        : m_held(&held)
    {
    }
    WipedOnExit(const WipedOnExit&) = delete;
    WipedOnExit& operator=(const WipedOnExit&) = delete;
    ~WipedOnExit() { wipe(*m_held); }

private:
    T* m_held;
};

/// What a shared value does when its last holder drops it: secrets are wiped, the rest
/// left as they are.
template<typename T>
void forget_value(T&)
{
}
inline void forget_value(std::string& text) { wipe(text); }
inline void forget_value(std::optional<std::string>& text) { wipe(text); }

}
