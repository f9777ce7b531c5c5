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
  for (const Row& row : rows) {
    nlohmann::ordered_json ratios = nlohmann::ordered_json::object();
    for (const Reference& reference : references) ratios[reference.heading] = ratio(row.label, reference.label);
    nlohmann::ordered_json rounds = nlohmann::ordered_json::array();
    for (double seconds : row.seconds) rounds.push_back(nanoseconds(seconds));
    nlohmann::ordered_json entry = {{"name", title + "/" + row.label},
                            {"run_name", title + "/" + row.label},
                            {"run_type", "aggregate"},
                            {"aggregate_name", "median"},
                            {"repetitions", row.seconds.size()},
                            {"real_time", nanoseconds(medianOf(row.seconds))},
                            {"time_unit", "ns"},
                            {"topic", topic},
                            {"table", title},
                            {"row", row.label},
                            {"first_quartile", nanoseconds(quantileOf(row.seconds, 0.25))},
                            {"third_quartile", nanoseconds(quantileOf(row.seconds, 0.75))},
                            {"round_times", rounds},
                            {"ratios", ratios}};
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

nkBenchReport::nkBenchReport() : startLoad(loadAverage()) {}
nkBenchReport::~nkBenchReport() = default;

void nkBenchReport::publish(const nkBenchTable& table) {
  table.print();
  for (const nlohmann::ordered_json& row : table.rowsAsJson(topic)) rows.push_back(row);
}

void nkBenchReport::writeJson(const std::string& path, const std::string& program) const {
  const nlohmann::ordered_json document = {
      {"context", machineContext(program, startLoad)}, {"benchmarks", rows}, {"goals", runGoals.asJson()}};
  std::ofstream file(path, std::ios::trunc);
  if (!file) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  file << document.dump(1) << '\n';
  file.close();
  if (!file) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}
