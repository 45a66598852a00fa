// The pair benchmarks, the reporter that keeps their times, and the benchmark
// executable's entry, which prints the ratio summary after the run.
#include "ratios.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <vector>

namespace quarn::package::bench {

namespace {

struct Pair {
  std::string name;
  Target target;
};

// A function-local static, so pairs registered from other files' static initialisers find the list
// already constructed, whatever the order in which those initialisers run.
std::vector<Pair>& pairs() {
  static std::vector<Pair> registered;
  return registered;
}

double ratio(const Target& target, double library, double baseline) {
  // Both forms are above 1 when the library is slower in the sense the measure cares about. For
  // example, library 12 ms and baseline 10 ms give 1.2 as time and 0.833 as throughput.
  return target.measure == Target::Measure::throughput ? baseline / library : library / baseline;
}

void run_pair(benchmark::State& state, const std::function<PairWork()>& setup, const Target& target) {
  // Setup runs when the benchmark runs, not at registration, so fixtures are built only for
  // benchmarks that are selected.
  const PairWork work = setup();
  // One untimed round first: the first call in a process grows the heap and
  // touches its pages, and whichever side ran first would pay for both.
  if (work.prepare) work.prepare();
  // A failure in the untimed round skips the benchmark before any timing.
  if (!work.library() || !work.baseline()) {
    state.SkipWithError("a call failed");
    return;
  }
  using Clock = std::chrono::steady_clock;
  double library_total = 0;
  double baseline_total = 0;
  bool library_first = true;
  for (auto _ : state) {
    if (work.prepare) work.prepare();
    bool ok = true;
    double library = 0;
    double baseline = 0;
    for (int side = 0; side < 2; ++side) {
      // The order alternates every iteration, so neither side always runs first, with the caches
      // left warm by the other.
      const bool run_library = (side == 0) == library_first;
      const auto start = Clock::now();
      // Both sides run even after one has failed. The failure is reported only after the pair.
      ok = (run_library ? work.library() : work.baseline()) && ok;
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      (run_library ? library : baseline) = seconds;
    }
    library_first = !library_first;
    if (!ok) {
      state.SkipWithError("a call failed");
      break;
    }
    // With manual time, the reported time is the library side alone. The baseline is kept only
    // through its total.
    state.SetIterationTime(library);
    library_total += library;
    baseline_total += baseline;
  }
  if (work.bytes != 0) state.SetBytesProcessed(state.iterations() * work.bytes);
  if (work.items != 0) state.SetItemsProcessed(state.iterations() * work.items);
  for (const auto& [counter, value] : work.counters) state.counters[counter] = value;
  // Guards the divisions, including the case where the first iteration failed.
  if (state.iterations() == 0 || library_total == 0 || baseline_total == 0) return;
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["baseline_ms"] = baseline_total / iterations * 1e3;
  // This is a ratio of sums, which equals the ratio of the per-iteration means.
  state.counters["ratio"] = ratio(target, library_total, baseline_total);
}

// Keeps each pair's library and baseline time per iteration: the medians when
// repetitions give them, otherwise the last run's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal: a reporter handed to the run is not set up
  // from --benchmark_color.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  struct Times {
    double library_ms = 0;
    double baseline_ms = 0;
    double ratio = 0;  // of the sums over the iterations of one run
  };

