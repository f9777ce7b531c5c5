/*
 * Turns measured tables and goals into console output and one JSON document. A report samples the
 * machine's load when it is built; publish then prints a table, tags its rows with the current
 * topic and run and keeps them, so beginTopic and beginRun must come before the publish they apply
 * to. Goals collect separately, one set per run, and writeJson finally joins machine context, rows
 * and goals.
 */
#include "nkBenchReport.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace {

double nanoseconds(double seconds) { return seconds * 1e9; }

std::vector<double> loadAverage() {
  double load[3] = {};
  if (::getloadavg(load, 3) != 3) return {};
  return {load[0], load[1], load[2]};
}

nlohmann::ordered_json machineContext(const std::string& program, const std::vector<double>& load) {
  // gethostname gets one byte less than this zeroed buffer, so a name cut to fit still ends in a
  // null.
  char hostName[256] = {};
  ::gethostname(hostName, sizeof hostName - 1);
  char date[32] = {};
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return {{"date", date},
          {"host_name", hostName},
          {"executable", program},
          {"num_cpus", ::sysconf(_SC_NPROCESSORS_ONLN)},
          {"load_avg", load}};
}

}  // namespace

nlohmann::ordered_json nkBenchTable::rowsAsJson(const std::string& topic) const {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  const bool times = unit == nkBenchUnit::Seconds;
  // Times are held in seconds but written in nanoseconds, so 0.002 becomes 2000000; counts and
  // shares pass unchanged.
  auto shown = [times](double value) { return times ? nanoseconds(value) : value; };
  for (const Row& row : rows) {
    nlohmann::ordered_json ratios = nlohmann::ordered_json::object();
    for (const Reference& reference : references) ratios[reference.heading] = ratio(row.label, reference.label);
    nlohmann::ordered_json rounds = nlohmann::ordered_json::array();
    for (double value : row.seconds) rounds.push_back(shown(value));
    nlohmann::ordered_json entry = {{"name", title + "/" + row.label},
                            {"run_name", title + "/" + row.label},
                            {"run_type", "aggregate"},
                            {"aggregate_name", "median"},
                            {"repetitions", row.seconds.size()}};
    if (times) {
      entry["real_time"] = nanoseconds(medianOf(row.seconds));
      entry["time_unit"] = "ns";
    } else {
      entry["value"] = medianOf(row.seconds);
      entry["unit"] = unit == nkBenchUnit::Count ? "count" : "share";
    }
    entry["topic"] = topic;
    entry["table"] = title;
    entry["row"] = row.label;
    // With five rounds the quartiles are the second and fourth smallest values: ranks 0.25 * 4 +
    // 0.5 and 0.75 * 4 + 0.5 are cut to 1 and 3.
    entry["first_quartile"] = shown(quantileOf(row.seconds, 0.25));
    entry["third_quartile"] = shown(quantileOf(row.seconds, 0.75));
    entry[times ? "round_times" : "round_values"] = rounds;
    entry["ratios"] = ratios;
    for (const auto& [name, value] : parameters) entry[name] = value;
    entries.push_back(entry);
  }
  return entries;
}

nlohmann::ordered_json nkBenchGoals::asJson() const {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const Goal& goal : goals)
    entries.push_back(
        {{"goal", goal.goal}, {"measured", goal.measured}, {"limit", goal.limit}, {"shown", goal.shown}, {"met", goal.met}});
  return entries;
}

void nkBenchGoals::printRanges(const std::vector<nkBenchGoals>& runs, const std::vector<std::string>& machines) {
  std::printf("\n### Goals over %zu runs (lowest .. highest)\n\n", runs.size());
  for (std::size_t r = 0; r < machines.size(); ++r) std::printf("- run %zu: %s\n", r + 1, machines[r].c_str());
  std::printf("\n| %-70s | %-52s | %-6s |\n", "goal", "measured", "");
  std::printf("|%s|%s|%s|\n", std::string(72, '-').c_str(), std::string(54, '-').c_str(), std::string(8, '-').c_str());
  if (runs.empty()) return;
  // The first run decides which goals are listed and in what order. Since it is searched too, both
  // pointers below are set before they are read.
  for (const Goal& first : runs.front().goals) {
    const Goal* lowest = nullptr;
    const Goal* highest = nullptr;
    bool met = true;
    int seen = 0;
    for (const nkBenchGoals& run : runs)
      for (const Goal& goal : run.goals) {
        if (goal.goal != first.goal) continue;
        ++seen;
        met = met && goal.met;
        if (!lowest || goal.measured < lowest->measured) lowest = &goal;
        if (!highest || goal.measured > highest->measured) highest = &goal;
      }
    // Compares the formatted text, so figures that differ only past the shown digits print once,
    // not as a range.
    const std::string range = lowest->shown == highest->shown ? lowest->shown : lowest->shown + " .. " + highest->shown;
    // A goal found in two of three runs shows "some", whether or not it was met there.
    const bool everyRun = seen == static_cast<int>(runs.size());
    std::printf("| %-70s | %-52s | %-6s |\n", first.goal.c_str(), range.c_str(),
                !everyRun ? "some" : met ? "met" : "MISSED");
  }
  std::fflush(stdout);
}

// Sampled here rather than in writeJson, when the benchmark's own work would already weigh on the
// averages.
nkBenchReport::nkBenchReport() : startLoad(loadAverage()) {}
nkBenchReport::~nkBenchReport() = default;

// Numbers must rise from 1, because goals() hands out the last set: run 1 uses the set present
// from the start, run 2 adds another. Growing may move the sets, so don't keep a reference from
// goals() across this call.
void nkBenchReport::beginRun(int number) {
  run = number;
  if (static_cast<std::size_t>(number) > runGoals.size()) runGoals.resize(static_cast<std::size_t>(number));
}

void nkBenchReport::publish(const nkBenchTable& table) {
  table.print();
  for (nlohmann::ordered_json& row : table.rowsAsJson(topic)) {
    row["run"] = run;
    rows.push_back(std::move(row));
  }
}

void nkBenchReport::writeJson(const std::string& path, const std::string& program) const {
  nlohmann::ordered_json goals = nlohmann::ordered_json::array();
  for (std::size_t r = 0; r < runGoals.size(); ++r)
    for (nlohmann::ordered_json& goal : runGoals[r].asJson()) {
      goal["run"] = r + 1;
      goals.push_back(std::move(goal));
    }
  const nlohmann::ordered_json document = {
      {"context", machineContext(program, startLoad)}, {"benchmarks", rows}, {"goals", goals}};
  std::ofstream file(path, std::ios::trunc);
  if (!file) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  file << document.dump(1) << '\n';
  // Closing flushes what is still buffered, so a full disk shows up in the check below.
  file.close();
  if (!file) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}
