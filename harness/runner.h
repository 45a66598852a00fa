// The harness's entry point: selects checks by the command line, runs them on
// threads of their own with their output captured, and reports.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>

#include "registry.h"

namespace quarn::check {

// The exit status of a run in which a check failed, the command line was
// invalid or the report could not be written. A good run ends with 0.
inline constexpr int failure_status = 101;

// What a run takes from the process besides its arguments.
struct Environment {
  std::string_view program = "quarn-package-check";  // for the usage text
  std::optional<std::string_view> threads{};         // QUARN_CHECK_THREADS, when set
  std::FILE* out = stdout;                           // the report
  std::FILE* err = stderr;                           // command-line and setup errors
  bool out_is_terminal = false;                      // for --color auto
};

// Runs `checks` (in that order) as `args` asks and returns the exit status.
// While checks run, std::cout and std::cerr are routed per check into that
// check's captured output (unless --no-capture).
[[nodiscard]] int run(std::span<const Check> checks, std::span<const std::string_view> args,
                      const Environment& environment);

// The same for the process: arguments from argv, the environment variable
// QUARN_CHECK_THREADS, stdout and stderr. Ignores SIGPIPE for the rest of the
// process, so that a closed pipe on stdout ends the run with failure_status.
[[nodiscard]] int run(std::span<const Check> checks, int argc, char** argv);

// How many checks run at once when neither the command line nor
// QUARN_CHECK_THREADS says: the number of CPUs the calling thread may run on,
// or the machine's count when that cannot be learnt. At least 1.
[[nodiscard]] std::size_t available_parallelism();

// The name of the check that runs on the calling thread; empty outside one.
[[nodiscard]] std::string_view current_check_name();

}  // namespace quarn::check
