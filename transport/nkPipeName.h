#pragma once

#include <string>

// The name a host opens when it is asked for a base name rather than an exact one:
// base + "_" + the low 32 bits of pid as 8 lowercase hexadecimal digits, so that a
// peer that knows the host's pid, or lists the pipes, finds it.
std::string nkPipeNameFor(const std::string& base, long pid);

// The process id in a name that ends in "_" and 8 lowercase hexadecimal digits; -1
// for any other name.
long nkPipeNamePid(const std::string& pipeName);

// Why no pipe can have that name, or "" when one can: its objects are files of the
// shared-memory directory named N, N_1 and N_2, so N is not empty, "." or "..", holds
// no "/" and leaves room for the queues' "_1" in a file name.
std::string nkPipeNameProblem(const std::string& pipeName);
