#include "nkPythonFrame.h"

#include <memory>
#include <utility>

#include "nkPythonPeer.h"

using nkpipe::nkFrameView;

namespace py = pybind11;

namespace {

// A read-only (height, width, 4) array whose base holds the mapping of the pixels.
py::array readOnlyArray(const nkFrameView& view) {
  auto* holder = new std::shared_ptr<const std::uint8_t>(view.sharedPixels());
  py::capsule base(holder, [](void* pointer) { delete static_cast<std::shared_ptr<const std::uint8_t>*>(pointer); });
  py::array_t<std::uint8_t> array({static_cast<py::ssize_t>(view.height()), static_cast<py::ssize_t>(view.width()),
                                   static_cast<py::ssize_t>(4)},
                                  holder->get(), base);
  array.attr("setflags")(py::arg("write") = false);
  return std::move(array);
}

}  // namespace

nkPythonFrame::nkPythonFrame(nkFrameView lent, py::object peerObject, nkPythonPeer& lender)
    : view(std::move(lent)),
      pixels(readOnlyArray(view)),
      owner(std::move(peerObject)),
      peer(lender),
      lentSequence(view.sequence()),
      lentFrameCounter(view.frameCounter()),
      lentCaptureNanoseconds(view.captureNanoseconds()) {}

nkPythonFrame::~nkPythonFrame() {
  if (!view.empty()) peer.releaseFrameQuietly(view);
}

py::array nkPythonFrame::array() const {
  if (view.empty()) throw py::value_error("this SharedFrame was released; its slot is the host's again");
  return pixels;
}

void nkPythonFrame::release() {
  if (!view.empty()) peer.releaseFrame(view);
}
