// An update that finds nothing waiting, against the one look at the receive
// queue's count that it should cost. Measured in this process with the module
// loaded as a host loads it.
#include <dlfcn.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "nkAllocationCount.h"
#include "nkBenchTopics.h"
#include "nkInterfaces.h"
#include "nkMessagePipeInterface.h"
#include "nkPipeObjects.h"

namespace bip = boost::interprocess;

namespace {

// The two labels are also the keys that compareWith() and ratio() use to find their rows, so a row
// and its lookups must share the constant.
const std::string kUpdate = "update() with nothing waiting";
const std::string kBare = "bare get_num_msg on its receive queue";

// The module loaded and its pipe open under `name` as the pipe's only end.
class nkLoadedModule {
 public:
  explicit nkLoadedModule(const std::string& name) : pipeName(name) {
    // RTLD_NOW resolves the module's functions at load, so lazy binding adds nothing to the timed
    // calls. RTLD_LOCAL keeps its symbols out of the global scope, and the object is reached
    // through nkInterfaces instead.
    handle = ::dlopen(NK_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw std::runtime_error(std::string("cannot load the module: ") + ::dlerror());
    object = nkInterfaces::find<nkMessagePipeInterface>();
    // A constructor that throws gets no destructor call, so the handle has to be closed here by
    // hand before the throw.
    if (!object || !object->open(pipeName, true)) {
      ::dlclose(handle);
      throw std::runtime_error("the module's pipe " + pipeName + " did not open");
    }
  }
  ~nkLoadedModule() {
    // The pipe is closed while the module is still loaded, since nothing of the module may be
    // called after dlclose.
    object->close();
    ::dlclose(handle);
  }
  nkLoadedModule(const nkLoadedModule&) = delete;
  nkLoadedModule& operator=(const nkLoadedModule&) = delete;

  std::string pipeName;
  void* handle = nullptr;
  nkMessagePipeInterface* object = nullptr;
};

}  // namespace

void runIdleTopic(const nkBenchOptions& options, nkBenchReport& report) {
  const nkBenchPipe pipe("idle");
  const std::string& name = pipe.name();
  // This must come before the queue below: open_only throws when the queue does not exist yet.
  nkLoadedModule module(name);
  // The first opener is the primary side, which reads N_1.
  bip::message_queue receiveQueue(bip::open_only, nkPipeObjectsOf(name).firstQueue.c_str());

  const int calls = options.idleCallsPerRound;
  std::uint64_t allocations = 0;
  std::uint64_t updates = 0;
  volatile std::size_t sink = 0;
  nkRoundRobin rows;
  rows.row(kUpdate, [&] {
    // The counter is read outside timeOnce, so reading it adds nothing to the measured time.
    const std::uint64_t before = nkAllocationCount::allocations();
    const double seconds = timeOnce([&] {
      for (int i = 0; i < calls; ++i) module.object->update();
    });
    // Neither total is reset after warmUp(), so updates made while warming up are held to the
    // allocation goal too.
    allocations += nkAllocationCount::allocations() - before;
    updates += static_cast<std::uint64_t>(calls);
    return seconds / calls;
  });
  rows.row(kBare, [&] {
    return timeOnce([&] {
             // Reading and writing the volatile sink makes each count a used value, so the loop
             // can't be optimized away.
             for (int i = 0; i < calls; ++i) sink = sink + receiveQueue.get_num_msg();
           }) /
           calls;
  });
  rows.warmUp();
  rows.run(options.idleRounds);

  nkBenchTable table("Idle poll, per call (" + std::to_string(calls) + " calls a round)");
  rows.addTo(table);
  table.compareWith(kBare, "x get_num_msg");
  table.note("Allocations: " + std::to_string(allocations) + " in " + std::to_string(updates) + " idle updates.");
  report.publish(table);
  const double ratio = table.ratio(kUpdate, kBare);
  char shown[64];
  std::snprintf(shown, sizeof shown, "%.2fx get_num_msg", ratio);
  report.goals().atMost("idle update <= 1.5x get_num_msg", ratio, 1.5, shown);
  // With a limit of 0, a single allocation over all the counted updates misses the goal.
  report.goals().atMost("idle update allocates nothing", static_cast<double>(allocations), 0,
               std::to_string(allocations) + " allocations in " + std::to_string(updates) + " calls");
}
