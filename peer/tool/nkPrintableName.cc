/*
 * Copies a name byte by byte, replacing what could disturb a line of output.
 */
#include "nkPrintableName.h"

#include <cstdio>

std::string nkPrintableName(const std::string& name) {
  std::string shown;
  shown.reserve(name.size());
  for (const char c : name) {
    // Unsigned, so that UTF-8 bytes from 0x80 up are not negative and pass unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      shown += "\\\\";
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c == '\t') {
      shown += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      // Backslash, x, two hex digits and the closing NUL.
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      shown += escape;
    } else {
      shown += c;
    }
  }
  return shown;
}
