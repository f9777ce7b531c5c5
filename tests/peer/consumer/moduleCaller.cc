// What a host does with the module's object once its registry has it: open the pipe,
// poll it on the host's thread, close it.
#include <atomic>

#include <nkMessagePipeInterface.h>

bool serveOnce(nkMessagePipeInterface& pipe, const std::atomic<bool>& stop) {
  pipe.setStopFlag(&stop);
  if (!pipe.open("scene", false)) return false;
  pipe.update();
  pipe.close();
  pipe.setStopFlag(nullptr);
  return pipe.interfaceType() == typeid(nkMessagePipeInterface);
}
