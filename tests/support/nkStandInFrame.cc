#include "nkStandInFrame.h"

#include "nkHostStandIn.h"
#include "nkPipeProtocol.h"

std::vector<std::uint8_t> nkStandInFrame(std::int32_t width, std::int32_t height, std::uint64_t phase) {
  std::vector<std::uint8_t> pixels(*nkFrameBytes(width, height));
  nkHostStandIn::fillFrame(pixels.data(), width, height, phase);
  return pixels;
}
