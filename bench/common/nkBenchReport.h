#pragma once

// What Google Benchmark cannot do, and nothing else: rows that take turns within one
// round (nkRoundRobin), ratios taken round by round (pairedRatio), the tables and
// goals those make, and one JSON document of a run for plots and scripts. A
// component's benchmark of its own uses Google Benchmark (bench/codec, bench/module).
//
// Machines here are shared and noisy: only ratios measured in one run are compared,
// never an absolute time on its own. Rows of one table are measured in the same
// rounds, so a row's ratio to another is taken round by round (the median of the
// per-round ratios), which cancels what a burst of load does to both in that round.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

inline double medianOf(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The value below which `fraction` of the values lie (nearest rank).
inline double quantileOf(std::vector<double> values, double fraction) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(rank, values.size() - 1)];
}

// The median of a[r] / b[r] over rounds measured together, else the ratio of the
// medians; 0 when either is empty.
inline double pairedRatio(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.empty() || b.empty()) return 0.0;
  if (a.size() != b.size()) {
    const double denominator = medianOf(b);
    return denominator > 0 ? medianOf(a) / denominator : 0.0;
  }
  std::vector<double> ratios;
  for (std::size_t round = 0; round < a.size(); ++round)
    if (b[round] > 0) ratios.push_back(a[round] / b[round]);
  return medianOf(ratios);
}

inline std::string formatSeconds(double seconds) {
  char text[32];
  if (seconds >= 1.0)
    std::snprintf(text, sizeof text, "%.3f s", seconds);
  else if (seconds >= 1e-3)
    std::snprintf(text, sizeof text, "%.3f ms", seconds * 1e3);
  else if (seconds >= 1e-6)
    std::snprintf(text, sizeof text, "%.3f us", seconds * 1e6);
  else
    std::snprintf(text, sizeof text, "%.1f ns", seconds * 1e9);
  return text;
}

inline std::string formatBytes(double bytes) {
  char text[32];
  if (bytes >= 1024.0 * 1024.0)
    std::snprintf(text, sizeof text, "%.2f MiB", bytes / (1024.0 * 1024.0));
  else if (bytes >= 1024.0)
    std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
  else
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  return text;
}

// What a table's values are: times, or plain counts (wake-ups per frame), or shares
// (of a core's time), printed as such.
enum class nkBenchUnit { Seconds, Count, Share };

inline std::string formatValue(double value, nkBenchUnit unit) {
  char text[32];
  switch (unit) {
    case nkBenchUnit::Seconds: return formatSeconds(value);
    case nkBenchUnit::Count: std::snprintf(text, sizeof text, "%.1f", value); break;
    case nkBenchUnit::Share: std::snprintf(text, sizeof text, "%.3f %%", value * 100); break;
  }
  return text;
}

// One table of a run, printed as Markdown: each row's median over its rounds, the
// spread of the middle half, and its ratio to each of the table's reference rows.
// Rows are kept in the order they were added; a reference must be one of them.
class nkBenchTable {
 public:
  explicit nkBenchTable(std::string title, nkBenchUnit unit = nkBenchUnit::Seconds)
      : title(std::move(title)), unit(unit) {}
  nkBenchTable(const nkBenchTable&) = default;
  nkBenchTable& operator=(const nkBenchTable&) = default;
  nkBenchTable(nkBenchTable&&) noexcept = default;
  nkBenchTable& operator=(nkBenchTable&&) noexcept = default;
  ~nkBenchTable() = default;

  // `seconds[r]` is the row's time (or count, or share) in round r.
  void add(const std::string& label, std::vector<double> seconds) { rows.push_back({label, std::move(seconds)}); }
  // Every row gets a column with its ratio to this row.
  void compareWith(const std::string& label, const std::string& heading) { references.push_back({label, heading}); }
  void note(const std::string& line) { notes.push_back(line); }
  // What the table's rows share, as a number a plot can put on an axis (the frame's
  // pixels, the trips a round): written with every row in the JSON document.
  void parameter(const std::string& name, double value) { parameters[name] = value; }

