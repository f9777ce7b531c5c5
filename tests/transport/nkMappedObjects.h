#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "nkChildProcess.h"
#include "nkPipeObjects.h"

// Shared objects the size of a control block, and child processes that map them, for
// the tests of who maps what.
constexpr std::size_t kMappedObjectSize = 4096;
constexpr uid_t kNobody = 65534;

// An object of this test's own, with content in its first page as a control block
// has, removed when the test ends. The test process only holds a descriptor: its
// forked children would inherit a mapping.
class nkScopedObject {
 public:
  explicit nkScopedObject(mode_t mode = 0600);
  ~nkScopedObject();
  nkScopedObject(const nkScopedObject&) = delete;
  nkScopedObject& operator=(const nkScopedObject&) = delete;

  std::string name;
  int fd = -1;
  nkObjectIdentity identity;
};

// The object behind `fd` mapped shared (or private), read and write; throws on failure.
void* nkMapObject(int fd, bool shared = true);
// Reads the first byte, so that the mapping holds the page.
void nkTouch(const void* mapping);

// Drops every id to `user` and stays readable to it.
void nkBecomeUser(uid_t user);

// A child that opens the object by name and maps it, says "mapped" and keeps the
// mapping until its input ends; optionally as another user, non-dumpable, private,
// without ever touching what it mapped, or with many mappings of its own listed
// before it.
struct nkMapperOptions {
  bool dumpable = true;
  uid_t user = 0;  // 0: the test's own
  bool touches = true;
  bool shared = true;
  int padding = 0;  // anonymous mappings made after the object, at lower addresses
};
class nkMapper : public nkChildProcess {
 public:
  explicit nkMapper(const std::string& name, nkMapperOptions options = {});
};

// Whether the kernel's count of a page's mappings may be read here: by root, while
// no swap area is on.
bool nkPageCountable();
