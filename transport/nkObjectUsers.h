#pragma once

#include <sys/types.h>

#include <vector>

// Who uses a shared object, in the kernel's own words. Every end of a pipe, ours or
// one written from the wire format alone, maps the control block (shared) for as long
// as it is attached, and /proc/<pid>/maps lists each mapping with the device and
// inode of the file behind it (nkProcessMaps.h). So the OS can tell that nobody but
// the caller uses an object any more, whatever "ref" says, or that somebody still
// does: an end being made, whose count is not in "ref" yet. A look reads every
// process's maps, a few milliseconds with a few hundred processes: it is for the
// decisions of an open, a close, a clean-up or a wait that sees no progress, never
// for a poll.
//
// What a look does and does not see:
// - Objects are matched by device and inode, never by name: a mapping of an object
//   removed from its name ("(deleted)") still counts, one of another object made at
//   the same name does not.
// - It reads /proc/<pid> of every process, not of every thread: the threads of a
//   process share its mappings.
// - In the caller's process, the mappings that hold one of `ownMappings` are the
//   caller's; any other mapping of the object there (another end in this process)
//   is a user like any other.
// - A process that exits during the look maps nothing; one that starts during it
//   and maps the object is an end opening now, which counts itself in only under the
//   locks the deciding caller holds. A process id reused meanwhile names a process
//   that exists now, which is all a look asks about.
// - Maps it may not read (another user's process, a non-dumpable one, one with
//   privileges beyond the caller's), processes /proc hides (hidepid) and processes of
//   other PID namespaces are asked about through the kernel's count of the mappings
//   of the object's first page (nkPageMappings.h). Where that count cannot be had
//   and some maps could not be read, the answer is Unknown, and Unknown counts as in
//   use. Other PID namespaces are then out of sight.
// - Descriptors are not looked at: a process that holds the object open without
//   mapping it is either an end of ours (its liveness locks tell), or an end between
//   making the object and mapping it, when the object is still unfinished (the
//   library's mark tells), or an end between opening a finished object by name and
//   mapping it, which no look can tell from one that opens just after it.
// - A forked child maps what its parent mapped until it execs or exits, so it counts
//   as a user meanwhile.
enum class nkObjectUse {
  Unused,   // no process maps the object, beyond the caller's own mappings
  InUse,    // a process maps it (another mapping in the caller's own process too)
  Unknown,  // some maps could not be read and nothing else could tell: counts as in use
};

// The whole machine's answer for the object open at `fd` (read-only will do);
// `ownMappings` are addresses inside the caller's own mappings of it. With `users`,
// every process is read and the ids of those that map it are given, this one's too
// when another mapping in it does (as /proc names them).
nkObjectUse nkObjectUsers(int fd, const std::vector<const void*>& ownMappings = {},
                          std::vector<pid_t>* users = nullptr);
