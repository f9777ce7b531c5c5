#pragma once

#include <string>
#include <vector>

// The names of the private channels our hosts make for their peers
// (nkPipeExtensions.h): each channel is a pipe of its own, named "nk.channel-", the
// host's process id as 8 lowercase hexadecimal digits, "-" and 64 random bits as 16,
// so that a listing can tell whose it is and no other process can guess it. Such a
// name never ends in "_" and 8 digits, so no peer takes a channel for a host's pipe.
std::string nkNewChannelName(long hostPid);
// What the names of the channels of that host begin with.
std::string nkChannelNamePrefix(long hostPid);
// The host process a channel's name carries; -1 for a name that is not a channel's.
long nkChannelHostPid(const std::string& pipeName);

// Removes the channels of this user whose ends are all gone (a host that died with
// channels open left them, whole or partly removed), as nkRemoveDeadPipe decides;
// returns the names removed.
// A channel that changes or cannot be read while it is looked at is left alone.
std::vector<std::string> nkRemoveDeadChannels();
