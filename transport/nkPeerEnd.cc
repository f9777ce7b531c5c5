#include "nkPeerEnd.h"

#include <cerrno>

#include <signal.h>

nkAttachRules nkPeerEnd::rules() const {
  nkAttachRules rules;
  rules.joinsOnly = true;
  rules.secondaryOnly = true;
  rules.needsAHost = true;
  rules.drainsOnJoin = true;
  return rules;
}

nkLiveness nkPeerEnd::otherSide() {
  if (attachedHostProcess == 0) return nkLiveness::Unknown;
  if (!attachment.hostEndLives()) return nkLiveness::Dead;
  // The host process that reopened its end is still the host attached to; another
  // process on the name is not.
  return attachment.recordedHostProcess() == attachedHostProcess ? nkLiveness::Alive : nkLiveness::Dead;
}

bool nkPeerEnd::otherSideMayReturn() const {
  if (attachedHostProcess == 0) return false;
  return ::kill(attachedHostProcess, 0) == 0 || errno == EPERM;
}
