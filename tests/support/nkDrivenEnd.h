#pragma once

#include <string>

#include "nkChildProcess.h"
#include "nkMessagePipe.h"

// The child's side of nkRemoteEnd: an end of the pipe `pipeName` in this process,
// doing what the test's lines on `link` ask and answering each (nkEndLines), until
// the test closes its side or says quit. It opens raw views of its queues only for
// the commands that go round its end; a peer client, a foreign end and locks held
// outside any end are made only when asked for. Returns the child's exit status.
int nkServeDrivenEnd(const std::string& pipeName, nkPipeRole role, nkParentLink& link);
