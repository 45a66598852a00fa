// Benchmark pairs: an operation of the library beside a baseline of the work
// it cannot avoid on the same data (SHA-256, zstd level 3, memcpy,
// std::sort). Each pair is one benchmark whose iterations run the library
// call and the baseline back to back, alternating which goes first, so that
// both see the same machine at the same moment; read as ratios, the results
// hold on a noisy machine. The benchmark's time and throughput are the
// library's; its counters give the baseline's time and the ratio, and the
// summary after the run prints every ratio against its target.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarn::package::bench {

// How a pair is judged. `throughput`: baseline time / library time, the
// library's share of the baseline's throughput, at least `bound`. `time`:
// library time / baseline time, at most `bound`. Without a bound the ratio is
// shown for information.
struct Target {
  enum class Measure { throughput, time };
  Measure measure = Measure::time;
  std::optional<double> bound{};
};

// The two sides of a pair over data set up beforehand. Each returns false
// when it failed, which ends the benchmark with an error.
struct PairWork {
  std::function<bool()> library;
  std::function<bool()> baseline;
  // Untimed, before each library call (for instance a copy the call consumes).
  std::function<void()> prepare{};
  std::int64_t bytes = 0;  // processed by one call, for throughput
  std::int64_t items = 0;
  std::vector<std::pair<std::string, double>> counters{};  // shown beside the times
};

// Registers the pair `name`. `setup` runs whenever the benchmark starts, so
// it should build its data once and keep it.
void register_pair(const std::string& name, std::function<PairWork()> setup, Target target);

}  // namespace quarn::package::bench
