#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "nkFrameSize.h"

// What the messages of a pipe say: the keys a peer sends and a host answers with, the
// values of a yes/no answer, and the frame that "renderImage" asks for. The words are
// character arrays so that they compare with, and convert to, std::string and
// std::string_view alike.

// A peer's requests. "python" carries a script and gets no answer; "hasScene" and
// "isRunning" are answered under their own key; "renderImage" is answered with
// "imageInfo" (the frame-size text) and then "image" (the pixels).
inline constexpr char kPythonKey[] = "python";
inline constexpr char kHasSceneKey[] = "hasScene";
inline constexpr char kIsRunningKey[] = "isRunning";
inline constexpr char kRenderImageKey[] = "renderImage";
inline constexpr char kImageInfoKey[] = "imageInfo";
inline constexpr char kImageKey[] = "image";

inline constexpr char kTrueValue[] = "true";
inline constexpr char kFalseValue[] = "false";
constexpr const char* nkYesNoValue(bool yes) { return yes ? kTrueValue : kFalseValue; }

// A frame is rows of pixels, kBytesPerPixel bytes each (R, G, B, A); its byte count is
// a signed 32-bit quantity on the host's side.
constexpr std::int64_t kBytesPerPixel = 4;
constexpr std::int64_t kMaxFrameBytes = std::numeric_limits<std::int32_t>::max();

// The bytes of a frame of that size; none when a side is negative or the frame is
// larger than kMaxFrameBytes.
std::optional<std::size_t> nkFrameBytes(std::int64_t width, std::int64_t height);

// The frame-size text of "imageInfo": "<width>x<height>x4" in decimal.
std::string nkFrameSizeText(nkpipe::nkFrameSize size);
// Reads a frame-size text exactly as nkFrameSizeText writes it: decimal counts within
// 32 signed bits, without sign, blanks or leading zeros, and "x4" at the end. None
// for any other text; the size it returns may still exceed the frame limit.
std::optional<nkpipe::nkFrameSize> nkParseFrameSizeText(std::string_view text);
