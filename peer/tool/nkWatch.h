#pragma once

#include <functional>
#include <string>

#include <nkpipe/nkPeerClient.h>

// Shows the host's frames in a window as they come, each requested once the last
// is shown and the display is due to refresh, as shared frames where the host offers
// them; the pipe, the frame size, the frame rate and the way frames come are in the
// title.
// S saves the frame shown as <saveDirectory>/<pipe>-<frame number>.png; closing the
// window (or Escape, or Q) returns, so that the caller detaches. `status` receives
// a line for each frame saved, or the reason it could not be.
void nkWatchFrames(nkpipe::nkPeerClient& client, const std::string& saveDirectory,
                   const std::function<void(const std::string&)>& status);
