// The check registry: what a check is, and the process-wide list that
// QUARN_CHECK adds to while the program starts.
#pragma once

#include <source_location>
#include <string_view>
#include <vector>

namespace quarn::check {

// How the runner treats a check beyond running it.
struct Flags {
  bool ignored = false;       // reported as ignored unless --ignored or --include-ignored selects it
  std::string_view reason{};  // why it is ignored; may be empty
  bool should_fail = false;   // passes only by aborting
};

struct Check {
  std::string_view name{};  // how filters and reports know the check
  void (*function)() = nullptr;
  Flags flags{};
  std::source_location location{};  // where the check is defined
};

// Adds `check` to the registry and returns true, so that it can initialise a
// namespace-scope constant. Safe to call during static initialisation.
bool register_check(const Check& check);

// Every registered check, in ascending order of name, so that the order never
// depends on the order in which files were linked.
[[nodiscard]] std::vector<Check> registered_checks();

}  // namespace quarn::check

// Declares and registers the check `function_` named `name_`, then opens its
// body. Optional trailing arguments are designated initialisers of Flags:
//
//   QUARN_CHECK(slow_round_trip, "tests::slow_round_trip", .ignored = true, .reason = "slow") {
//     ...
//   }
#define QUARN_CHECK(function_, name_, ...)                                \
  void function_();                                                       \
  [[maybe_unused]] static const bool quarn_check_registered_##function_ = \
      ::quarn::check::register_check(::quarn::check::Check{               \
          .name = name_,                                                  \
          .function = &function_,                                         \
          .flags = ::quarn::check::Flags{__VA_ARGS__},                    \
          .location = std::source_location::current(),                    \
      });                                                                 \
  void function_()
