#include "nkPipeEnd.h"

#include "nkPipeError.h"

void nkPipeEnd::attach() {
  if (attachment.attached()) nkFailPipe(nkPipeErrc::alreadyOpen, "pipe " + pipeName + " is open already");
  nkAttachRules asked = rules();
  asked.patience = openPatience;
  asked.stop = stopFlag;
  asked.features = ownFeatures;
  nkAttachFindings findings;
  attachment = nkPipeAttachment::attach(pipeName, identity, asked, findings);
  attached(findings);
}

void nkPipeEnd::setStopFlag(const std::atomic<bool>* flag) {
  stopFlag = flag;
  channel.setStopFlag(flag);
}

void nkPipeEnd::advertise(std::uint64_t features) {
  ownFeatures = features;
  if (attachment.usable()) attachment.publishFeatures(features);
}

std::uint64_t nkPipeEnd::advertisedFeatures() const {
  return attachment.attached() ? attachment.advertisedFeatures() : 0;
}

// Lock-free first, and never by taking a lock that a live process holds (a stopped one
// would keep it for ever).
std::uint64_t nkPipeEnd::pendingMessages() {
  nkPipeQueue& queue = attachment.receiving();
  if (queue.gauge().count() == 0 || queue.gauge().lockHeld()) return 0;
  return queue.lockedCount();
}
