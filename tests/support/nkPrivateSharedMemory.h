#pragma once

#include <functional>
#include <string>

// Runs `body` in a child process with a /dev/shm of its own (a tmpfs of `size` in a
// mount namespace), so that what it makes, kills and cleans touches no other test's
// objects and no other test's touches its own. The body returns what went wrong,
// empty when nothing did; the result starts with "skip " when the namespace cannot be
// had (it needs root).
std::string nkInPrivateSharedMemory(const char* size, const std::function<std::string()>& body);
