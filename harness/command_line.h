// The harness's command line: options, their parsing and the usage text.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::check {

enum class Color { Auto, Always, Never };
enum class Format { Pretty, Terse };

struct Options {
  std::vector<std::string> filters;  // free arguments; a name matches when it contains one
  std::vector<std::string> skips;    // --skip; a name that matches one is left out
  bool exact = false;                // filters and skips must equal the whole name
  bool list = false;
  bool ignored = false;          // run only ignored checks
  bool include_ignored = false;  // run ignored checks along with the others
  bool no_capture = false;
  bool show_output = false;
  bool help = false;
  std::optional<std::size_t> test_threads;
  Color color = Color::Auto;
  Format format = Format::Pretty;
};

// Parses the arguments after the program name. Options take their value as
// `--name value` or `--name=value`; `--` makes every later argument a filter.
// Fails with a one-line message on an unknown option, a missing or malformed
// value, or options that exclude each other.
[[nodiscard]] std::expected<Options, std::string> parse_command_line(std::span<const std::string_view> args);

// A count of threads: a decimal number greater than 0, nothing else.
[[nodiscard]] std::optional<std::size_t> parse_thread_count(std::string_view text);

// The text that --help prints.
[[nodiscard]] std::string usage(std::string_view program);

}  // namespace quarn::check
