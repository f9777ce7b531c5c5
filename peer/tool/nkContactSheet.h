#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include <nkpipe/nkPeerClient.h>

// Frames of one size side by side on one image, so that a series is seen at a
// glance: `count` tiles in rows of ceil(sqrt(count)), kContactSheetGap pixels of dark
// grey around and between them, each frame's number (1 for the first) drawn in its
// tile's top-left corner where the number fits on the frame.
constexpr std::int32_t kContactSheetGap = 4;
// The most bytes a sheet may take, far below the PNG writer's own limits.
constexpr std::uint64_t kContactSheetMaxBytes = std::uint64_t{1} << 30;

// The size of a number's font pixel on a frame of that height: a fortieth of the
// frame, at least 1 and at most 6.
std::int32_t nkContactSheetLabelScale(std::int32_t frameHeight);

class nkContactSheet {
 public:
  // Throws std::invalid_argument for no frames or frames without pixels, and
  // std::length_error when the sheet would exceed kContactSheetMaxBytes.
  nkContactSheet(std::size_t count, std::int32_t frameWidth, std::int32_t frameHeight);

  // Puts frame number index + 1 on its tile. Throws std::invalid_argument for an
  // index past the count or a frame of another size.
  void place(std::size_t index, const nkFrame& frame);
  // The sheet, moved out: the object is spent.
  nkFrame takeImage() { return std::move(sheet); }

 private:
  std::size_t count;
  std::size_t columns;
  std::int32_t frameWidth;
  std::int32_t frameHeight;
  nkFrame sheet;
};
