/*
 * Opens the output of a command, writes its bytes and decides at the end whether the file stays.
 * The constructor opens the path, or takes over standard output, for which the path member is kept
 * empty and which is not closed here. write loops until all bytes are gone, going through
 * waitForRoom whenever the descriptor is full. commit has to come last: without it the destructor
 * takes the output for failed and unlinks a regular file.
 */
#include "nkOutputFile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "nkToolContext.h"

namespace {

using Clock = std::chrono::steady_clock;

// Nothing tells a writer when a FIFO gets its reader, so the open is tried again this often.
constexpr std::chrono::milliseconds kReaderLookInterval(5);

}  // namespace

std::string nkOutputName(const std::string& path) { return path == "-" ? "standard output" : path; }

nkOutputFile::nkOutputFile(const std::string& filePath, std::chrono::milliseconds waitBound)
    : path(filePath == "-" ? "" : filePath), shownName(nkOutputName(filePath)), patience(waitBound) {
  if (path.empty()) {
    descriptor = STDOUT_FILENO;
  } else {
    open(path);
  }
  if (::isatty(descriptor)) {
    // A constructor that throws gets no destructor call, so the named descriptor is closed here.
    if (!path.empty()) ::close(descriptor);
    throw nkToolUsageError(shownName + " is a terminal, where binary output would garble the screen; name a file or "
                           "send it to a program with |");
  }
  struct stat status;
  // Decided from the open descriptor, not the name. Standard output redirected to a file has an
  // empty path, so it is not removed.
  removeUnlessCommitted = !path.empty() && ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
}

nkOutputFile::~nkOutputFile() {
  if (committed || path.empty()) return;
  ::close(descriptor);
  if (removeUnlessCommitted) ::unlink(path.c_str());
}

// Without O_NONBLOCK the open of a FIFO would wait for a reader for ever.
void nkOutputFile::open(const std::string& filePath) {
  const Clock::time_point giveUp = Clock::now() + patience;
  for (;;) {
    descriptor = ::open(filePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (descriptor >= 0) return;
    if (errno == EINTR) continue;
    struct stat status;
    // ENXIO has other causes, such as a socket at the path, so only a FIFO is tried again.
    const bool fifoWithoutReader = errno == ENXIO && ::stat(filePath.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
    if (!fifoWithoutReader) fail("create");
    // With zero patience the deadline is ignored and the look for a reader goes on without limit.
    if (patience.count() > 0 && Clock::now() >= giveUp) failWaiting("no reader opened it");
    std::this_thread::sleep_for(kReaderLookInterval);
  }
}

void nkOutputFile::write(const void* bytes, std::size_t size) {
  const auto* next = static_cast<const char*>(bytes);
  while (size > 0) {
    // A pipe may take only part: if 65536 of 100000 bytes go, the next round offers the remaining
    // 34464.
    const ssize_t wrote = ::write(descriptor, next, size);
    if (wrote > 0) {
      next += wrote;
      size -= static_cast<std::size_t>(wrote);
    } else if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waitForRoom();
    } else if (wrote < 0 && errno != EINTR) {
      fail("write");
    }
  }
}

void nkOutputFile::waitForRoom() {
  // Standard output is the caller's to bound; a named file waits at most the patience.
  const int bound = path.empty() || patience.count() == 0 ? -1 : static_cast<int>(patience.count());
  pollfd ready = {descriptor, POLLOUT, 0};
  int events;
  do {
    events = ::poll(&ready, 1, bound);
  } while (events < 0 && errno == EINTR);
  if (events < 0) fail("write");
  // A positive count can also mean POLLERR, when the reader has gone; the next write then meets
  // that error.
  if (events == 0) failWaiting("its reader took nothing");
}

void nkOutputFile::commit() {
  // Set before the close, because the destructor still runs when fail throws below and would
  // otherwise close the descriptor a second time.
  committed = true;
  if (path.empty()) return;
  if (::close(descriptor) != 0) {
    if (removeUnlessCommitted) ::unlink(path.c_str());
    fail("write");
  }
}

void nkOutputFile::fail(const char* what) const {
  throw nkToolFileError(std::string("cannot ") + what + " " + shownName + ": " + std::strerror(errno));
}

void nkOutputFile::failWaiting(const char* what) const {
  throw nkToolFileError("cannot write " + shownName + ": " + what + " within " + std::to_string(patience.count()) +
                        " ms (--timeout)");
}
