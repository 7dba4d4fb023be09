#include "desktop/spelling/spelling_defaults.hpp"

#include <atomic>

namespace tavrin_vazi_lib::spelling {

namespace {

std::atomic<bool> g_registered { false };

}

void register_spelling_defaults()
{
    g_registered.store(true, std::memory_order_release);
}

SpellingDefaults spelling_defaults()
{
    // Before registration nothing is switched on, which is also WebKit's own default.
    if (!g_registered.load(std::memory_order_acquire))
        return SpellingDefaults { .continuous_spell_checking = false };
    return SpellingDefaults {};
}

}
