#pragma once

#include <cstddef>
#include <cstdint>

#include "nkPipeMessage.h"

// How an nkModuleUpdate-fuzz input is laid out, shared by the target and its seed
// writer: a header that sets the host's state, then queue messages, each a 2-byte
// little-endian length (taken modulo kQueueMessageSize + 1) and that many bytes; the
// last one may be cut short by the end of the input.
constexpr std::size_t kUpdateFuzzHeaderSize = 3;
// Header byte 0: the host's state.
constexpr std::uint8_t kUpdateFuzzSceneLoaded = 1;
constexpr std::uint8_t kUpdateFuzzControllerRunning = 2;
constexpr std::uint8_t kUpdateFuzzNoRenderWidget = 4;
// Header bytes 1 and 2: the render widget's width and height, modulo this; small, so
// that a frame reply stays a few chunks.
constexpr std::uint8_t kUpdateFuzzFrameSideLimit = 65;
constexpr std::size_t kUpdateFuzzLengthFieldSize = 2;
constexpr std::size_t kUpdateFuzzMaxMessages = 48;
constexpr std::size_t kUpdateFuzzMaxInput =
    kUpdateFuzzHeaderSize + kUpdateFuzzMaxMessages * (kUpdateFuzzLengthFieldSize + kQueueMessageSize);
