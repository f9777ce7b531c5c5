#pragma once

#include <memory>
#include <vector>

#include <CLI/CLI.hpp>

#include "nkToolContext.h"

// How a command presents itself: the general help lists "name operands" beside
// the summary; `nkpipe NAME --help` prints help.
struct nkToolCommandText {
  const char* name;
  const char* operands;
  const char* summary;
  const char* help;
};

// One nkpipe command. It adds its own options and operands to its subcommand,
// which keeps the values it parses in the object, and runs once the whole command
// line has been parsed, returning the exit code.
class nkToolCommand {
 public:
  explicit nkToolCommand(const nkToolCommandText& commandText) : text(commandText) {}
  virtual ~nkToolCommand() = default;
  nkToolCommand(const nkToolCommand&) = delete;
  nkToolCommand& operator=(const nkToolCommand&) = delete;

  virtual void addOptions(CLI::App&) {}
  virtual int run(const nkToolContext& context) = 0;

  const nkToolCommandText text;
};

// Every command of nkpipe, in the order the general help lists them.
std::vector<std::unique_ptr<nkToolCommand>> nkToolCommands();
