#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "nkPipeObjects.h"

// One process's shared mappings of a file, as /proc/<pid>/maps tells them, matched by
// the file's device and inode. Only shared mappings count: a private copy of an
// object is no end of a pipe. The kernel answers a query per shared mapping
// (PROCMAP_QUERY, Linux 6.11 on) at a fraction of the cost of writing the text, so a
// reader asks that way where it can and reads the text where the kernel refuses.

// One line of the text: "start-end perms offset major:minor inode [path]", the numbers
// in hexadecimal but the inode; false for a line of another form.
struct nkMapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  bool shared = false;       // perms end in "s"
  std::uint64_t offset = 0;  // in the file, of `start`
  unsigned int major = 0;
  unsigned int minor = 0;
  std::uint64_t inode = 0;
};
bool nkParseMapsLine(std::string_view line, nkMapping& mapping);
// Whether the mapping is of the object: the kernel prints the device as the major and
// minor numbers that stat's st_dev encodes.
bool nkMapsObject(const nkMapping& mapping, const nkObjectIdentity& object);

enum class nkMapsReading { Query, Text };

// What one process's maps say of an object. NoMapping also for a process that does
// not exist (any more) or has no memory (a kernel thread, a process exiting).
enum class nkProcessMapping { NoMapping, Maps, Unreadable };

// Reads the maps of one process after another with one buffer. Not for threads: the
// threads of a process share its maps.
class nkMapsReader {
 public:
  explicit nkMapsReader(nkMapsReading preferred = nkMapsReading::Query);
  ~nkMapsReader();
  nkMapsReader(const nkMapsReader&) = delete;
  nkMapsReader& operator=(const nkMapsReader&) = delete;

  // Whether process `pid`, as /proc names it, holds a shared mapping of the object
  // other than those that hold an address of `own`.
  nkProcessMapping look(std::string_view pid, const nkObjectIdentity& object, const std::vector<const void*>& own);
  // Text once the kernel refused a query.
  nkMapsReading reading() const { return current; }

 private:
  nkProcessMapping query(int fd, const nkObjectIdentity& object, const std::vector<const void*>& own);
  nkProcessMapping text(int fd, const nkObjectIdentity& object, const std::vector<const void*>& own);
  bool another(std::string_view line, const nkObjectIdentity& object, const std::vector<const void*>& own) const;

  nkMapsReading current;
  std::unique_ptr<char[]> buffer;  // for the text
};
