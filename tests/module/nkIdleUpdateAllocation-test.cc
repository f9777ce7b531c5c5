#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include "nkHostStandIn.h"
#include "nkMessagePipe.h"
#include "nkModuleHarness.h"

namespace {

std::atomic<std::size_t> allocations{0};

void* allocate(std::size_t size) {
  ++allocations;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  ++allocations;
  const auto align = static_cast<std::size_t>(alignment);
  if (void* memory = std::aligned_alloc(align, (size + align - 1) / align * align)) return memory;
  throw std::bad_alloc();
}

}  // namespace

// Every replaceable form, so that no sanitizer runtime's own definition is drawn in.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return allocateAligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t& tag) noexcept {
  return operator new(size, alignment, tag);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }

namespace {

TEST(nkIdleUpdateAllocation, UpdateWithNothingWaitingAllocatesNothing) {
  const std::string name = uniquePipeName();
  nkSharedObjectsGuard cleanup{name};
  nkLoadedModule module;
  ASSERT_TRUE(module.loaded()) << module.error();
  nkMessagePipeInterface* host = module.object();
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(host->open(name, true));
  nkMessagePipe peer(name);
  ASSERT_TRUE(peer.open());

  const std::size_t before = allocations.load();
  for (int call = 0; call < 1000; ++call) host->update();
  EXPECT_EQ(allocations.load() - before, 0u);

  // The counter sees the module's allocations: a reply allocates its strings.
  nkPipeMessage request("hasScene", "");
  ASSERT_TRUE(peer.send(request, 0));
  const std::size_t beforeReply = allocations.load();
  host->update();
  EXPECT_GT(allocations.load() - beforeReply, 0u);
  EXPECT_EQ(peer.pendingMessages(), 1u);
}

}  // namespace
