// Selecting, running and containing checks: each selected check runs on a
// thread of its own, at most N at once; an abort or exception ends that check
// only. The main thread starts checks in list order and writes every result.
#include "runner.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "assertions.h"
#include "command_line.h"
#include "report.h"

namespace quarn::check {
namespace {

// The check that runs on this thread, and what it printed.
struct CurrentCheck {
  std::string_view name;
  std::string output;
};

thread_local CurrentCheck* current_check = nullptr;

// Stands in for the buffer of std::cout or std::cerr while checks run: text
// written on a check's thread goes to that check's output, any other text to
// the real buffer. It keeps no buffer of its own, so threads share no state.
class DispatchBuffer : public std::streambuf {
 public:
  explicit DispatchBuffer(std::streambuf* real) : real_(real) {}
  [[nodiscard]] std::streambuf* real() const { return real_; }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    if (current_check == nullptr) return real_->sputn(text, count);
    current_check->output.append(text, static_cast<std::size_t>(count));
    return count;
  }
  int sync() override { return current_check == nullptr ? real_->pubsync() : 0; }

 private:
  std::streambuf* real_;
};

// Routes std::cout and std::cerr through DispatchBuffers for its lifetime.
class CaptureGuard {
 public:
  CaptureGuard() : out_(std::cout.rdbuf()), err_(std::cerr.rdbuf()) {
    std::cout.rdbuf(&out_);
    std::cerr.rdbuf(&err_);
  }
  ~CaptureGuard() {
    std::cout.rdbuf(out_.real());
    std::cerr.rdbuf(err_.real());
  }
  CaptureGuard(const CaptureGuard&) = delete;
  CaptureGuard& operator=(const CaptureGuard&) = delete;

 private:
  DispatchBuffer out_;
  DispatchBuffer err_;
};

// Linux keeps at most 15 bytes of a thread's name.
void name_thread(std::string_view name) {
  const std::string short_name(name.substr(0, 15));
  pthread_setname_np(pthread_self(), short_name.c_str());
}

Outcome run_one(const Check& check) {
  CurrentCheck context{.name = check.name, .output = {}};
  current_check = &context;
  name_thread(check.name);

  Outcome outcome{.name = check.name, .status = Status::Failed};
  try {
    check.function();
    outcome.status = Status::Passed;
  } catch (const Abort& abort) {
    outcome.message = abort.message();
    outcome.where = abort.where();
  } catch (const std::exception& error) {
    outcome.message = std::string("uncaught exception: ") + error.what();
  } catch (...) {
    outcome.message = "uncaught exception of unknown type";
  }
  current_check = nullptr;

  if (check.flags.should_fail) {
    const bool aborted = outcome.status == Status::Failed;
    outcome.status = aborted ? Status::Passed : Status::Failed;
    outcome.message = aborted ? "" : "check returned but was expected to fail";
    outcome.where = {};
  }
  outcome.output = std::move(context.output);
  return outcome;
}

[[nodiscard]] bool matches(std::string_view name, std::string_view pattern, bool exact) {
  return exact ? name == pattern : name.find(pattern) != std::string_view::npos;
}

[[nodiscard]] bool selected(const Check& check, const Options& options) {
  auto match = [&](const std::string& pattern) { return matches(check.name, pattern, options.exact); };
  if (!options.filters.empty() && std::ranges::none_of(options.filters, match)) return false;
  if (std::ranges::any_of(options.skips, match)) return false;
  return !options.ignored || check.flags.ignored;
}

// Runs `checks` in order, at most `threads` at once, and reports each result
// as it comes in. Starts no further check once the report cannot be written.
void run_selected(std::span<const Check* const> checks, const Options& options, std::size_t threads, Report& report,
                  const Output& out) {
  std::mutex mutex;
  std::condition_variable finished_signal;
  std::vector<Outcome> finished;  // guarded by mutex
  std::size_t running = 0;        // only the main thread touches it

  // Reports the finished checks; first waits until fewer than `limit` run.
  auto collect = [&](std::size_t limit) {
    std::unique_lock lock(mutex);
    finished_signal.wait(lock, [&] { return running - finished.size() < limit; });
    std::vector<Outcome> outcomes = std::move(finished);
    finished.clear();
    lock.unlock();
    running -= outcomes.size();
    for (Outcome& outcome : outcomes) report.finished(std::move(outcome));
  };

  std::optional<CaptureGuard> capture;
  if (!options.no_capture) capture.emplace();
  const bool run_ignored = options.ignored || options.include_ignored;
  std::vector<std::jthread> workers;
  for (const Check* check : checks) {
    collect(threads);
    if (!out.ok()) break;  // nobody would learn the results
    if (check->flags.ignored && !run_ignored) {
      report.finished({.name = check->name, .status = Status::Ignored, .reason = check->flags.reason});
      continue;
    }
    if (threads == 1) report.started(check->name);
    ++running;
    workers.emplace_back([&, check] {
      Outcome outcome = run_one(*check);
      std::lock_guard lock(mutex);
      finished.push_back(std::move(outcome));
      finished_signal.notify_one();
    });
  }
  while (running > 0) collect(running);
}

int run_with(std::span<const Check> checks, const Options& options, const Environment& environment, Output& out) {
  std::map<std::string_view, const Check*> by_name;
  for (const Check& check : checks) {
    if (auto [it, added] = by_name.try_emplace(check.name, &check); !added) {
      std::fprintf(environment.err, "error: two checks are named '%.*s' (%s:%u and %s:%u)\n",
                   static_cast<int>(check.name.size()), check.name.data(), it->second->location.file_name(),
                   static_cast<unsigned>(it->second->location.line()), check.location.file_name(),
                   static_cast<unsigned>(check.location.line()));
      return failure_status;
    }
  }

  std::vector<const Check*> chosen;
  for (const Check& check : checks) {
    if (selected(check, options)) chosen.push_back(&check);
  }
  const std::size_t filtered_out = checks.size() - chosen.size();

  if (options.list) {
    std::vector<std::string_view> names;
    for (const Check* check : chosen) names.push_back(check->name);
    write_list(out, options.format, names);
    return 0;
  }

  std::size_t threads = available_parallelism();
  if (options.test_threads) {
    threads = *options.test_threads;
  } else if (environment.threads) {
    auto parsed = parse_thread_count(*environment.threads);
    if (!parsed) {
      std::fprintf(environment.err, "error: QUARN_CHECK_THREADS must be a number greater than 0, got '%.*s'\n",
                   static_cast<int>(environment.threads->size()), environment.threads->data());
      return failure_status;
    }
    threads = *parsed;
  }

  const bool color = options.color == Color::Always || (options.color == Color::Auto && environment.out_is_terminal);
  Report report(out, options.format, color, options.show_output);
  const auto start = std::chrono::steady_clock::now();
  report.running(chosen.size());
  run_selected(chosen, options, threads, report, out);
  report.summary(filtered_out, std::chrono::steady_clock::now() - start);
  return report.any_failed() ? failure_status : 0;
}

}  // namespace

