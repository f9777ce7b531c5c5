#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nkpipe/nkPeerClient.h>

#include "nkChildProcess.h"

// The shared-frame rows of the frame topic: a C++ peer (nkPeerClient) and a Python
// peer (the nkpipe module, in a python3 process driven line by line), each on a
// benchmark host of its own, so that each holds its pipe's one peer side. A sample
// is the time per frame over a batch taken with two requests in flight, each view
// held while a byte of every page of it is read, and released. A change of the
// frame size takes one frame at once, untimed, which makes the host's new segment.
class nkSharedFrameRows {
 public:
  // `pythonPath` is the directory that holds the nkpipe package and `pythonPeer` the
  // Python peer's script (nkSharedFramePeer.py); an empty path leaves the Python row out.
  nkSharedFrameRows(const std::string& baseName, const std::string& pythonPath, const std::string& pythonPeer);
  ~nkSharedFrameRows();
  nkSharedFrameRows(const nkSharedFrameRows&) = delete;
  nkSharedFrameRows& operator=(const nkSharedFrameRows&) = delete;

  bool hasPython() const { return python != nullptr; }
  void setFrameSize(std::int32_t newWidth, std::int32_t newHeight);
  double cppSecondsPerFrame(int batch);
  double pythonSecondsPerFrame(int batch);

 private:
  std::unique_ptr<nkChildProcess> cppHost;
  std::unique_ptr<nkChildProcess> pythonHost;
  std::unique_ptr<nkPeerClient> cppPeer;
  std::unique_ptr<nkChildProcess> python;
  std::int32_t width = 0;
  std::int32_t height = 0;
};
