#include "nkMessagePipeInterfaceImpl.h"

#include <cstdint>
#include <iostream>
#include <optional>
#include <string_view>
#include <utility>

#include <unistd.h>

#include "nkController.h"
#include "nkOSGWidget.h"
#include "nkPipeName.h"
#include "nkPipeProtocol.h"
#include "nkScenegraph.h"
#include "nkScript.h"

namespace {

// Constructed while the host loads the module; its base registers it with the host,
// which is the only way the host reaches it.
nkMessagePipeInterfaceImpl messagePipeInterface;

bool is(const std::string& key, std::string_view command) { return std::string_view(key) == command; }

constexpr std::size_t length(std::string_view key) { return key.size(); }

}  // namespace

bool nkMessagePipeInterfaceImpl::open(const std::string& name, bool exact) {
  std::string pipeName = exact ? name : nkPipeNameFor(name, ::getpid());
  auto newPipe = std::make_unique<nkMessagePipe>(pipeName);
  // The old end closes (and, as the last end, removes the objects) before the new
  // one opens, so reopening a name with no peer starts afresh.
  std::swap(pipe, newPipe);
  newPipe.reset();
  return pipe->open();
}

void nkMessagePipeInterfaceImpl::close() { pipe.reset(); }

void nkMessagePipeInterfaceImpl::update() {
  // A pipe whose open failed has no queue and reports nothing waiting.
  if (!pipe || pipe->pendingMessages() == 0) return;
  std::string key;
  std::string value;
  bool received = false;
  {
    nkPipeMessage message = nkPipeMessage::intoStrings(key, value);
    received = pipe->receive(message, 0);
  }
  if (received) dispatch(key, value);
}

void nkMessagePipeInterfaceImpl::renderedImage() {
  std::cout << "nkMessagePipeInterfaceImpl::renderedImage" << std::endl;
}

// By length first, so a key of any other length costs no byte comparison.
void nkMessagePipeInterfaceImpl::dispatch(const std::string& key, const std::string& value) {
  switch (key.size()) {
    case length(kPythonKey):
      if (is(key, kPythonKey)) nkScript::run(value.c_str());
      break;
    case length(kHasSceneKey):
      if (is(key, kHasSceneKey)) sendReply(kHasSceneKey, nkYesNoValue(!nkScenegraph::isEmpty()));
      break;
    case length(kIsRunningKey):
      if (is(key, kIsRunningKey)) sendReply(kIsRunningKey, nkYesNoValue(nkController::isRunning()));
      break;
    case length(kRenderImageKey):
      if (is(key, kRenderImageKey)) sendFrame();
      break;
    default:
      break;
  }
}

void nkMessagePipeInterfaceImpl::sendReply(std::string_view key, std::string_view value) {
  nkPipeMessage reply(key, value);
  pipe->send(reply, 0);
}

void nkMessagePipeInterfaceImpl::sendFrame() {
  nkOSGWidget* widget = nkOSGWidget::getMGLW(-1);
  if (!widget) return;
  const std::int32_t width = widget->pixelWidth();
  const std::int32_t height = widget->pixelHeight();
  // A size whose byte count is negative or beyond the frame limit is refused before
  // anything is captured.
  const std::optional<std::size_t> frameBytes = nkFrameBytes(width, height);
  if (!frameBytes) return;
  // Growing past the storage would hold the old frame beside the new one only to copy
  // pixels that the capture overwrites.
  if (*frameBytes > imageBuffer.capacity()) std::vector<std::uint8_t>().swap(imageBuffer);
  imageBuffer.resize(*frameBytes);
  widget->captureImage(imageBuffer.data(), true);
  sendReply(kImageInfoKey, nkFrameSizeText({width, height}));
  pipe->sendData(kImageKey, imageBuffer.data(), imageBuffer.size(), 0);
}
