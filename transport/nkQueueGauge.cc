/*
 * Maps the head of a queue's file read-only and answers from it without taking the lock. The
 * constructor ends either with a checked mapping or blind, which a null mapping marks. Later
 * questions test for that first, then read the live header afresh, so two answers in a row may
 * differ.
 */
#include "nkQueueGauge.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstddef>
#include <system_error>
#include <utility>

#include "nkLibraryLayouts.h"
#include "nkPipeMessage.h"
#include "nkPipeObjects.h"
#include "nkSharedMemoryFile.h"

nkQueueGauge::nkQueueGauge(const std::string& queueName) {
  if (!nkQueueHeaderView::readable()) return;
  const std::size_t span = nkQueueHeaderView::mappedBytes();
  std::error_code error;
  const nkSharedMemoryFile file = nkSharedMemoryFile::open(queueName, O_RDONLY, error);
  if (error) return;
  struct stat status;
  const bool pipeQueue = [&] {
    try {
      nkCheckPipeDescriptor(file.descriptor(), queueName, nkPipeObjectKind::Queue);
    } catch (...) {
      return false;
    }
    // Touching mapped pages past the file's end raises SIGBUS, so a file shorter than the header
    // is refused before mapping.
    return ::fstat(file.descriptor(), &status) == 0 && static_cast<std::size_t>(status.st_size) >= span;
  }();
  void* view = pipeQueue ? ::mmap(nullptr, span, PROT_READ, MAP_SHARED, file.descriptor(), 0) : MAP_FAILED;
  if (view == MAP_FAILED) return;
  mapping = view;
  // `status` is filled by now: pipeQueue is true only once fstat succeeded.
  mapped = {status.st_dev, status.st_ino};
  const nkQueueHeaderView header(mapping);
  if (header.maxMessages() != kQueueDepth || header.maxMessageSize() != kQueueMessageSize) unmap();
}

nkQueueGauge::~nkQueueGauge() { unmap(); }

// Leaves the source blind, so that its destructor does not unmap the same pages again.
nkQueueGauge::nkQueueGauge(nkQueueGauge&& other) noexcept
    : mapping(std::exchange(other.mapping, nullptr)), mapped(std::exchange(other.mapped, {})) {}

nkQueueGauge& nkQueueGauge::operator=(nkQueueGauge&& other) noexcept {
  if (this != &other) {
    unmap();
    mapping = std::exchange(other.mapping, nullptr);
    mapped = std::exchange(other.mapped, {});
  }
  return *this;
}

void nkQueueGauge::unmap() noexcept {
  if (mapping) ::munmap(mapping, nkQueueHeaderView::mappedBytes());
  mapping = nullptr;
  mapped = {};
}

std::uint64_t nkQueueGauge::count() const { return blind() ? kUnknown : nkQueueHeaderView(mapping).count(); }

bool nkQueueGauge::lockHeld() const { return !blind() && nkQueueHeaderView(mapping).lock().held; }

bool nkQueueGauge::lockLost() const { return !blind() && nkQueueHeaderView(mapping).lock().lost; }

// kUnknown is the largest 64-bit value, so without the blind() test a blind gauge would never
// report room.
bool nkQueueGauge::roomLikely() const { return blind() || (count() < kQueueDepth && !lockHeld()); }

bool nkQueueGauge::messageLikely() const { return blind() || (count() > 0 && !lockHeld()); }
