#pragma once

#include <cstddef>
#include <cstdint>

#include "nkPipeMessage.h"

// How a codec fuzz input is laid out, shared by the target and its seed writer:
// a header, then queue messages of kQueueMessageSize bytes each (the last one padded
// with zeros by the target).
constexpr std::size_t kFuzzHeaderSize = 3;
// Header byte 0, bit 0: receive into a caller's buffer instead of the value string.
constexpr std::uint8_t kFuzzReceiveBufferForm = 1;
// Header bytes 1 and 2: the size the receiveBuffer form expects, little-endian.
constexpr std::size_t kFuzzMaxMessages = 6;
constexpr std::size_t kFuzzMaxInput = kFuzzHeaderSize + kFuzzMaxMessages * kQueueMessageSize;
