/*
 * Ties the pipe's failure codes to the standard error machinery, so that they travel in
 * std::error_code and std::system_error like errno values. A code becomes an error_code by pairing
 * its number with the one category object, which supplies its text and its nearest generic
 * condition. nkFailPipe throws such a code, and nkPipeLost sorts the codes that end a pipe's use
 * from the rest.
 */
#include "nkPipeError.h"

namespace {

class nkPipeCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "nkpipe"; }

  // Neither switch has a default, so a compiler that checks enum switches can point out a code
  // without a case.
  std::string message(int value) const override {
    switch (static_cast<nkPipeErrc>(value)) {
      case nkPipeErrc::peerGone: return "the other side is gone";
      case nkPipeErrc::stalled: return "the other side made no progress for the stall limit";
      case nkPipeErrc::stopped: return "the end was asked to stop";
      case nkPipeErrc::chunkDropped: return "a chunk outside the format was dropped";
      case nkPipeErrc::noPipe: return "no such pipe";
      case nkPipeErrc::hostLeft: return "the pipe's host has left";
      case nkPipeErrc::secondarySideTaken: return "the secondary side is taken";
      case nkPipeErrc::anotherHost: return "another host has the pipe open";
      case nkPipeErrc::alreadyOpen: return "the end is open already";
      case nkPipeErrc::lockHeld: return "a lock of the pipe is held past the open's patience";
      case nkPipeErrc::unfinishedObject: return "an object of the pipe is unfinished";
      case nkPipeErrc::objectsKeepChanging: return "the pipe's objects keep changing";
      case nkPipeErrc::noRoom: return "no room in the pipe";
      case nkPipeErrc::lockLost: return "a lock of the pipe was lost with its holder";
      case nkPipeErrc::objectsReplaced: return "an object of the pipe was replaced";
      case nkPipeErrc::libraryFailure: return "the shared-object library failed";
      case nkPipeErrc::otherVersion: return "the pipe's objects are of another version";
      case nkPipeErrc::nameTaken: return "an object of the pipe exists already";
    }
    // An error_code can carry any int: 99 gives "unknown pipe error 99".
    return "unknown pipe error " + std::to_string(value);
  }

  // Comparing a code with a std::errc value comes through here. Several codes may share a
  // condition: stalled, lockHeld and unfinishedObject all equal timed_out, so a caller that must
  // tell them apart compares with nkPipeErrc.
  std::error_condition default_error_condition(int value) const noexcept override {
    switch (static_cast<nkPipeErrc>(value)) {
      case nkPipeErrc::peerGone: return std::errc::connection_reset;
      case nkPipeErrc::stalled: return std::errc::timed_out;
      case nkPipeErrc::stopped: return std::errc::interrupted;
      case nkPipeErrc::chunkDropped: return std::errc::bad_message;
      case nkPipeErrc::noPipe:
      case nkPipeErrc::hostLeft: return std::errc::no_such_file_or_directory;
      case nkPipeErrc::secondarySideTaken: return std::errc::device_or_resource_busy;
      case nkPipeErrc::anotherHost: return std::errc::address_in_use;
      case nkPipeErrc::alreadyOpen: return std::errc::already_connected;
      case nkPipeErrc::lockHeld:
      case nkPipeErrc::unfinishedObject: return std::errc::timed_out;
      case nkPipeErrc::objectsKeepChanging: return std::errc::resource_unavailable_try_again;
      case nkPipeErrc::noRoom: return std::errc::no_space_on_device;
      case nkPipeErrc::lockLost: return std::errc::state_not_recoverable;
      case nkPipeErrc::objectsReplaced: return std::errc::no_such_file_or_directory;
      case nkPipeErrc::libraryFailure:
      case nkPipeErrc::otherVersion: return std::errc::protocol_error;
      case nkPipeErrc::nameTaken: return std::errc::file_exists;
    }
    // An unknown value keeps this category and so equals no std::errc.
    return std::error_condition(value, *this);
  }
};

}  // namespace

const std::error_category& nkPipeCategory() noexcept {
  // Categories compare by address, so there must be a single object; it is made at the first call,
  // which lets static initialisers elsewhere use it.
  static const nkPipeCategoryImpl category;
  return category;
}

// The is_error_code_enum specialisation lets std::error_code convert from nkPipeErrc by calling
// this.
std::error_code make_error_code(nkPipeErrc code) noexcept { return {static_cast<int>(code), nkPipeCategory()}; }

bool nkPipeLost(const std::error_code& code) noexcept {
  // Number and category must both match, so a system errno of 14 is not taken for lockLost, whose
  // value is also 14.
  return code == nkPipeErrc::lockLost || code == nkPipeErrc::objectsReplaced || code == nkPipeErrc::libraryFailure;
}

void nkFailPipe(nkPipeErrc code, const std::string& what) { throw std::system_error(code, what); }
