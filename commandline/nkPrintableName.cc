/*
 * Rewrites text byte by byte so that control characters show as visible escapes, with one loop
 * behind both public forms and Shape deciding whether line ends, tabs and backslashes pass
 * unchanged.
 */
#include "nkPrintableName.h"

#include <unistd.h>

namespace {

enum class Shape { OneRow, Lines };

std::string escaped(const std::string& text, Shape shape) {
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and count as control
    // characters below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (shape == Shape::Lines && (c == '\n' || c == '\t')) {
      shown += c;
    } else if (c == '\\') {
      shown += shape == Shape::OneRow ? "\\\\" : "\\";
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c == '\t') {
      shown += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      // Room for a backslash, 'x', two digits and the terminator.
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      shown += escape;
    } else {
      shown += c;
    }
  }
  return shown;
}

}  // namespace

std::string nkPrintableName(const std::string& name) { return escaped(name, Shape::OneRow); }

std::string nkPrintableText(const std::string& text) { return escaped(text, Shape::Lines); }

void nkWriteHostText(std::FILE* stream, const std::string& text) {
  const std::string shown = ::isatty(::fileno(stream)) ? nkPrintableText(text) : text;
  std::fwrite(shown.data(), 1, shown.size(), stream);
}
