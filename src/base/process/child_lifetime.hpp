#pragma once

// What ties the children the process layer starts to the application's own life, however
// the application ends (a crash or SIGKILL included):
// - the kernel signals a child when the thread that started it ends (PR_SET_PDEATHSIG), so
//   children are started on one thread that lives as long as the process;
// - that signal reaches the child alone, so a small keeper process watches the application
//   and, when it is gone, kills the process groups of the children still running and every
//   process below them (see process_sweep.hpp);
// - a child the keeper knows of is stopped by that signal rather than killed: a killed
//   child's own children would move to another parent before the keeper could find them, a
//   stopped one keeps them linked and starts nothing more until the keeper kills it. The
//   child tells the keeper itself, before it sets the signal, so no stopped child is ever
//   unknown to the keeper.

#include <chrono>
#include <functional>
#include <sys/types.h>

namespace tavrin_vazi_lib::process {

/// Runs `start` on the thread that starts children meant to end with the application, and
/// waits for it. That thread blocks every signal and never ends while the process lives.
/// In a copy of the process made by fork (which has none of the original's threads),
/// `start` runs on the calling thread.
void on_starting_thread(const std::function<void()>& start);

/// Runs `start` on the starting thread (as `on_starting_thread`) for a child that leads its
/// own group, which the keeper is to kill, with everything below it, when the application
/// is gone. `start` gets the keeper's end of its pipe (-1 when no keeper runs), on which the
/// child announces its own group (`announce_to_keeper`) before it sets its death signal, and
/// answers the child's process id (0 or less when none was started). The keeper's start is
/// left to `start_keeper`. Best effort: a child the keeper does not hear of is left to its
/// own end (the kernel still kills it).
void start_kept_child(const std::function<pid_t(int keeper_records)>& start);

/// In a child between its fork and its exec (system calls only): tells the keeper on
/// `keeper_records` to kill the group the calling process leads. Answers whether the keeper
/// has it; only then may the child be stopped, rather than killed, by its death signal (see
/// the file comment). A negative `keeper_records` answers false.
bool announce_to_keeper(int keeper_records) noexcept;

/// In a child that announced itself and fails before its exec: withdraws its group again.
void withdraw_from_keeper(int keeper_records) noexcept;

/// Withdraws `group` from the keeper once its leader was reaped, so that a group id the
/// system may hand out again is never killed.
void release_group(pid_t group);

/// Starts the keeper unless it runs already. A start calls it before it makes its pipes:
/// the fork that makes the keeper copies the descriptors open at that moment, and a copy of
/// a child's end would keep that pipe open until the keeper has closed it.
void start_keeper();

/// At the application's ordered exit, before the runtimes are stopped one by one: lets the
/// keeper kill the kept groups and everything below them now, while their trees are whole
/// (a stop of a group alone leaves what a child started in a session of its own), and waits
/// for it up to `limit`. No keeper is started after this.
void end_kept_children(std::chrono::milliseconds limit);

/// The keeper's process id once it was started (0 before): a child of this process that is
/// none of the children it started itself.
pid_t keeper_process();

}
