#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nkMessagePipe.h"
#include "nkMessagePipeInterface.h"

// The module's one interface object. It owns its current pipe end (none after
// construction and after close; kept also when its open failed) and imageBuffer, the
// last frame sent, whose storage it keeps for the next frame request.
class nkMessagePipeInterfaceImpl final : public nkMessagePipeInterface {
 public:
  nkMessagePipeInterfaceImpl() = default;
  ~nkMessagePipeInterfaceImpl() = default;
  nkMessagePipeInterfaceImpl(const nkMessagePipeInterfaceImpl&) = delete;
  nkMessagePipeInterfaceImpl& operator=(const nkMessagePipeInterfaceImpl&) = delete;

  bool open(const std::string& name, bool exact) override;
  void close() override;
  void update() override;
  void renderedImage() override;

 private:
  // Tests look at the fields through this.
  friend struct nkMessagePipeInterfaceImplProbe;

  void dispatch(const std::string& key, const std::string& value);
  void sendReply(std::string_view key, std::string_view value);
  void sendFrame();

  std::unique_ptr<nkMessagePipe> pipe;
  std::vector<std::uint8_t> imageBuffer;
};
