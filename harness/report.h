// The report of a run: checked writes to the output stream, the per-check
// results and the summary, in the pretty or terse format.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"

namespace quarn::check {

// Writes to a stdio stream and keeps the first failure; after one, later
// writes are skipped. Flushing is checked too, so a full disk or a closed
// pipe shows even when the stream buffers.
class Output {
 public:
  explicit Output(std::FILE* stream) : stream_(stream) {}
  void write(std::string_view text);
  void flush();
  [[nodiscard]] bool ok() const { return error_ == 0; }
  [[nodiscard]] int error() const { return error_; }  // the errno of the first failure

 private:
  std::FILE* stream_;
  int error_ = 0;
};

enum class Status { Passed, Failed, Ignored };

struct Outcome {
  std::string_view name{};
  Status status = Status::Passed;
  std::string_view reason{};     // why an ignored check is ignored
  std::string output{};          // what the check printed, when captured
  std::string message{};         // why a failed check failed
  std::source_location where{};  // where it failed; line 0 when unknown
};

class Report {
 public:
  Report(Output& out, Format format, bool color, bool show_output)
      : out_(out), format_(format), color_(color), show_output_(show_output) {}

  void running(std::size_t count);
  // Announces a check before its result, for runs of one check at a time.
  void started(std::string_view name);
  void finished(Outcome outcome);
  void summary(std::size_t filtered_out, std::chrono::duration<double> elapsed);

  [[nodiscard]] bool any_failed() const { return failed_ > 0; }

 private:
  [[nodiscard]] std::string paint(std::string_view text, std::string_view color) const;
  void write_section(std::string_view title, std::span<const Outcome> outcomes, bool with_failure);

  Output& out_;
  Format format_;
  bool color_;
  bool show_output_;
  std::string_view announced_;
  std::size_t passed_ = 0;
  std::size_t failed_ = 0;
  std::size_t ignored_ = 0;
  std::size_t results_ = 0;
  std::vector<Outcome> failures_;
  std::vector<Outcome> successes_;
};

// --list: one "NAME: test" line per check; the pretty format adds a count.
void write_list(Output& out, Format format, std::span<const std::string_view> names);

}  // namespace quarn::check
