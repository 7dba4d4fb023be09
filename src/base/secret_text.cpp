#include "base/secret_text.hpp"

#include <cstring>

namespace tavrin_vazi_lib {

void wipe_bytes(void* data, std::size_t size)
{
    if (data != nullptr && size > 0)
        explicit_bzero(data, size);
}

void wipe(std::string& text)
{
    // The bytes past the size may still hold an older, longer value.
    wipe_bytes(text.data(), text.capacity());
    text.clear();
}

void wipe(std::optional<std::string>& text)
{
    if (text)
        wipe(*text);
    text.reset();
}

void wipe(std::vector<std::string>& texts)
{
    for (auto& text : texts)
        wipe(text);
    texts.clear();
}

}
