// An update that finds nothing waiting should cost one look at the receive queue's
// count. Measures it against a bare get_num_msg on the same queue and prints the
// ratio (goal: at most 1.5).
#include <dlfcn.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "nkInterfaces.h"
#include "nkMessagePipeInterface.h"
#include "nkPipeObjects.h"

namespace bip = boost::interprocess;

namespace {

// The module loaded, its pipe open as the only end, and a view of the queue that
// the module's end reads (N_1: the first opener is the primary side).
class nkIdleHost {
 public:
  nkIdleHost() : name("nkModuleIdleBench-" + std::to_string(::getpid())) {
    handle = ::dlopen(NK_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      error = ::dlerror();
      return;
    }
    object = nkInterfaces::find<nkMessagePipeInterface>();
    if (!object || !object->open(name, true)) {
      error = "the module's pipe did not open";
      return;
    }
    receiveQueue = std::make_unique<bip::message_queue>(bip::open_only, nkPipeObjectsOf(name).firstQueue.c_str());
  }
  ~nkIdleHost() {
    receiveQueue.reset();
    if (handle) ::dlclose(handle);
    bip::shared_memory_object::remove(name.c_str());
    bip::message_queue::remove(nkPipeObjectsOf(name).firstQueue.c_str());
    bip::message_queue::remove(nkPipeObjectsOf(name).secondQueue.c_str());
  }
  nkIdleHost(const nkIdleHost&) = delete;
  nkIdleHost& operator=(const nkIdleHost&) = delete;

  std::string name;
  std::string error;
  void* handle = nullptr;
  nkMessagePipeInterface* object = nullptr;
  std::unique_ptr<bip::message_queue> receiveQueue;
};

nkIdleHost* host = nullptr;

void BM_IdleUpdate(benchmark::State& state) {
  for (auto _ : state) host->object->update();
}
BENCHMARK(BM_IdleUpdate);

void BM_BareGetNumMsg(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(host->receiveQueue->get_num_msg());
}
BENCHMARK(BM_BareGetNumMsg);

// Keeps each benchmark's time per iteration for the ratio.
class nkRatioReporter : public benchmark::ConsoleReporter {
 public:
  nkRatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration) nanoseconds[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> nanoseconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  nkIdleHost idle;
  if (!idle.error.empty()) {
    std::fprintf(stderr, "nkModuleIdleBench: %s (module %s)\n", idle.error.c_str(), NK_MODULE_PATH);
    return 1;
  }
  host = &idle;
  nkRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto update = reporter.nanoseconds.find("BM_IdleUpdate");
  const auto bare = reporter.nanoseconds.find("BM_BareGetNumMsg");
  if (update != reporter.nanoseconds.end() && bare != reporter.nanoseconds.end() && bare->second > 0) {
    std::printf("idle update: %.2f ns, bare get_num_msg: %.2f ns, ratio %.2f (goal <= 1.5)\n", update->second,
                bare->second, update->second / bare->second);
  }
  benchmark::Shutdown();
  return 0;
}
