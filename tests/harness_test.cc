// The unit-check harness in process: assertion messages, command-line parsing,
// and whole runs of small check tables with their exact reports.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <iostream>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "check.h"
#include "command_line.h"

namespace {

using quarn::check::Abort;
using quarn::check::Check;

// The abort that `action` ends with.
template <class Action>
Abort abort_of(Action action) {
  // Runs `action` and hands back the Abort it throws. If `action` returns normally, a logic_error
  // makes the test fail instead of passing silently. Exceptions of any other type pass through
  // unchanged.
  try {
    action();
  } catch (const Abort& abort) {
    return abort;
  }
  throw std::logic_error("no abort");
}

TEST(Assertions, AssertShowsTheConditionAsWritten) {
  // The assertion sits on the next line, so one is added here. That lets the check compare the
  // exact line that the Abort records for the failing macro.
  const int line = __LINE__ + 1;
  const Abort abort = abort_of([] { QUARN_ASSERT(1 + 1 == 3); });
  EXPECT_EQ(abort.message(), "assertion failed: 1 + 1 == 3");
  EXPECT_EQ(abort.where().line(), static_cast<unsigned>(line));
  EXPECT_STREQ(abort.where().file_name(), __FILE__);

  // A second argument replaces the condition text in the message, so the written expression
  // `.size() == 1` never appears.
  EXPECT_EQ(abort_of([] { QUARN_ASSERT(std::vector<int>{}.size() == 1, "items.len() == 1"); }).message(),
            "assertion failed: items.len() == 1");
  EXPECT_NO_THROW(QUARN_ASSERT(2 > 1));
}

// Table of QUARN_ASSERT_EQ failures with the debug form each side must print. Bytes print as
// numbers, texts are quoted and escaped, and optionals print as Some/None.
TEST(Assertions, AssertEqShowsBothSidesInDebugForm) {
  struct Case {
    std::string label;
    std::function<void()> action;
    std::string left;
    std::string right;
  };
  const std::vector<Case> cases = {
      {"integers", [] { QUARN_ASSERT_EQ(std::uint64_t{0}, std::uint64_t{1}); }, "0", "1"},
      {"bytes as numbers",
       [] {
         QUARN_ASSERT_EQ(std::vector<std::uint8_t>{1, 2, 3}, std::vector<std::uint8_t>{1, 2});
       },
       "[1, 2, 3]", "[1, 2]"},
      {"empty list", [] { QUARN_ASSERT_EQ(std::vector<int>{}, std::vector<int>{7}); }, "[]", "[7]"},
      {"nested lists",
       [] {
         QUARN_ASSERT_EQ((std::vector<std::vector<int>>{{1}, {}}), std::vector<std::vector<int>>{});
       },
       "[[1], []]", "[]"},
      {"texts quoted and escaped", [] { QUARN_ASSERT_EQ(std::string("a\"b\n"), std::string("a\\\x01")); },
       R"("a\"b\n")", R"("a\\\u{1}")"},
      {"list of texts", [] { QUARN_ASSERT_EQ(std::vector<std::string>{"x"}, std::vector<std::string>{"y"}); },
       R"(["x"])", R"(["y"])"},
      {"optional", [] { QUARN_ASSERT_EQ(std::optional<int>(4), std::optional<int>()); }, "Some(4)", "None"},
      {"bool", [] { QUARN_ASSERT_EQ(true, false); }, "true", "false"},
      {"a span against a list",
       [] {
         const std::vector<std::uint8_t> image = {1, 2, 3, 9};
         // prefix gives the first 4 bytes as a span. A span prints as a list, just like the vector
         // on the right, so the two compare by element.
         QUARN_ASSERT_EQ(quarn::check::prefix(image, 4), std::vector<std::uint8_t>{1, 2, 3, 4});
       },
       "[1, 2, 3, 9]", "[1, 2, 3, 4]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // `left:` is indented two spaces and `right:` one, so both colons line up. SCOPED_TRACE names
    // the failing case in the gtest output.
    EXPECT_EQ(abort_of(c.action).message(),
              "assertion `left == right` failed\n  left: " + c.left + "\n right: " + c.right);
  }

  // Equal values pass, integers by value whatever their types.
  EXPECT_NO_THROW(QUARN_ASSERT_EQ(std::size_t{3}, 3));
  // Integers compare by value across types, so a uint8_t 255 equals the int 255.
  EXPECT_NO_THROW(QUARN_ASSERT_EQ(std::uint8_t{255}, 255));
  EXPECT_NO_THROW(QUARN_ASSERT_EQ(std::vector<std::uint8_t>{1}, std::vector<std::uint8_t>{1}));
  // Compared by value, -1 and 0xffffffff differ. Converting -1 to uint32 would make them equal, so
  // this abort shows that no conversion happens.
  EXPECT_EQ(abort_of([] { QUARN_ASSERT_EQ(-1, std::uint32_t{0xffffffff}); }).message(),
            "assertion `left == right` failed\n  left: -1\n right: 4294967295");
}

// Error type for the std::expected cases. Its operator<< is how the error text reaches the abort
// message, as Invalid("...").
struct Failure {
  std::string text;
  friend std::ostream& operator<<(std::ostream& out, const Failure& failure) {
    return out << "Invalid(\"" << failure.text << "\")";
  }
};

TEST(Assertions, ExpectOkGivesTheValueOrShowsTheError) {
  std::expected<std::vector<int>, Failure> good = std::vector<int>{1, 2};
  // QUARN_EXPECT_OK yields the contained value. For std::expected<void, ...> there is no value,
  // and success simply passes.
  EXPECT_EQ(QUARN_EXPECT_OK(good), (std::vector<int>{1, 2}));
  EXPECT_EQ(QUARN_EXPECT_OK(std::expected<int, Failure>(5)), 5);
  EXPECT_NO_THROW(QUARN_EXPECT_OK(std::expected<void, Failure>()));

  const std::expected<int, Failure> bad = std::unexpected(Failure{"unknown tile 3"});
  // The default prefix is "expected a value, got an error: ", followed by the streamed error. A
  // second argument replaces that prefix, as in the next check.
  EXPECT_EQ(abort_of([&] { (void)QUARN_EXPECT_OK(bad); }).message(),
            R"(expected a value, got an error: Invalid("unknown tile 3"))");
  EXPECT_EQ(abort_of([&] { (void)QUARN_EXPECT_OK(bad, "reading the package"); }).message(),
            R"(reading the package: Invalid("unknown tile 3"))");
}

TEST(Assertions, PrefixNamesTheEndAndTheLength) {
  const std::vector<std::uint8_t> image = {1, 2, 3, 4};
  EXPECT_EQ(quarn::check::prefix(image, 4).size(), 4u);
  EXPECT_EQ(quarn::check::prefix(image, 0).size(), 0u);
  // An end equal to the length (4) or zero is accepted. End 8 is past length 4, and the abort
  // names both numbers.
  EXPECT_EQ(abort_of([&] { (void)quarn::check::prefix(image, 8); }).message(),
            "range end index 8 out of range for slice of length 4");
}

TEST(CommandLine, ParsesOptionsInBothForms) {
  // Covers both option forms: "--skip b" takes the next argument, and "--skip=c" carries its value
  // after '='. "-q" selects the terse format. "--" ends the options, so the "--list" after it
  // becomes a filter and `list` stays false.
  const std::vector<std::string_view> args = {"a",  "--skip",        "b",  "--skip=c", "--exact", "--test-threads", "3",
                                              "-q", "--color=never", "--", "--list"};
  const auto options = quarn::check::parse_command_line(args);
  ASSERT_TRUE(options.has_value()) << options.error();
  EXPECT_EQ(options->filters, (std::vector<std::string>{"a", "--list"}));
  EXPECT_EQ(options->skips, (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(options->exact);
  EXPECT_FALSE(options->list);
  EXPECT_EQ(options->test_threads, 3u);
  EXPECT_EQ(options->format, quarn::check::Format::Terse);
  EXPECT_EQ(options->color, quarn::check::Color::Never);

  // The argument after --skip is taken as its value even though it looks like an option.
  const std::vector<std::string_view> skip_value = {"--skip", "--exact"};
  EXPECT_EQ(quarn::check::parse_command_line(skip_value)->skips, (std::vector<std::string>{"--exact"}));
}

TEST(CommandLine, ExplainsWhatIsWrong) {
  // Expected parse errors. A value too large for the count gets the same message as zero. A short
  // option like -q accepts no '=' value. The exclusion message names --ignored first even though
  // it was given second.
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases = {
      {{"--bogus"}, "unrecognized option '--bogus'"},
      {{"--bogus=1"}, "unrecognized option '--bogus=1'"},
      {{"-"}, "unrecognized option '-'"},
      {{"--test-threads", "0"}, "option '--test-threads' expects a number greater than 0, got '0'"},
      {{"--test-threads="}, "option '--test-threads' expects a number greater than 0, got ''"},
      {{"--test-threads=99999999999999999999999"},
       "option '--test-threads' expects a number greater than 0, got '99999999999999999999999'"},
      {{"--format"}, "option '--format' needs a value"},
      {{"--color", "sometimes"}, "option '--color' expects auto, always or never, got 'sometimes'"},
      {{"-q=1"}, "unrecognized option '-q=1'"},
      {{"--list=yes"}, "option '--list' takes no value"},
      {{"--include-ignored", "--ignored"}, "options '--ignored' and '--include-ignored' exclude each other"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    const auto options = quarn::check::parse_command_line(args);
    ASSERT_FALSE(options.has_value());
    EXPECT_EQ(options.error(), message);
  }
}

// A run of `checks` in this process, with the report and errors as text.
struct RunResult {
  // The value returned by quarn::check::run. The -1 default only lasts until a run fills it in.
  int status = -1;
  std::string out;
  std::string err;
};

// A FILE* that writes into a growing heap buffer through open_memstream. This lets the run's
// report and errors be read back as strings.
class MemoryFile {
 public:
  MemoryFile() : file_(open_memstream(&data_, &size_)) {}
  ~MemoryFile() {
    // file_ is null if open_memstream failed. Closing comes before freeing because the stream
    // updates data_ when it closes.
    if (file_ != nullptr) std::fclose(file_);
    std::free(data_);
  }
  // Copying is deleted because the stream holds the addresses of this object's data_ and size_. A
  // copy would free the same buffer twice.
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  [[nodiscard]] std::FILE* file() const { return file_; }
  [[nodiscard]] std::string text() {
    // The stream updates data_ and size_ only when flushed, so the flush must come before reading
    // them.
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  // data_ and size_ are declared before file_, so their initializers run before open_memstream
  // writes through their addresses.
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

// `threads` is passed to run as the thread-count setting. The rejection test shows run reporting a
// bad value under the name QUARN_CHECK_THREADS.
RunResult run_in_process(std::span<const Check> checks, std::vector<std::string_view> args,
                         std::optional<std::string_view> threads = std::nullopt) {
  MemoryFile out;
  MemoryFile err;
  const int status = quarn::check::run(checks, args, {.threads = threads, .out = out.file(), .err = err.file()});
  // The elapsed time varies between runs, so "finished in 0.02s" becomes "finished in T" to allow
  // an exact comparison.
  return {status, std::regex_replace(out.text(), std::regex("finished in [0-9.]+s"), "finished in T"), err.text()};
}

Check check(std::string_view name, void (*function)(), quarn::check::Flags flags = {}) {
  // source_location::current() is evaluated inside this helper, so every Check built here records
  // this same spot, not the caller's.
  return {.name = name, .function = function, .flags = flags, .location = std::source_location::current()};
}

// Three lines below is the QUARN_ASSERT in prints_then_fails. The expected report quotes it as
// file:line:3, where 3 is its column after the two-space indent.
constexpr unsigned failing_line = __LINE__ + 3;
void prints_then_fails() {
  // No newline is written here, yet the report shows "partial" on its own line before the panic
  // text.
  std::cout << "partial";
  QUARN_ASSERT(1 == 2);
}
void prints_and_passes() {
  std::cout << "to stdout\n";
  // Both streams go into the check's single captured output, in the order they were written.
  std::cerr << "to stderr\n";
}
void passes() {}
// Throws a value that is not an exception class; the report calls it an uncaught exception of
// unknown type.
void throws_int() { throw 7; }
void throws_logic_error() { throw std::logic_error("broken invariant"); }

TEST(Runner, ReportsEachKindOfResult) {
  const std::vector<Check> checks = {
      check("a::passes", prints_and_passes),
      check("b::fails", prints_then_fails),
      check("c::ignored", passes, {.ignored = true, .reason = "slow"}),
      check("d::ignored_without_reason", throws_int, {.ignored = true}),
      check("e::throws", throws_int),
  };
  const RunResult result = run_in_process(checks, {"--test-threads", "1"});
  EXPECT_EQ(result.status, 101);
  EXPECT_EQ(result.err, "");
  // Exit status 101 means at least one check failed. d::ignored is never run, so its throw never
  // happens. Captured output goes into the report, and err stays empty.
  EXPECT_EQ(result.out,
            "\n"
            "running 5 tests\n"
            "test a::passes ... ok\n"
            "test b::fails ... FAILED\n"
            "test c::ignored ... ignored, slow\n"
            "test d::ignored_without_reason ... ignored\n"
            "test e::throws ... FAILED\n"
            "\n"
            "failures:\n"
            "\n"
            "---- b::fails stdout ----\n"
            "partial\n"
            "thread 'b::fails' panicked at " __FILE__ ":" +
                std::to_string(failing_line) +
                ":3:\n"
                "assertion failed: 1 == 2\n"
                "\n"
                "---- e::throws stdout ----\n"
                "thread 'e::throws' panicked:\n"
                "uncaught exception of unknown type\n"
                "\n"
                "\n"
                "failures:\n"
                "    b::fails\n"
                "    e::throws\n"
                "\n"
                "test result: FAILED. 1 passed; 2 failed; 2 ignored; 0 measured; 0 filtered out; "
                "finished in T\n"
                "\n");
}

TEST(Runner, ShowOutputAndTerseFormat) {
  const std::vector<Check> checks = {
      check("a::passes", prints_and_passes),
      check("b::quiet", passes),
      check("c::fails", throws_logic_error),
      check("d::ignored", passes, {.ignored = true}),
  };
  // With --show-output, captured output of passing checks is listed under "successes:". A passing
  // check that printed nothing (b::quiet) is listed by name only. -q prints one character per
  // check in table order: '.' ok, 'F' failed, 'i' ignored, giving "..Fi".
  const RunResult result = run_in_process(checks, {"--show-output", "-q", "--test-threads=1"});
  EXPECT_EQ(result.status, 101);
  EXPECT_EQ(result.out,
            "\n"
            "running 4 tests\n"
            "..Fi\n"
            "\n"
            "successes:\n"
            "\n"
            "---- a::passes stdout ----\n"
            "to stdout\n"
            "to stderr\n"
            "\n"
            "\n"
            "successes:\n"
            "    a::passes\n"
            "    b::quiet\n"
            "\n"
            "failures:\n"
            "\n"
            "---- c::fails stdout ----\n"
            "thread 'c::fails' panicked:\n"
            "uncaught exception: broken invariant\n"
            "\n"
            "\n"
            "failures:\n"
            "    c::fails\n"
            "\n"
            "test result: FAILED. 2 passed; 1 failed; 1 ignored; 0 measured; 0 filtered out; finished in T\n"
            "\n");
}

// Atomic because checks may run on threads other than the test's own.
std::atomic<int> ignored_runs = 0;
void counts_ignored_run() { ++ignored_runs; }

TEST(Runner, SelectsIgnoredChecksOnlyWhenAsked) {
  const std::vector<Check> checks = {
      check("plain", passes),
      check("slow", counts_ignored_run, {.ignored = true}),
  };
  struct Case {
    std::vector<std::string_view> args;
    std::string summary;
    int runs;
  };
  // Default: the ignored check is skipped and counted as ignored. --ignored runs only ignored
  // checks and counts the rest as filtered out. --include-ignored runs both. With --ignored plus
  // the filter "plain", neither check qualifies, so 2 are filtered out and nothing runs.
  const std::vector<Case> cases = {
      {{}, "1 passed; 0 failed; 1 ignored; 0 measured; 0 filtered out", 0},
      {{"--ignored"}, "1 passed; 0 failed; 0 ignored; 0 measured; 1 filtered out", 1},
      {{"--include-ignored"}, "2 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out", 1},
      {{"--ignored", "plain"}, "0 passed; 0 failed; 0 ignored; 0 measured; 2 filtered out", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.summary);
    ignored_runs = 0;
    const RunResult result = run_in_process(checks, c.args);
    EXPECT_EQ(result.status, 0);
    // The trailing ';' makes the summary match up to "filtered out" and no further.
    EXPECT_NE(result.out.find("test result: ok. " + c.summary + ";"), std::string::npos) << result.out;
    EXPECT_EQ(ignored_runs, c.runs);
  }
}

void fails_quietly() { QUARN_ASSERT(false); }

TEST(Runner, ShouldFailPassesOnlyByAborting) {
  // With should_fail, a check passes only by aborting. Returning normally fails it with the
  // message checked below.
  const std::vector<Check> checks = {
      check("aborts", fails_quietly, {.should_fail = true}),
      check("returns", passes, {.should_fail = true}),
  };
  const RunResult result = run_in_process(checks, {"--test-threads", "1"});
  EXPECT_EQ(result.status, 101);
  EXPECT_NE(result.out.find("test aborts ... ok\ntest returns ... FAILED\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("thread 'returns' panicked:\ncheck returned but was expected to fail\n"),
            std::string::npos);
}

// Check threads meet here: the first waits, up to a few seconds, for another.
class Rendezvous {
 public:
  // Each arrival counts itself and wakes any waiter. The wait ends once two have arrived, or after
  // 5 seconds with false. The second arrival finds the count already at 2 and returns at once.
  bool meet() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    signal_.notify_all();
    return signal_.wait_for(lock, std::chrono::seconds(5), [&] { return arrived_ >= 2; });
  }
  // Takes no lock; it is called only between runs, when no check is waiting.
  void reset() { arrived_ = 0; }

 private:
  std::mutex mutex_;
  std::condition_variable signal_;
  int arrived_ = 0;
};

Rendezvous rendezvous;
// Passes only if some other check reached meet within 5 seconds, which proves the two ran at the
// same time.
void meets_another() { QUARN_ASSERT(rendezvous.meet(), "another check ran at the same time"); }

std::atomic<int> active = 0;
std::atomic<int> most_active = 0;
void counts_concurrency() {
  const int now = ++active;
  // compare_exchange_weak reloads `seen` on failure. The loop stops once most_active holds `now`,
  // or something larger, so most_active only ever rises.
  for (int seen = most_active; now > seen && !most_active.compare_exchange_weak(seen, now);) {
  }
  // The sleep keeps each check active long enough that overlapping checks are seen together.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  --active;
}

TEST(Runner, RunsAtMostTheGivenNumberOfChecksAtOnce) {
  const std::vector<Check> counted = {
      check("a", counts_concurrency), check("b", counts_concurrency), check("c", counts_concurrency),
      check("d", counts_concurrency), check("e", counts_concurrency),
  };
  struct Case {
    std::vector<std::string_view> args;
    std::optional<std::string_view> threads;
    int limit;
  };
  // The last case gives "--test-threads=1" against a setting of 3 and expects a limit of 1. The
  // command-line option therefore wins over the `threads` setting.
  const std::vector<Case> cases = {
      {{"--test-threads", "1"}, std::nullopt, 1},
      {{"--test-threads", "2"}, std::nullopt, 2},
      {{}, "1", 1},
      {{"--test-threads=1"}, "3", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    most_active = 0;
    EXPECT_EQ(run_in_process(counted, c.args, c.threads).status, 0);
    EXPECT_GE(most_active, 1);
    EXPECT_LE(most_active, c.limit);
  }

  // Two checks that each wait for the other pass only when both run at once.
  const std::vector<Check> meeting = {check("a", meets_another), check("b", meets_another)};
  for (const Case& c :
       std::vector<Case>{{{"--test-threads", "2"}, std::nullopt, 2}, {{}, "2", 2}, {{"--test-threads=2"}, "1", 2}}) {
    rendezvous.reset();
    EXPECT_EQ(run_in_process(meeting, c.args, c.threads).status, 0);
  }
  rendezvous.reset();
}

TEST(Runner, AvailableParallelismIsTheCallingThreadsCpuCount) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  // The expected parallelism is the number of CPUs in the calling thread's affinity mask.
  const int count = CPU_COUNT(&allowed);
  EXPECT_EQ(quarn::check::available_parallelism(), static_cast<std::size_t>(count));

  // Restricted to the first `n` of the CPUs allowed.
  for (int n : {1, 2}) {
    // Skipped when the thread is allowed fewer than `n` CPUs.
    if (n > count) continue;
    SCOPED_TRACE(n);
    cpu_set_t some;
    CPU_ZERO(&some);
    // Takes the lowest-numbered allowed CPUs until `n` have been set.
    for (int cpu = 0, taken = 0; taken < n; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &some);
        ++taken;
      }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    const std::size_t parallelism = quarn::check::available_parallelism();
    // The full mask is restored before comparing, so a mismatch does not leave the thread
    // restricted for later tests.
    ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_EQ(parallelism, static_cast<std::size_t>(n));
  }
}

TEST(Runner, RejectsABadThreadCountInTheEnvironment) {
  const std::vector<Check> checks = {check("a", passes)};
  for (std::string_view value : {"0", "", "two", "-1"}) {
    SCOPED_TRACE(value);
    // Each bad setting gives status 101, no report and one line on err. Both the empty string and
    // "-1" are rejected.
    const RunResult result = run_in_process(checks, {}, value);
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "error: QUARN_CHECK_THREADS must be a number greater than 0, got '" + std::string(value) + "'\n");
  }
  // Listing does not fail on the setting of 0.
  EXPECT_EQ(run_in_process(checks, {"--list"}, "0").status, 0) << "listing runs nothing";
}

void checks_its_thread() {
  char name[16] = {};
  QUARN_ASSERT(pthread_getname_np(pthread_self(), name, sizeof name) == 0);
  // The thread name keeps at most 15 characters plus the NUL in its 16-byte buffer, so
  // "tests::a_rather_long_check_name" is cut to "tests::a_rather".
  QUARN_ASSERT_EQ(std::string(name), std::string("tests::a_rather"));
  // current_check_name still gives the full name.
  QUARN_ASSERT_EQ(quarn::check::current_check_name(), std::string_view("tests::a_rather_long_check_name"));
}

void prints_own_name() {
  std::string_view name = quarn::check::current_check_name();
  for (int i = 0; i < 200; ++i) {
    std::cout << name << '\n';
    // Meeting halfway through forces both checks to write at the same time. Their lines could only
    // come out unmixed if each thread's output is captured on its own.
    if (i == 100) QUARN_ASSERT(rendezvous.meet());
    std::cerr << name << '\n';
  }
}

TEST(Runner, EachCheckRunsOnAThreadNamedAfterItWithItsOwnOutput) {
  EXPECT_EQ(run_in_process(std::vector<Check>{check("tests::a_rather_long_check_name", checks_its_thread)}, {}).status,
            0);
  // Outside any check the name is empty.
  EXPECT_EQ(quarn::check::current_check_name(), "");

  // The original stream buffers are saved to check that the run hands them back.
  std::streambuf* const cout_buffer = std::cout.rdbuf();
  std::streambuf* const cerr_buffer = std::cerr.rdbuf();
  rendezvous.reset();
  const RunResult result =
      run_in_process(std::vector<Check>{check("one", prints_own_name), check("two", prints_own_name)},
                     {"--show-output", "--test-threads", "2"});
  rendezvous.reset();
  EXPECT_EQ(result.status, 0);
  std::string one;
  std::string two;
  // Each check writes its name 200 times to each stream, so each captured output should hold 400
  // lines.
  for (int i = 0; i < 400; ++i) {
    one += "one\n";
    two += "two\n";
  }
  EXPECT_NE(result.out.find("---- one stdout ----\n" + one + "\n"), std::string::npos);
  EXPECT_NE(result.out.find("---- two stdout ----\n" + two + "\n"), std::string::npos);
  EXPECT_EQ(std::cout.rdbuf(), cout_buffer) << "the streams are given back";
  EXPECT_EQ(std::cerr.rdbuf(), cerr_buffer);
}

TEST(Runner, RefusesTwoChecksOfOneName) {
  const std::vector<Check> checks = {check("same", passes), check("other", passes), check("same", passes)};
  const RunResult result = run_in_process(checks, {});
  EXPECT_EQ(result.status, 101);
  EXPECT_EQ(result.out, "");
  // Only the start of the message is checked; the text after '(' is not compared.
  EXPECT_TRUE(result.err.starts_with("error: two checks are named 'same' (")) << result.err;
}

TEST(Runner, FailsWhenTheReportCannotBeWritten) {
  // Every write to /dev/full fails with ENOSPC. run then returns 101 and writes the strerror text
  // to err.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  MemoryFile err;
  const std::vector<Check> checks = {check("a", passes)};
  const std::vector<std::string_view> args;
  EXPECT_EQ(quarn::check::run(checks, args, {.out = full, .err = err.file()}), 101);
  EXPECT_EQ(err.text(), "error: cannot write the report: No space left on device\n");
  std::fclose(full);
}

}  // namespace

// Registered in the reverse order of their names.
namespace registered {
QUARN_CHECK(second, "registry::second") {}
// One line below is the QUARN_CHECK for `first`, and its registered location must point there.
constexpr unsigned first_line = __LINE__ + 1;
QUARN_CHECK(first, "registry::first", .ignored = true, .reason = "kept for the registry test") {}
}  // namespace registered

namespace {

// registered_checks sorts by name, so registry::first comes before registry::second despite the
// order they are declared in. Its location is where the QUARN_CHECK is written, unlike checks
// built by the check() helper.
TEST(Registry, ListsChecksByNameWithTheirFlagsAndPlace) {
  const std::vector<Check> checks = quarn::check::registered_checks();
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].name, "registry::first");
  EXPECT_EQ(checks[0].function, &registered::first);
  EXPECT_TRUE(checks[0].flags.ignored);
  EXPECT_EQ(checks[0].flags.reason, "kept for the registry test");
  EXPECT_FALSE(checks[0].flags.should_fail);
  EXPECT_STREQ(checks[0].location.file_name(), __FILE__);
  EXPECT_EQ(checks[0].location.line(), registered::first_line);
  EXPECT_EQ(checks[1].name, "registry::second");
  EXPECT_EQ(checks[1].function, &registered::second);
  EXPECT_FALSE(checks[1].flags.ignored);
}

}  // namespace
