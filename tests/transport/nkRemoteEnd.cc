/*
 * Runs one pipe end inside a child process. serve() reads a command line from the parent, applies
 * it to its nkMessagePipe and writes the answer back, until the link yields no more lines.
 * Commands run one after another on a single thread, so one that blocks holds up those behind it.
 * Sender and receiver both rebuild the payload with patternValue(), so its size alone is enough to
 * check it.
 */
#include "nkRemoteEnd.h"

#include <unistd.h>

#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>

#include <memory>
#include <sstream>

#include "nkLivenessFile.h"
#include "nkMessagePipe.h"

namespace {

std::string receiveReport(nkMessagePipe& end, std::uint32_t timeout) {
  std::string key;
  std::string value;
  nkPipeMessage message = nkPipeMessage::intoStrings(key, value);
  if (!end.receive(message, timeout)) return "0";
  // The value itself is not sent back, only its size and whether it equals the pattern of that
  // size: a 3-byte value has to be 7, 38, 69.
  return "1 " + key + " " + std::to_string(value.size()) + " " + (value == patternValue(value.size()) ? "1" : "0");
}

int serve(nkParentLink& link, const std::string& pipeName, nkPipeRole role) {
  auto end = std::make_unique<nkMessagePipe>(pipeName, role);
  nkLivenessFile stray;
  for (std::string line; link.readLine(line);) {
    std::istringstream command(line);
    std::string verb;
    command >> verb;
    if (verb == "open") {
      link.writeLine(end->open() ? "1" : "0");
    } else if (verb == "role") {
      link.writeLine(end->isSecondarySide() ? "secondary" : "primary");
    } else if (verb == "close") {
      // Destroys the old end before the new one is constructed; assigning the new one directly
      // would have both alive for a moment.
      end.reset();
      end = std::make_unique<nkMessagePipe>(pipeName, role);
      link.writeLine("closed");
    } else if (verb == "features") {
      link.writeLine(std::to_string(end->advertisedFeatures()));
    } else if (verb == "pending") {
      link.writeLine(std::to_string(end->pendingMessages()));
    } else if (verb == "send") {
      std::string key;
      std::size_t size = 0;
      command >> key >> size;
      const std::string value = patternValue(size);
      link.writeLine(end->sendData(key, value.data(), value.size(), 0) ? "1" : "0");
    } else if (verb == "receive") {
      std::uint32_t timeout = 0;
      command >> timeout;
      link.writeLine(receiveReport(*end, timeout));
    } else if (verb == "receive-then-report") {
      // Written before the receive, so that the parent can go on while this child waits; the
      // parent then has a second line to read for the same command.
      link.writeLine("waiting");
      link.writeLine(receiveReport(*end, 0));
    } else if (verb == "hold-slot") {
      int slot = 0;
      command >> slot;
      // Kept in a variable outside the loop, so that the file outlives this command.
      stray = nkLivenessFile::open(pipeName);
      stray.slot(static_cast<nkLivenessSlot>(slot)).lock();
      link.writeLine("held");
    } else if (verb == "hold-mutex") {
      namespace bip = boost::interprocess;
      bip::managed_shared_memory block(bip::open_only, pipeName.c_str());
      block.find<bip::interprocess_mutex>("mutex").first->lock();
      link.writeLine("held");
      // Never goes back to reading commands, so the mutex stays locked until the process is
      // killed.
      for (;;) ::pause();
    } else {
      link.writeLine("unknown command " + verb);
    }
  }
  return 0;
}

}  // namespace

std::string patternValue(std::size_t size) {
  std::string value(size, '\0');
  // The bytes repeat only after 251 places, a prime, so data shifted by a power of two does not
  // match.
  for (std::size_t i = 0; i < size; ++i) value[i] = static_cast<char>((i * 31 + 7) % 251);
  return value;
}

nkRemoteEnd::nkRemoteEnd(const std::string& pipeName, nkPipeRole role)
    : nkChildProcess([pipeName, role](nkParentLink& link) { return serve(link, pipeName, role); }) {}
