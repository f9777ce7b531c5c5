#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "nkPipeMessage.h"

// Moves that never hold their caller for a peer (the host's update): each one moves
// what the queue allows now, keeps going while the other side keeps pace, and returns
// within its budget; the message's progress stays with the caller, so the next move
// goes on where this one left off. The chunks on the wire are those of a waiting send
// or receive, byte for byte.

// How long one move may go on: it stops waiting once the other side has shown no
// progress for `patience`, and stops at `deadline` in any case.
struct nkMoveBudget {
  std::chrono::steady_clock::duration patience;
  std::chrono::steady_clock::time_point deadline;
};

// How a move ended.
enum class nkMoveEnd {
  Completed,      // the whole message moved
  Unfinished,     // part of it moved, or nothing could yet; the next move goes on with it
  Nothing,        // a receive: no message has begun and none waits (a refused one counts as none)
  OtherSideGone,  // the other side is known to have died or left: the message is given up
  Refused,        // a send: the chunk format cannot carry the message; nothing was queued
};

struct nkMoveResult {
  nkMoveEnd end;
  std::uint64_t chunks;  // the chunks this move took or queued
};

// What a message's chunks are written into before the queue takes them.
using nkChunkBuffer = std::array<std::uint8_t, kQueueMessageSize>;

// Bytes a sender lends to be sent in place, which a move may write over for a moment.
struct nkLentBytes {
  std::uint8_t* bytes;
  std::uint64_t size;
};

// A message that an end sends over as many moves as it takes: its cursor, and a chunk
// written into its buffer that the queue has not taken yet. The buffer is borrowed and
// zeroed by the message's first move, as a waiting send zeroes its own once for the
// whole message; messages sent one after another may share one, since none is moved
// until the one before has gone or been given up. For a host's reply, `addressee` is
// the peer that asked, fixed by the first move. Neither copied nor moved.
struct nkOutgoingMessage {
  nkOutgoingMessage(std::string_view key, std::string_view value, nkChunkBuffer& buffer)
      : message(key, value), chunk(buffer) {}
  // The lent bytes, which the caller keeps valid and unchanged until the message is
  // sent or given up; sent in place (nkPipeMessage::fromLentBytes), they are as they
  // were whenever no move is under way.
  nkOutgoingMessage(std::string_view key, nkLentBytes lent, nkChunkBuffer& buffer)
      : message(nkPipeMessage::fromLentBytes(key, lent.bytes, lent.size)), chunk(buffer) {}
  nkOutgoingMessage(const nkOutgoingMessage&) = delete;
  nkOutgoingMessage& operator=(const nkOutgoingMessage&) = delete;

  const std::string& key() const { return *message.key; }
  // No move has tried it yet.
  bool fresh() const { return chunksSent == 0 && !chunkWritten; }

  nkPipeMessage message;
  nkChunkBuffer& chunk;
  bool chunkWritten = false;  // chunk holds the next chunk, not yet queued
  bool chunkIsLast = false;
  std::uint64_t chunksSent = 0;
  bool addressed = false;
  std::uint64_t addressee = 0;
};
