#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nkpipe/nkPeerClient.h>

#include "nkChildProcess.h"

// The shared-frame rows of the frame topic: a C++ peer (nkPeerClient) and a Python
// peer (the nkpipe module, in a python3 process driven line by line) that take turns
// at one benchmark host, so that both rows measure the same host process and differ
// only by the peer. A sample is the time per frame over a batch taken with two
// requests in flight, each view held while a byte of every page of it is read, and
// released. What a turn costs (an attach, the host's new segment for the new peer)
// is paid by one untimed frame before the batch.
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
  enum class Turn { Cpp, Python };
  // Gives the pipe's peer side to `next` and takes one untimed frame through it.
  void takeTurn(Turn next);
  // The Python peer's time for `batch` frames.
  double pythonBatchSeconds(int batch);

  std::string pipeName;
  std::unique_ptr<nkChildProcess> host;
  std::unique_ptr<nkpipe::nkPeerClient> cppPeer;
  std::unique_ptr<nkChildProcess> python;
  Turn turn = Turn::Cpp;
  std::int32_t width = 0;
  std::int32_t height = 0;
};
