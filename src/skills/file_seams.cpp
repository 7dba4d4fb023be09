/*
 * Keeps one process-wide hook behind a mutex, with an atomic flag in front so that reaching a
 * point takes no lock while no hook is installed.
 */
#include "skills/file_seams.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace tavrin_vazi_lib::skills::file_seams {

namespace {

std::mutex seam_mutex;
std::shared_ptr<const Seam> installed;
std::atomic<bool> any { false };

}

void install(Seam seam)
{
    std::lock_guard lock(seam_mutex);
    installed = seam ? std::make_shared<const Seam>(std::move(seam)) : nullptr;
    any.store(installed != nullptr, std::memory_order_release);
}

int reach(std::string_view point)
{
    if (!any.load(std::memory_order_acquire))
        return 0;
    // The copy keeps the seam alive and lets it run outside the lock.
    std::shared_ptr<const Seam> seam;
    {
        std::lock_guard lock(seam_mutex);
        seam = installed;
    }
    return seam ? (*seam)(point) : 0;
}

}
