#pragma once

#include <cstdio>
#include <string>

// A name as a line of nkpipe's or nkhost's output shows it: a pipe's name is
// whatever bytes its maker chose, so control characters and backslashes are written
// as C escapes ("\n", "\x1b", "\\") and a name cannot break a row or drive the
// terminal.
std::string nkPrintableName(const std::string& name);

// Text from the host (a script's output, a traceback, a reason) as a terminal may
// show it: its control characters escaped as nkPrintableName escapes them, all but
// the line ends and tabs that give it its shape; backslashes stay as they are.
std::string nkPrintableText(const std::string& text);

// Writes text from the host to `stream`: escaped by nkPrintableText where the stream
// is a terminal, which the text could otherwise drive; as it came anywhere else.
void nkWriteHostText(std::FILE* stream, const std::string& text);
