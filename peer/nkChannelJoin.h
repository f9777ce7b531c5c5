#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class nkMessagePipe;

// Our peer's way onto a private channel of its own (nkPipeExtensions.h): on the plain
// pipe it has just joined it asks the host for a channel, joins the channel the host
// names and leaves it to the caller to leave the plain pipe at once, so that the next
// peer can attach there. The channel's end, or null where the host offers no
// channels, could make none for this peer or did not answer within `timeout`: the
// peer then stays on the plain pipe. `timeout` bounds each wait for the host (0: no
// limit while it lives). Throws nkPeerError: LimitReached when the host refuses a
// channel at its limit, HostGone, Timeout when the channel does not take the peer's
// first message, BadReply for a channel's name out of form, NoHost when the channel
// cannot be joined. `interruptCheck` (may be empty) runs at least every 100 ms of a
// wait; what it throws ends the join.
std::unique_ptr<nkMessagePipe> nkJoinChannel(nkMessagePipe& plain, std::chrono::milliseconds timeout,
                                             const std::function<void()>& interruptCheck);

// Attaches `plain` as nkMessagePipe::attach does, but a secondary side taken on a pipe
// whose host offers channels is only another peer of ours on its way to a channel: it
// tries again until `timeout` (0: no limit while the host lives) has passed, in
// sleeps that grow to 20 ms, after each of which `interruptCheck` (may be empty) runs;
// what it throws ends the attach.
void nkAttachBesideChannels(nkMessagePipe& plain, std::chrono::milliseconds timeout,
                            const std::function<void()>& interruptCheck);
