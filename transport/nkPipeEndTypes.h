#pragma once

#include <chrono>

#include "nkTimeout.h"

// The small values a pipe end answers with, shared by its parts and its users.

// Why the last send, sendData or receive of an end returned.
enum class nkWaitEnd {
  Completed,      // the whole message moved
  Deadline,       // a chunk's timeout passed
  OtherSideGone,  // the other side is known to have died or left
  Stalled,        // the other side lives but made no progress for the stall limit
  Stopped,        // the stop flag was raised
  Dropped,        // the message in progress was refused and no further chunk waits
};

// What this end can tell about the other side. Unknown: it shows none of our ends'
// evidence (a wire-only end); every wait treats it as alive.
enum class nkLiveness { Alive, Dead, Unknown };

// What an end is for. Any: an end as the wire describes it, nothing more (a raw end,
// for tests and tools). Host: the one host of the name; it refuses to open beside a
// live host end of ours, takes the leftovers of an earlier host away and clears a
// departed peer's traces. Peer: joins only a pipe that exists, and only as its
// secondary side, and drops whatever the host had queued before it came. Channel: the
// host of a private channel of ours, as Host, on objects it makes itself: it refuses a
// name where any object of the pipe exists.
enum class nkPipeRole { Any, Host, Peer, Channel };

// How long an open waits for a lock that another process holds (the gate, "mutex",
// its side's lock, a queue's own lock) before it fails: an end stopped inside its own
// open or close, or a lock planted by a process that can only read the objects, must
// not hold every other end for ever.
inline constexpr nkTimeout kPipeOpenPatience = nkTimeout::of(std::chrono::milliseconds(2000));
