#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

// What the seed writers share: each is a program that writes starting inputs for its
// fuzzer into the directory given as its one argument.

using nkSeedBytes = std::vector<std::uint8_t>;

// The directory of the command line; null, with the usage said, when it names none.
inline const char* nkSeedDirectory(int argc, char** argv) {
  if (argc == 2) return argv[1];
  std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
  return nullptr;
}

// Writes `input` as the seed `name` in `directory`. False, said on standard error,
// for an input over `maxInput` bytes, which the fuzzer's -max_len would cut, or one
// that cannot be written.
inline bool nkWriteSeed(const std::string& directory, const std::string& name, const nkSeedBytes& input,
                        std::size_t maxInput) {
  if (input.size() > maxInput) {
    std::fprintf(stderr, "seed %s is %zu bytes, over the fuzzer's %zu\n", name.c_str(), input.size(), maxInput);
    return false;
  }
  std::ofstream file(directory + "/seed-" + name, std::ios::binary);
  file.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  if (!file) std::fprintf(stderr, "cannot write seed %s into %s\n", name.c_str(), directory.c_str());
  return static_cast<bool>(file);
}
