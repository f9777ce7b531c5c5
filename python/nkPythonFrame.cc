#include "nkPythonFrame.h"

#include <memory>
#include <utility>

#include "nkPythonPeer.h"

using nkpipe::nkFrameView;

namespace py = pybind11;

namespace {

// A read-only (height, width, 4) array over the slot, whose base owns `slot`.
py::array readOnlyArray(std::unique_ptr<nkLentSlot> slot) {
  const nkFrameView& view = slot->view;
  const py::ssize_t shape[] = {view.height(), view.width(), 4};
  const std::uint8_t* pixels = view.pixels();
  py::capsule base(slot.release(), [](void* lent) { delete static_cast<nkLentSlot*>(lent); });
  py::array_t<std::uint8_t> array(py::array::ShapeContainer(std::begin(shape), std::end(shape)), pixels, base);
  array.attr("setflags")(py::arg("write") = false);
  return std::move(array);
}

}  // namespace

nkLentSlot::nkLentSlot(nkFrameView lent, py::object peerObject, nkPythonPeer& lender)
    : view(std::move(lent)), owner(std::move(peerObject)), peer(lender) {}

nkLentSlot::~nkLentSlot() { peer.releaseFrameQuietly(*this); }

nkPythonFrame::nkPythonFrame(nkFrameView lent, py::object owner, nkPythonPeer& peer)
    : lentWidth(lent.width()),
      lentHeight(lent.height()),
      lentSequence(lent.sequence()),
      lentFrameCounter(lent.frameCounter()),
      lentCaptureNanoseconds(lent.captureNanoseconds()) {
  auto lentSlot = std::make_unique<nkLentSlot>(std::move(lent), std::move(owner), peer);
  slot = lentSlot.get();
  pixels = readOnlyArray(std::move(lentSlot));
}

py::array nkPythonFrame::array() const {
  if (!slot) throw py::value_error("this SharedFrame was released; its slot is the host's again");
  return py::reinterpret_borrow<py::array>(pixels);
}

nkPythonFrame::~nkPythonFrame() {
  if (slot && keptByCaller()) slot->peer.keepSlot(*slot);
}

void nkPythonFrame::release() {
  if (!slot) return;
  // When nobody else holds the array the slot goes back now, in a wait that a signal
  // may cut short, and not later from a deletion that could not say so.
  if (keptByCaller())
    slot->peer.keepSlot(*slot);
  else
    slot->peer.releaseFrame(slot->view);
  slot = nullptr;
  pixels = py::none();
}
