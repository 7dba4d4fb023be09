#pragma once

// What ties the children the process layer starts to the application's own life, however
// the application ends (a crash or SIGKILL included):
// - the kernel kills a child when the thread that started it ends (PR_SET_PDEATHSIG), so
//   children are started on one thread that lives as long as the process;
// - that signal reaches the child alone, so a small keeper process watches the application
//   and kills the process groups of the children still running when it is gone.

#include <functional>
#include <sys/types.h>

namespace tavrin_vazi_lib::process {

/// Runs `start` on the thread that starts children meant to end with the application, and
/// waits for it. That thread blocks every signal and never ends while the process lives.
/// In a copy of the process made by fork (which has none of the original's threads),
/// `start` runs on the calling thread.
void on_starting_thread(const std::function<void()>& start);

/// Asks the keeper to kill the process group `group` when the application is gone; the
/// keeper is started on the first call. Best effort: a keeper that cannot be started or
/// reached leaves the group to the child's own end (the kernel still kills the child).
void keep_group_until_exit(pid_t group);

/// Withdraws `group` from the keeper once its leader was reaped, so that a group id the
/// system may hand out again is never killed.
void release_group(pid_t group);

/// Starts the keeper unless it runs already. A start calls it before it makes its pipes:
/// the fork that makes the keeper copies the descriptors open at that moment, and a copy of
/// a child's end would keep that pipe open until the keeper has closed it.
void start_keeper();

/// The keeper's process id once it was started (0 before): a child of this process that is
/// none of the children it started itself.
pid_t keeper_process();

}