  double median(const std::string& label) const {
    const Row* row = find(label);
    return row ? medianOf(row->seconds) : 0.0;
  }

  // The median of the per-round ratios when both rows ran in the same rounds, else
  // the ratio of the medians; 0 when either row is missing.
  double ratio(const std::string& label, const std::string& baseline) const {
    const Row* row = find(label);
    const Row* base = find(baseline);
    return row && base ? pairedRatio(row->seconds, base->seconds) : 0.0;
  }

  void print() const {
    std::printf("\n### %s\n\n", title.c_str());
    std::printf("| %-54s | %11s | %25s |", "row", "median", "middle half");
    for (const Reference& reference : references) std::printf(" %13s |", reference.heading.c_str());
    std::printf("\n|%s|%s:|%s:|", std::string(56, '-').c_str(), std::string(12, '-').c_str(),
                std::string(26, '-').c_str());
    for (std::size_t i = 0; i < references.size(); ++i) std::printf("%s:|", std::string(14, '-').c_str());
    std::printf("\n");
    for (const Row& row : rows) {
      const std::string spread = formatValue(quantileOf(row.seconds, 0.25), unit) + " .. " +
                                 formatValue(quantileOf(row.seconds, 0.75), unit);
      std::printf("| %-54s | %11s | %25s |", row.label.c_str(), formatValue(medianOf(row.seconds), unit).c_str(),
                  spread.c_str());
      for (const Reference& reference : references) {
        if (reference.label == row.label) {
          std::printf(" %13s |", "1");
        } else {
          char text[32];
          std::snprintf(text, sizeof text, "%.2f", ratio(row.label, reference.label));
          std::printf(" %13s |", text);
        }
      }
      std::printf("\n");
    }
    if (!notes.empty()) std::printf("\n");
    for (const std::string& line : notes) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }

  // One entry per row, shaped as Google Benchmark's JSON entries of a median
  // ("name", "real_time", "time_unit", ...), with the table's title and parameters,
  // every round's time, the middle half and the ratios to the reference rows. A
  // table of counts or shares has "value" and "unit" in place of the times.
  nlohmann::ordered_json rowsAsJson(const std::string& topic) const;

 private:
  struct Row {
    std::string label;
    std::vector<double> seconds;
  };
  struct Reference {
    std::string label;
    std::string heading;
  };

  const Row* find(const std::string& label) const {
    for (const Row& row : rows)
      if (row.label == label) return &row;
    return nullptr;
  }

  std::string title;
  nkBenchUnit unit;
  std::vector<Row> rows;
  std::vector<Reference> references;
  std::vector<std::string> notes;
  std::map<std::string, double> parameters;
};

// The goals of a run, each with what was measured and whether it was met.
class nkBenchGoals {
 public:
  nkBenchGoals() = default;
  nkBenchGoals(const nkBenchGoals&) = default;
  nkBenchGoals& operator=(const nkBenchGoals&) = default;
  nkBenchGoals(nkBenchGoals&&) noexcept = default;
  nkBenchGoals& operator=(nkBenchGoals&&) noexcept = default;
  ~nkBenchGoals() = default;

  // A goal met when `measured` <= `limit`.
  void atMost(const std::string& goal, double measured, double limit, const std::string& shown) {
    goals.push_back({goal, shown, measured, limit, measured <= limit});
  }

  bool allMet() const {
    return std::all_of(goals.begin(), goals.end(), [](const Goal& goal) { return goal.met; });
  }

