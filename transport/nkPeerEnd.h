#pragma once

#include "nkPipeEnd.h"

// A peer end of ours: it joins only a pipe that exists and lives, only as its
// secondary side, and drops whatever the host had queued before it came. The other
// side is the host end of ours it attached to: Alive while that host process holds
// its end lock (a host that reopens its own end stays the host, another host process
// on the name does not), Dead once it does not, Unknown for a host that shows none
// of our evidence (a wire-only host).
class nkPeerEnd final : public nkPipeEnd {
 public:
  using nkPipeEnd::nkPipeEnd;

  nkLiveness otherSide() override;
  // Whether the host process it attached to still exists, so that a host end that
  // is Dead may be back (the host reopening its pipe).
  bool otherSideMayReturn() const override;

 private:
  nkAttachRules rules() const override;
  void attached(const nkAttachFindings& findings) override { attachedHostProcess = findings.hostProcessSeen; }

  pid_t attachedHostProcess = 0;  // 0 for a host that showed none of our evidence
};
