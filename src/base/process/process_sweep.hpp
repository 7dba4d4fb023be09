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

/// `kill_groups_and_descendants` for one group, from within the application: callers are
/// taken one at a time (the sweep's room is shared).
void sweep_group(pid_t group);

/// Kills the group `group` leads and everything below it, reading the whole process table
/// only when it must. The group is stopped, then the leader's descendants are followed
/// through the child lists of their threads: when each of them is still in the group (and
/// the leader leads no session), the group's kill alone ends them all and the table is not
/// read. When one has left the group, or a child list cannot be read, `sweep_group` runs
/// first. Members of the group whose parent has already ended die with the group; what such
/// a member started outside the group is reached only by the whole sweep. The group is to
/// be led by an unreaped child of the caller. Answers whether the group's kill was delivered.
bool kill_group_tree(pid_t group);

}
