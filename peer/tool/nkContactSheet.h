#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include <nkpipe/nkPeerClient.h>

// Frames of one size side by side on one image, so that a series is seen at a
// glance: `count` tiles in rows of ceil(sqrt(count)), kContactSheetGap pixels of dark
// grey around and between them, each tile the frame scaled to the tile's width (an
// average of the frame's pixels under each tile pixel) with its label, a number, in
// the top-left corner where the number fits on the tile.
constexpr std::int32_t kContactSheetGap = 4;
// The most pixels a sheet may have on either side: 64 MiB of RGBA at most, which a
// viewer still shows whole.
constexpr std::int32_t kContactSheetMaxSide = 4096;

// The size of a number's font pixel on a tile of that height: a fortieth of the
// tile, at least 1 and at most 6.
std::int32_t nkContactSheetLabelScale(std::int32_t tileHeight);

// The widest tile, up to the frame's own width, for a sheet of `count` such frames
// within kContactSheetMaxSide; 0 when not even tiles one pixel wide fit.
std::int32_t nkContactSheetWidestTile(std::size_t count, std::int32_t frameWidth, std::int32_t frameHeight);

class nkContactSheet {
 public:
  // Tiles `tileWidth` pixels wide, as high as keeps the frame's shape (at least 1).
  // Throws std::invalid_argument for no frames, frames without pixels or a tile
  // width outside 1 to the frame's width, and std::length_error when the sheet would
  // pass kContactSheetMaxSide (the message names the widest tile that fits).
  nkContactSheet(std::size_t count, std::int32_t frameWidth, std::int32_t frameHeight, std::int32_t tileWidth);

  // Puts the frame on tile index (0 for the first) with `label` on it. Throws
  // std::invalid_argument for an index past the count or a frame of another size.
  void place(std::size_t index, const nkpipe::nkFrame& frame, std::uint64_t label);
  std::int32_t tileWidth() const { return tile.width; }
  std::int32_t tileHeight() const { return tile.height; }
  // The sheet, moved out: the object is spent.
  nkpipe::nkFrame takeImage() { return std::move(sheet); }

 private:
  struct Size {
    std::int32_t width;
    std::int32_t height;
  };
  std::size_t count;
  std::size_t columns;
  Size frameSize;
  Size tile;
  nkpipe::nkFrame sheet;
};

// A frame for a sheet and the number its tile shows: the host's own frame counter
// where the host lends its frames (so gaps and repeats show), else the frame's place
// in the series (1 for the first).
struct nkSheetFrame {
  nkpipe::nkFrame frame;
  std::uint64_t label;
};
nkSheetFrame nkFetchSheetFrame(nkpipe::nkPeerClient& client, std::size_t index);
