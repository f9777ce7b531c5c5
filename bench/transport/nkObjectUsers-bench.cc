// The cost of one look at who maps an object, with the machine's own processes and
// with a few hundred more started for the run (each a small program waiting on its
// input). The object is one nobody maps, so every process's maps are read: a look's
// longest path. Beside it, the same reading through the maps' text, as a kernel
// without the maps query (before 6.11) has it, and the page count alone, which a
// look adds at its end.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "nkChildProcess.h"
#include "nkObjectUsers.h"
#include "nkPageMappings.h"
#include "nkProcessMaps.h"

namespace {

// A control block's size, with content, at a name of this run's own.
class BenchObject {
 public:
  BenchObject() : name("nkObjectUsers-bench-" + std::to_string(::getpid())) {
    fd = ::shm_open(("/" + name).c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    const char mark = 1;
    if (fd < 0 || ::ftruncate(fd, 4096) != 0 || ::pwrite(fd, &mark, 1, 0) != 1)
      throw std::runtime_error("cannot make " + name);
  }
  ~BenchObject() {
    ::close(fd);
    ::shm_unlink(("/" + name).c_str());
  }
  std::string name;
  int fd = -1;
};

int processesNow() {
  int count = 0;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) count += std::isdigit(static_cast<unsigned char>(entry->d_name[0]));
    ::closedir(proc);
  }
  return count;
}

// `extra` processes that live until the benchmark ends; the youngest goes first,
// since forked siblings may hold each other's input open.
struct ExtraProcesses {
  explicit ExtraProcesses(int extra) {
    for (int i = 0; i < extra; ++i) children.push_back(std::make_unique<nkChildProcess>(std::vector<std::string>{"cat"}));
  }
  ~ExtraProcesses() {
    while (!children.empty()) children.pop_back();
  }
  std::vector<std::unique_ptr<nkChildProcess>> children;
};

void wholeMachineLook(benchmark::State& state) {
  const ExtraProcesses extra(static_cast<int>(state.range(0)));
  const BenchObject object;
  nkObjectUse use = nkObjectUse::InUse;
  for (auto _ : state) {
    use = nkObjectUsers(object.fd);
    benchmark::DoNotOptimize(use);
  }
  const int processes = processesNow();
  state.counters["processes"] = processes;
  state.counters["per_process"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * processes,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(use == nkObjectUse::Unused    ? "answer Unused"
                 : use == nkObjectUse::Unknown ? "answer Unknown (some maps unreadable, no page count)"
                                               : "answer InUse (wrong: nobody maps it)");
}
BENCHMARK(wholeMachineLook)->ArgName("extra")->Arg(0)->Arg(300)->Unit(benchmark::kMillisecond);

void everyProcessesMapsAsText(benchmark::State& state) {
  const ExtraProcesses extra(static_cast<int>(state.range(0)));
  const BenchObject object;
  const nkObjectIdentity identity = nkIdentityOf(object.fd);
  nkMapsReader reader(nkMapsReading::Text);
  for (auto _ : state) {
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
    while (const dirent* entry = ::readdir(proc.get()))
      if (std::isdigit(static_cast<unsigned char>(entry->d_name[0])))
        benchmark::DoNotOptimize(reader.look(entry->d_name, identity, {}));
  }
  const int processes = processesNow();
  state.counters["processes"] = processes;
  state.counters["per_process"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * processes,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(everyProcessesMapsAsText)->ArgName("extra")->Arg(0)->Arg(300)->Unit(benchmark::kMillisecond);

void pageCountAlone(benchmark::State& state) {
  const BenchObject object;
  int count = 0;
  for (auto _ : state) {
    count = nkFirstPageMappingsElsewhere(object.fd);
    benchmark::DoNotOptimize(count);
  }
  state.SetLabel(count < 0 ? "not available to this user" : "available");
}
BENCHMARK(pageCountAlone)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