std::size_t available_parallelism() {
  // The kernel refuses (EINVAL) a set smaller than its own CPU mask, which
  // may hold more than the 1024 CPUs of a plain cpu_set_t: grow until it fits.
  // The bound lies far above any kernel's, so that the search always ends.
  constexpr std::size_t max_cpu_set_size = std::size_t{1} << 20;
  for (std::size_t cpus = CPU_SETSIZE; cpus <= max_cpu_set_size; cpus *= 2) {
    const std::unique_ptr<cpu_set_t, decltype([](cpu_set_t* set) { CPU_FREE(set); })> set(CPU_ALLOC(cpus));
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    if (sched_getaffinity(0, bytes, set.get()) == 0) return std::max(1, CPU_COUNT_S(bytes, set.get()));
    if (errno != EINVAL) break;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::string_view current_check_name() { return current_check == nullptr ? std::string_view() : current_check->name; }

int run(std::span<const Check> checks, std::span<const std::string_view> args, const Environment& environment) {
  auto options = parse_command_line(args);
  if (!options) {
    std::fprintf(environment.err, "error: %s\nTry '%.*s --help' for more information.\n", options.error().c_str(),
                 static_cast<int>(environment.program.size()), environment.program.data());
    return failure_status;
  }
  Output out(environment.out);
  int status = 0;
  if (options->help) {
    out.write(usage(environment.program));
    out.flush();
  } else {
    status = run_with(checks, *options, environment, out);
  }
  if (!out.ok()) {
    std::fprintf(environment.err, "error: cannot write the report: %s\n", std::strerror(out.error()));
    return failure_status;
  }
  return status;
}

int run(std::span<const Check> checks, int argc, char** argv) {
  // A reader of stdout that has gone away makes a write fail with EPIPE, which
  // is reported like any other failed write, instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
    Environment environment;
    if (argc > 0) {
      std::string_view program = argv[0];
      environment.program = program.substr(program.rfind('/') + 1);
    }
    if (const char* threads = std::getenv("QUARN_CHECK_THREADS")) environment.threads = threads;
    environment.out_is_terminal = isatty(fileno(stdout)) == 1;
    return run(checks, args, environment);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "error: %s\n", error.what());
    return failure_status;
  }
}

}  // namespace quarn::check
