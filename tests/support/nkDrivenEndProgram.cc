// nkDrivenEnd PIPE: the end an nkRemoteEnd drives, as a program of its own, so that it
// shares nothing with the test but the pipe's names; its lines are its standard input
// and output.
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "nkDrivenEnd.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: nkDrivenEnd PIPE\n");
    return 2;
  }
  try {
    nkParentLink link(STDIN_FILENO, STDOUT_FILENO);
    return nkServeDrivenEnd(argv[1], nkPipeRole::Any, link);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "nkDrivenEnd: %s\n", error.what());
    return 1;
  }
}
