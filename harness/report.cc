// Report layout. Pretty:
//
//   <blank>
//   running 2 tests
//   test NAME ... ok | FAILED | ignored[, REASON]
//   [successes: (with --show-output) and failures: sections]
//   <blank>
//   test result: ok|FAILED. P passed; F failed; I ignored; 0 measured; X filtered out; finished in S.SSs
//   <blank>
//
// Terse replaces the "test NAME ..." lines by one character per check.
#include "report.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace quarn::check {
namespace {

// ANSI escape sequences that paint puts around a word; reset returns the terminal to its default
// colour.
constexpr std::string_view green = "\x1b[32m";
constexpr std::string_view red = "\x1b[31m";
constexpr std::string_view yellow = "\x1b[33m";
constexpr std::string_view reset = "\x1b[0m";

std::string plural(std::size_t count, std::string_view noun) {
  // Adds an "s" for every count except 1, so 0 gives "0 tests" and 1 gives "1 test".
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

}  // namespace

void Output::write(std::string_view text) {
  // After the first failure every later write is skipped, so error_ keeps the errno of that first
  // failure.
  if (!ok() || text.empty()) return;
  // errno is cleared first so that a failed write that sets no errno is still recorded, as EIO,
  // and ok() turns false.
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stream_) != text.size()) error_ = errno != 0 ? errno : EIO;
}

void Output::flush() {
  if (!ok()) return;
  errno = 0;
  if (std::fflush(stream_) != 0) error_ = errno != 0 ? errno : EIO;
}

std::string Report::paint(std::string_view text, std::string_view color) const {
  if (!color_) return std::string(text);
  return std::string(color) + std::string(text) + std::string(reset);
}

void Report::running(std::size_t count) {
  out_.write("\nrunning " + plural(count, "test") + "\n");
  out_.flush();
}

void Report::started(std::string_view name) {
  if (format_ != Format::Pretty) return;
  out_.write("test " + std::string(name) + " ... ");
  out_.flush();
  // Remembered so that finished does not print the "test NAME ..." prefix a second time for the
  // same check.
  announced_ = name;
}

// Each result is one write, so that it stays whole beside uncaptured output.
void Report::finished(Outcome outcome) {
  ++results_;
  const bool terse = format_ == Format::Terse;
  std::string line;
  // Results of checks that were not announced, as in runs with more than one thread, get their
  // prefix here so each line names its check.
  if (!terse && announced_ != outcome.name) line = "test " + std::string(outcome.name) + " ... ";
  announced_ = {};
  switch (outcome.status) {
    case Status::Passed:
      ++passed_;
      line += paint(terse ? "." : "ok", green);
      // Passing outcomes are kept only with --show-output, for the successes section of the
      // summary.
      if (show_output_) successes_.push_back(std::move(outcome));
      break;
    case Status::Failed:
      ++failed_;
      line += paint(terse ? "F" : "FAILED", red);
      failures_.push_back(std::move(outcome));
      break;
    case Status::Ignored:
      ++ignored_;
      line += paint(terse ? "i" : "ignored", yellow);
      if (!terse && !outcome.reason.empty()) line += ", " + std::string(outcome.reason);
      break;
  }
  // Terse characters stay on one line; summary ends that line.
  if (!terse) line += "\n";
  out_.write(line);
  out_.flush();
}

// A section lists every outcome's output block, then every name, both by name.
void Report::write_section(std::string_view title, std::span<const Outcome> outcomes, bool with_failure) {
  std::vector<const Outcome*> sorted;
  for (const Outcome& outcome : outcomes) sorted.push_back(&outcome);
  std::ranges::sort(sorted, {}, &Outcome::name);

  std::string blocks;
  for (const Outcome* outcome : sorted) {
    // In the successes section a check that printed nothing gets no block; in the failures section
    // every check gets one, for its message.
    if (outcome->output.empty() && !with_failure) continue;
    blocks += "---- " + std::string(outcome->name) + " stdout ----\n" + outcome->output;
    if (with_failure) {
      // Ends unterminated output so that the "panicked" line starts on a line of its own.
      if (!outcome->output.empty() && !outcome->output.ends_with('\n')) blocks += '\n';
      blocks += "thread '" + std::string(outcome->name) + "' panicked";
      if (outcome->where.line() != 0) {
        blocks += " at " + std::string(outcome->where.file_name()) + ":" + std::to_string(outcome->where.line()) + ":" +
                  std::to_string(outcome->where.column());
      }
      blocks += ":\n" + outcome->message + "\n";
    }
    blocks += "\n";
  }
  out_.write("\n" + std::string(title) + ":\n");
  if (!blocks.empty()) out_.write("\n" + blocks);
  // The title appears a second time, above the list of names.
  out_.write("\n" + std::string(title) + ":\n");
  for (const Outcome* outcome : sorted) out_.write("    " + std::string(outcome->name) + "\n");
}

void Report::summary(std::size_t filtered_out, std::chrono::duration<double> elapsed) {
  // Ends the line of terse characters, but only when at least one result was printed on it.
  if (format_ == Format::Terse && results_ > 0) out_.write("\n");
  if (!successes_.empty()) write_section("successes", successes_, false);
  if (!failures_.empty()) write_section("failures", failures_, true);
  char seconds[32];
  // Two decimals, so an elapsed time of 1.234 seconds prints as "1.23s".
  std::snprintf(seconds, sizeof seconds, "%.2fs", elapsed.count());
  out_.write("\ntest result: " + (failed_ == 0 ? paint("ok", green) : paint("FAILED", red)) + ". " +
             std::to_string(passed_) + " passed; " + std::to_string(failed_) + " failed; " + std::to_string(ignored_) +
             " ignored; 0 measured; " + std::to_string(filtered_out) + " filtered out; finished in " + seconds +
             "\n\n");
  out_.flush();
}

void write_list(Output& out, Format format, std::span<const std::string_view> names) {
  for (std::string_view name : names) out.write(std::string(name) + ": test\n");
  // Only the pretty format adds the count line; terse lists just the names.
  if (format == Format::Pretty) out.write("\n" + plural(names.size(), "test") + "\n");
  out.flush();
}

}  // namespace quarn::check