  // Every run, including runs that are not pairs, can set failed_. Runs without the pair counters,
  // such as the add_small ones, are passed to the console unrecorded.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      failed_ = failed_ || run.error_occurred;
      const auto baseline = run.counters.find("baseline_ms");
      const auto ratio = run.counters.find("ratio");
      if (run.error_occurred || run.iterations == 0 || baseline == run.counters.end() ||
          ratio == run.counters.end()) {
        continue;
      }
      // Other aggregates, such as mean and standard deviation, are ignored. Plain runs overwrite
      // last_, so with repetitions it holds the last repetition.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      // The library time per iteration comes from the run's accumulated real time, which
      // run_pair's SetIterationTime calls supply under manual time.
      const Times times{.library_ms = run.real_accumulated_time / static_cast<double>(run.iterations) * 1e3,
                        .baseline_ms = baseline->second.value,
                        .ratio = ratio->second.value};
      // The registered name, without the "/manual_time" and repetition parts.
      const std::string& name = run.run_name.function_name;
      (run.run_type == Run::RT_Aggregate ? medians_ : last_)[name] = times;
    }
    // Forwarded, so the usual console table still prints.
    ConsoleReporter::ReportRuns(runs);
  }

  // Whether a benchmark ended with an error (a library call that failed).
  [[nodiscard]] bool failed() const { return failed_; }

  [[nodiscard]] std::optional<Times> times(const std::string& name) const {
    // A median from repetitions takes precedence over the last single run.
    if (auto found = medians_.find(name); found != medians_.end()) return found->second;
    if (auto found = last_.find(name); found != last_.end()) return found->second;
    return std::nullopt;
  }

 private:
  std::map<std::string, Times> medians_;
  std::map<std::string, Times> last_;
  bool failed_ = false;
};

std::string cpu_model() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) == 0) {
      const auto colon = line.find(':');
      // colon + 2 skips the colon and the space after it. The first "model name" line wins.
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return "unknown CPU";
}

void print_summary(const RatioReporter& reporter, std::ostream& out) {
  out << "\nRatios against the baselines, measured side by side (" << cpu_model() << ", "
      << benchmark::CPUInfo::Get().num_cpus << " CPUs)\n"
      << "  throughput: baseline time / library time, at least the target\n"
      << "  time:       library time / baseline time, at most the target\n\n";
  char line[256];
  std::snprintf(line, sizeof line, "%-28s %12s %12s %11s %7s  %s\n", "benchmark", "library ms", "baseline ms",
                "measure", "ratio", "target");
  out << line;
  int missed = 0;
  // Pairs are listed in registration order. A pair that was filtered out, or that has no recorded
  // times, is left out.
  for (const Pair& pair : pairs()) {
    const auto times = reporter.times(pair.name);
    if (!times) continue;
    const bool throughput = pair.target.measure == Target::Measure::throughput;
    const double value = times->ratio;
    std::string target = "-";
    // A target with no bound prints "-" and is never counted as missed.
    if (pair.target.bound) {
      // For example, build_digest with a time ratio of 1.15 against a bound of 1.2 is met.
      const bool met = throughput ? value >= *pair.target.bound : value <= *pair.target.bound;
      char text[64];
      std::snprintf(text, sizeof text, "%s %.2f  %s", throughput ? ">=" : "<=", *pair.target.bound,
                    met ? "met" : "MISSED");
      target = text;
      missed += met ? 0 : 1;
    }
    std::snprintf(line, sizeof line, "%-28s %12.3f %12.3f %11s %7.3f  %s\n", pair.name.c_str(), times->library_ms,
                  times->baseline_ms, throughput ? "throughput" : "time", value, target.c_str());
    out << line;
  }
  out << (missed == 0 ? "every target met\n" : std::to_string(missed) + " target(s) missed\n");
}

}  // namespace

void register_pair(const std::string& name, std::function<PairWork()> setup, Target target) {
  // Manual time makes the reported time the one run_pair sets. The registered name is the
  // function_name the reporter keys its times by.
  benchmark::RegisterBenchmark(name.c_str(),
                               [setup = std::move(setup), target](benchmark::State& state) {
                                 run_pair(state, setup, target);
                               })
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  pairs().push_back({name, target});
}

}  // namespace quarn::package::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Leftover arguments not consumed by Initialize make the program exit with 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  quarn::package::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The summary prints after every benchmark has run, from the times the reporter kept.
  quarn::package::bench::print_summary(reporter, std::cout);
  benchmark::Shutdown();
  // Only a run that ended with an error gives exit status 1. Missed targets do not.
  return reporter.failed() ? 1 : 0;
}
