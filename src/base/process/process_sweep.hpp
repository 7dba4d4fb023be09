#pragma once

// The last sweep of the keeper (see child_lifetime.hpp): what it kills once the application
// is gone. A program may start work outside its own process group (a tool command in a
// session of its own, say), so killing the groups alone would leave that work running; the
// sweep follows the parent links of the system's process table instead.

#include <cstddef>
#include <sys/types.h>

namespace tavrin_vazi_lib::process {

/// Kills each process group of `groups` (a group's id is its leader's process id) and every
/// process below them: the leaders' descendants, and what stays in a group or session one
/// of those leads. Everything found is stopped first, top down, and the process table read
/// again until it holds nothing new, so nothing can start a process the sweep would miss;
/// then all of it is killed. Uses system calls alone (no allocation, no locks), so a fork of
/// a threaded process may run it. Best effort: what cannot be read or signalled is passed.
void kill_groups_and_descendants(const pid_t* groups, std::size_t count) noexcept;

}
