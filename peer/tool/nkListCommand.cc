// nkpipe list: the pipes on this machine.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nkPrintableName.h"
#include "nkToolCommand.h"

using nkpipe::nkHostState;
using nkpipe::nkPeerClient;
using nkpipe::nkPipeListing;

namespace {

const nkToolCommandText kText = {
    "list", "[--json]", "the pipes on this machine",
    "usage: nkpipe list [--json]\n"
    "Lists this user's pipes, found by their three shared objects: the name, the\n"
    "host's process id from the name's suffix (- when it has none), whether the host\n"
    "is alive (a host end of ours, or the process that the name carries, uses the\n"
    "pipe), gone (nothing of the pipe lives: no process maps it, or where that cannot\n"
    "be seen, no end is counted in it) or unknown (neither can be told, as of a host\n"
    "written from the wire format alone on a name without its process id), and\n"
    "whether a peer of ours is attached, and how many peers of ours the host serves\n"
    "on private channels of their own.\n"
    "`nkpipe clean` removes the pipes whose host is gone. With --json, prints them\n"
    "as an array of objects with the keys name, pid (null when the name has none),\n"
    "host, peerAttached and channels (the channels' names).\n"
    "\n"
    "examples:\n"
    "  nkpipe list\n"
    "  nkpipe list --json\n"};

// The word both forms show for the host of a pipe.
const char* hostState(const nkPipeListing& pipe) {
  // There is no default branch, so a compiler can warn when a state is added. Unknown leaves the
  // switch and shares the final return with values outside the enumeration.
  switch (pipe.host) {
    case nkHostState::Alive:
      return "alive";
    case nkHostState::Gone:
      return "gone";
    case nkHostState::Unknown:
      break;
  }
  return "unknown";
}

// Goes through the pipes twice, since the width of the first column must be known before the
// header is printed.
void printTable(const std::vector<nkPipeListing>& pipes, const nkToolContext& context) {
  // Starts at the length of the heading "pipe", so that short names or an empty list keep the
  // columns aligned. Names are measured in their printable form, the one shown, as its length can
  // differ from the raw name's.
  std::size_t width = 4;
  for (const nkPipeListing& pipe : pipes) width = std::max(width, nkPrintableName(pipe.name).size());
  std::printf("%-*s  %8s  %-7s  %-8s  %s\n", static_cast<int>(width), "pipe", "pid", "host", "peer", "channels");
  bool anyGone = false;
  for (const nkPipeListing& pipe : pipes) {
    // A negative process id stands for a name that carries none.
    const std::string pid = pipe.hostPid >= 0 ? std::to_string(pipe.hostPid) : "-";
    const std::string channels = pipe.channels.empty() ? "-" : std::to_string(pipe.channels.size());
    std::printf("%-*s  %8s  %-7s  %-8s  %s\n", static_cast<int>(width), nkPrintableName(pipe.name).c_str(),
                pid.c_str(), hostState(pipe), pipe.peerAttached ? "attached" : "-", channels.c_str());
    // Remembers a single gone host, so that the hint comes once, after the table, however many
    // there are.
    anyGone = anyGone || pipe.host == nkHostState::Gone;
  }
  // Goes through the context's status call instead of being printed as another row of the table.
  if (anyGone) context.status("`nkpipe clean` removes the pipes whose host is gone.");
}

void printJson(const std::vector<nkPipeListing>& pipes) {
  // Made an array explicitly: a default json value is null, and without pipes the output would be
  // null instead of [].
  nlohmann::json list = nlohmann::json::array();
  for (const nkPipeListing& pipe : pipes) {
    // Takes the raw name, unlike the table, because the JSON writer does its own escaping. For the
    // pid, both branches are json values so that the choice has one type, and the empty one is
    // null.
    list.push_back({{"name", pipe.name},
                    {"pid", pipe.hostPid >= 0 ? nlohmann::json(pipe.hostPid) : nlohmann::json()},
                    {"host", hostState(pipe)},
                    {"peerAttached", pipe.peerAttached},
                    {"channels", pipe.channels}});
  }
  // A pipe name is whatever bytes a host chose: replace what is not UTF-8 rather than fail.
  std::printf("%s\n", list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

class ListCommand : public nkToolCommand {
 public:
  ListCommand() : nkToolCommand(kText) {}

  void addOptions(CLI::App& command) override { command.add_flag("--json", json); }

  // Takes the listing once and hands it to one of the two printers, so they differ only in form.
  // An empty listing is a success as well.
  int run(const nkToolContext& context) override {
    const std::vector<nkPipeListing> pipes = nkPeerClient::listPipes();
    if (json) {
      printJson(pipes);
    } else {
      printTable(pipes, context);
    }
    return kToolSuccess;
  }

 private:
  bool json = false;
};

}  // namespace

std::unique_ptr<nkToolCommand> nkListCommand() { return std::make_unique<ListCommand>(); }
