#pragma once

#include <string>
#include <system_error>

// The pipe's own failures, for std::system_error beside errno. The transport raises
// these, or errno where the system gave one, and nothing else: callers decide by
// code. Each code also compares equal to the generic condition nearest to it
// (noPipe to std::errc::no_such_file_or_directory, anotherHost to address_in_use,
// ...), so a caller that asks in errno's terms gets the same answer.
enum class nkPipeErrc {
  peerGone = 1,         // the other side died or left
  stalled,              // the other side lives but moved nothing for the stall limit
  stopped,              // the stop flag rose
  chunkDropped,         // a chunk outside the format was refused
  noPipe,               // no pipe of the name, it vanished, or no end has it open
  hostLeft,             // the host of ours that served the pipe has left
  secondarySideTaken,   // a peer found another peer on the secondary side
  anotherHost,          // a host found a live host end of ours on the name
  alreadyOpen,          // the end is open already
  lockHeld,             // another process held a lock past the open's patience
  unfinishedObject,     // an object's maker stopped or died half-way
  objectsKeepChanging,  // the objects vanished or reappeared under every try
  noRoom,               // no room for another end, or for an object in the control block
  lockLost,             // a process died holding a lock of the pipe: no end can use it again
  objectsReplaced,      // an object at its name is no longer the one this end uses
  libraryFailure,       // the shared-object library failed on the pipe's objects
  otherVersion,         // the pipe's objects are of a layout of another build of ours
  nameTaken,            // an end that makes its own objects found one at the name
};

const std::error_category& nkPipeCategory() noexcept;
std::error_code make_error_code(nkPipeErrc code) noexcept;

namespace std {
template <>
struct is_error_code_enum<nkPipeErrc> : true_type {};
}  // namespace std

// Whether an end that met `code` can no longer move anything: the pipe is lost, and
// only a new open (new objects) serves again.
bool nkPipeLost(const std::error_code& code) noexcept;

// The failure of `code`, said as `what`.
[[noreturn]] void nkFailPipe(nkPipeErrc code, const std::string& what);
