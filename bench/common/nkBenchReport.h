#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

// Medians over repeated rounds, printed as rows with their ratio to a baseline row of
// the same table. Machines here are shared and noisy: only ratios measured in one
// run are compared, never an absolute time on its own.
class nkBenchTable {
 public:
  explicit nkBenchTable(std::string title) : title(std::move(title)) {}

  // `seconds` holds one time per round; the row's figure is their median.
  double add(const std::string& label, std::vector<double> seconds, const std::string& baseline = "") {
    std::sort(seconds.begin(), seconds.end());
    const double median = seconds.empty() ? 0.0 : seconds[seconds.size() / 2];
    rows.push_back({label, median, baseline, seconds.size()});
    return median;
  }

  double median(const std::string& label) const {
    for (const Row& row : rows)
      if (row.label == label) return row.median;
    return 0.0;
  }

  void print() const {
    std::printf("\n%s\n", title.c_str());
    for (const Row& row : rows) {
      std::printf("  %-44s %12s  (%zu rounds)", row.label.c_str(), formatTime(row.median).c_str(), row.rounds);
      if (!row.baseline.empty() && median(row.baseline) > 0)
        std::printf("  %6.2fx %s", row.median / median(row.baseline), row.baseline.c_str());
      std::printf("\n");
    }
    std::fflush(stdout);
  }

 private:
  struct Row {
    std::string label;
    double median;
    std::string baseline;
    std::size_t rounds;
  };

  static std::string formatTime(double seconds) {
    char text[32];
    if (seconds >= 1e-3)
      std::snprintf(text, sizeof text, "%.3f ms", seconds * 1e3);
    else if (seconds >= 1e-6)
      std::snprintf(text, sizeof text, "%.3f us", seconds * 1e6);
    else
      std::snprintf(text, sizeof text, "%.1f ns", seconds * 1e9);
    return text;
  }

  std::string title;
  std::vector<Row> rows;
};

// Seconds taken by `work`, once.
template <class Work>
double timeOnce(Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
