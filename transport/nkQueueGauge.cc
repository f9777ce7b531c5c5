#include "nkQueueGauge.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <utility>

#include "nkLibraryLayouts.h"
#include "nkPipeMessage.h"
#include "nkPipeObjects.h"

nkQueueGauge::nkQueueGauge(const std::string& queueName) {
  if (!nkQueueHeaderView::readable()) return;
  const std::size_t span = nkQueueHeaderView::mappedBytes();
  const int fd = ::shm_open(("/" + queueName).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return;
  struct stat status;
  const bool pipeQueue = [&] {
    try {
      nkCheckPipeDescriptor(fd, queueName, nkPipeObjectKind::Queue);
    } catch (...) {
      return false;
    }
    return ::fstat(fd, &status) == 0 && static_cast<std::size_t>(status.st_size) >= span;
  }();
  void* view = pipeQueue ? ::mmap(nullptr, span, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
  ::close(fd);
  if (view == MAP_FAILED) return;
  mapping = view;
  mapped = {status.st_dev, status.st_ino};
  const nkQueueHeaderView header(mapping);
  if (header.maxMessages() != kQueueDepth || header.maxMessageSize() != kQueueMessageSize) unmap();
}

nkQueueGauge::~nkQueueGauge() { unmap(); }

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

bool nkQueueGauge::roomLikely() const { return blind() || (count() < kQueueDepth && !lockHeld()); }

bool nkQueueGauge::messageLikely() const { return blind() || (count() > 0 && !lockHeld()); }