  void print(const std::string& machine) const {
    std::printf("\n### Goals (%s)\n\n", machine.c_str());
    std::printf("| %-70s | %-36s | %-6s |\n", "goal", "measured", "");
    std::printf("|%s|%s|%s|\n", std::string(72, '-').c_str(), std::string(38, '-').c_str(),
                std::string(8, '-').c_str());
    for (const Goal& goal : goals)
      std::printf("| %-70s | %-36s | %-6s |\n", goal.goal.c_str(), goal.shown.c_str(), goal.met ? "met" : "MISSED");
    std::fflush(stdout);
  }

  nlohmann::ordered_json asJson() const;

  // The goals of several runs of the same topics, one table: each goal's lowest and
  // highest figure over the runs, met only when met in every run, and the machine
  // of every run (its load) above it.
  static void printRanges(const std::vector<nkBenchGoals>& runs, const std::vector<std::string>& machines);

 private:
  struct Goal {
    std::string goal;
    std::string shown;
    double measured;
    double limit;
    bool met;
  };
  std::vector<Goal> goals;
};

// Seconds taken by `work`, once.
template <class Work>
double timeOnce(Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Rows measured side by side: every round runs each row once, starting one row
// further on than the round before, so no row always runs first or right after the
// same neighbour. Each row's work returns its own time for that round.
class nkRoundRobin {
 public:
  nkRoundRobin() = default;
  nkRoundRobin(const nkRoundRobin&) = default;
  nkRoundRobin& operator=(const nkRoundRobin&) = default;
  nkRoundRobin(nkRoundRobin&&) noexcept = default;
  nkRoundRobin& operator=(nkRoundRobin&&) noexcept = default;
  ~nkRoundRobin() = default;

  void row(const std::string& label, std::function<double()> once) { rows.push_back({label, std::move(once), {}}); }

  void run(int rounds) {
    for (int round = 0; round < rounds; ++round) runRound(round);
  }

  // Runs every row once and keeps nothing: page faults and first-time set-up.
  void warmUp() {
    for (Row& row : rows) row.once();
  }

  void runRound(int round) {
    const std::size_t count = rows.size();
    for (std::size_t i = 0; i < count; ++i) {
      Row& row = rows[(static_cast<std::size_t>(round) + i) % count];
      row.seconds.push_back(row.once());
    }
  }

  void addTo(nkBenchTable& table) const {
    for (const Row& row : rows) table.add(row.label, row.seconds);
  }

  // The times of a row, one per round; empty for a label that is not a row.
  std::vector<double> seconds(const std::string& label) const {
    for (const Row& row : rows)
      if (row.label == label) return row.seconds;
    return {};
  }

 private:
  struct Row {
    std::string label;
    std::function<double()> once;
    std::vector<double> seconds;
  };
  std::vector<Row> rows;
};

// A run's report: each table printed as it is published and kept, with the goals,
// for one JSON document written at the end ({"context", "benchmarks", "goals"}, the
// first two as in Google Benchmark's output, so one reader serves both). A command
// that repeats its topics starts each repetition with beginRun; every row and goal
// then carries its run's number, and the goals of every run are kept.
class nkBenchReport {
 public:
  nkBenchReport();
  nkBenchReport(const nkBenchReport&) = delete;
  nkBenchReport& operator=(const nkBenchReport&) = delete;
  ~nkBenchReport();

  // The tables published from now on belong to `name` ("frame", "small", ...).
  void beginTopic(const std::string& name) { topic = name; }
  // The tables and goals from now on belong to run `number` (1 for the first).
  void beginRun(int number);
  void publish(const nkBenchTable& table);
  nkBenchGoals& goals() { return runGoals.back(); }
  const std::vector<nkBenchGoals>& goalsOfEveryRun() const { return runGoals; }

  // Throws std::runtime_error naming the path and errno's reason when it cannot.
  void writeJson(const std::string& path, const std::string& program) const;

 private:
  std::string topic;
  // The machine's load when the run began, as Google Benchmark records it.
  std::vector<double> startLoad;
  std::vector<nlohmann::ordered_json> rows;
  int run = 1;
  std::vector<nkBenchGoals> runGoals{1};
};
