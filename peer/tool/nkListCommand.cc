// nkpipe list: the pipes on this machine.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "nkToolCommand.h"

namespace {

const nkToolCommandText kText = {
    "list", "", "the pipes on this machine",
    "usage: nkpipe list\n"
    "Lists the pipes on this machine that have a live end or leftover shared objects:\n"
    "the name, the host's process id from the name's suffix (- when it has none),\n"
    "whether the host lives, and whether a peer is attached.\n"};

class ListCommand : public nkToolCommand {
 public:
  ListCommand() : nkToolCommand(kText) {}

  int run(const nkToolContext&) override {
    const std::vector<nkPipeListing> pipes = nkPeerClient::listPipes();
    std::size_t width = 4;
    for (const nkPipeListing& pipe : pipes) width = std::max(width, pipe.name.size());
    std::printf("%-*s  %8s  %-5s  %s\n", static_cast<int>(width), "pipe", "pid", "host", "peer");
    for (const nkPipeListing& pipe : pipes) {
      const std::string pid = pipe.hostPid >= 0 ? std::to_string(pipe.hostPid) : "-";
      std::printf("%-*s  %8s  %-5s  %s\n", static_cast<int>(width), pipe.name.c_str(), pid.c_str(),
                  pipe.hostAlive ? "alive" : "gone", pipe.peerAttached ? "attached" : "-");
    }
    return kToolSuccess;
  }
};

}  // namespace

std::unique_ptr<nkToolCommand> nkListCommand() { return std::make_unique<ListCommand>(); }
