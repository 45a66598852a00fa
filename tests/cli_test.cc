// The command line of quarn-package-check as a user meets it: each case spawns
// the executable and looks at its exit status, stdout and stderr.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

// The parent's environment, copied into each child's environment by spawn except for any
// QUARN_CHECK_THREADS entry.
extern char** environ;

namespace {

// Every self-check of the executable, in list order.
const std::vector<std::string> self_checks = {
    "tests::rejects_overlapping_segments",
    "tests::round_trip_and_reconstruct",
};

// spawn strips this variable from the inherited environment and sets it again only when
// Spawn::threads holds a value, so a setting in the runner's own environment never reaches a case.
constexpr std::string_view threads_variable = "QUARN_CHECK_THREADS";

// Where the child's stdout goes.
enum class Sink {
  File,        // a temporary file, read back when the child has ended
  Full,        // /dev/full: every write fails with ENOSPC
  ClosedPipe,  // a pipe whose read end is closed before the child starts
};

// One run of the executable: the arguments after argv[0], the environment thread count, where
// stdout goes and whether the child is pinned to one CPU. The tests build it with designated
// initialisers, so fields they leave out keep these defaults.
struct Spawn {
  std::vector<std::string> args{};
  std::optional<std::string> threads{};  // QUARN_CHECK_THREADS; unset when none
  Sink out = Sink::File;
  bool one_cpu = false;  // the child may run on one CPU only
};

// What spawn collects once the child has ended. out stays empty for the Full and ClosedPipe sinks,
// because the child's stdout then never reaches the temporary file.
struct Finished {
  int status = -1;  // exit status, or -1 when the process did not exit
  std::string out;
  std::string err;
};

using File = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

// Restricts the calling thread, and so the processes it spawns, to the first
// CPU it may run on, for its lifetime.
class OneCpu {
 public:
  // The saved mask is kept so the destructor can restore it. The scan below stops at the lowest
  // CPU set in that mask: with CPUs 2 and 5 allowed, the thread is pinned to CPU 2.
  OneCpu() {
    if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) throw std::runtime_error("sched_getaffinity failed");
    cpu_set_t one;
    CPU_ZERO(&one);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &saved_)) ++cpu;
    CPU_SET(cpu, &one);
    // posix_spawn gives the child the calling thread's affinity mask, so pinning the spawning
    // thread is enough to pin the child.
    if (sched_setaffinity(0, sizeof one, &one) != 0) throw std::runtime_error("sched_setaffinity failed");
  }
  // Restores the saved mask, so later spawns from this thread may again run on every CPU they were
  // allowed before.
  ~OneCpu() { sched_setaffinity(0, sizeof saved_, &saved_); }
  // With copying deleted, only one object can restore a given saved mask.
  OneCpu(const OneCpu&) = delete;
  OneCpu& operator=(const OneCpu&) = delete;

 private:
  cpu_set_t saved_;
};

// Rewinds first because the child wrote through a duplicate of the same open file and left its
// offset at the end. It then appends 4096-byte chunks until fread returns 0.
std::string read_all(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file)) text.append(buffer, n);
  return text;
}

// Runs exe with the request's arguments and environment and blocks until it ends. Output goes to
// anonymous temporary files that are read back afterwards, so a child that writes a lot never
// stalls on a full pipe. Throws runtime_error when tmpfile, pipe2, posix_spawn or waitpid fails.
Finished spawn(const char* exe, const Spawn& request) {
  File out(std::tmpfile(), &std::fclose);
  File err(std::tmpfile(), &std::fclose);
  if (!out || !err) throw std::runtime_error("tmpfile failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipe_write_end = -1;
  switch (request.out) {
    case Sink::File:
      // The child's stdout becomes the same open file as out, so read_all later reads exactly what
      // the child wrote.
      posix_spawn_file_actions_adddup2(&actions, fileno(out.get()), STDOUT_FILENO);
      break;
    case Sink::Full:
      // addopen opens /dev/full inside the child, so the parent never holds a descriptor for it.
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
      break;
    case Sink::ClosedPipe: {
      int ends[2];
      // O_CLOEXEC keeps both ends from reaching the child except through the dup2 onto stdout. The
      // read end is closed at once, so the pipe has no reader before the child writes anything.
      if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
      close(ends[0]);
      // The write end stays open until posix_spawn has run, because the dup2 action copies it at
      // spawn time.
      pipe_write_end = ends[1];
      posix_spawn_file_actions_adddup2(&actions, pipe_write_end, STDOUT_FILENO);
      break;
    }
  }
  // stderr goes to a temporary file whatever the stdout sink is, so error text can still be
  // checked when stdout is unwritable.
  posix_spawn_file_actions_adddup2(&actions, fileno(err.get()), STDERR_FILENO);

  // The child starts with SIGPIPE at its default action, whatever the test
  // runner does with it, so a write to the closed pipe would kill it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  // The sigdefault set is applied only when POSIX_SPAWN_SETSIGDEF is among the flags.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  // argv[0] is the executable path. argv below holds pointers into these strings, so args must
  // stay alive until posix_spawn returns.
  std::vector<std::string> args = {exe};
  args.insert(args.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  // data() on a non-const string gives the mutable char* that posix_spawn's argv takes.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> environment;
  // Matching "QUARN_CHECK_THREADS=" rather than the bare name drops only that variable and keeps a
  // longer name that merely begins with it.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with(std::string(threads_variable) + "=")) environment.emplace_back(*entry);
  }
  // For example, threads = "1" appends QUARN_CHECK_THREADS=1. An empty string would still set the
  // variable, with an empty value.
  if (request.threads) environment.push_back(std::string(threads_variable) + "=" + *request.threads);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int spawned = 0;
  {
    // The block ends OneCpu's lifetime right after posix_spawn. This thread gets its mask back
    // while the child keeps the one-CPU mask it inherited.
    std::optional<OneCpu> one_cpu;
    if (request.one_cpu) one_cpu.emplace();
    // posix_spawn returns an error number instead of setting errno, which is why strerror is given
    // spawned.
    spawned = posix_spawn(&pid, exe, &actions, &attributes, argv.data(), envp.data());
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end is closed before any throw below, whether or not the spawn
  // succeeded.
  if (pipe_write_end >= 0) close(pipe_write_end);
  if (spawned != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(spawned));
  int wait_status = 0;
  // waitpid blocks until the child ends, so a child that never exits holds up the test.
  if (waitpid(pid, &wait_status, 0) != pid) throw std::runtime_error("waitpid failed");

  Finished finished;
  // A child ended by a signal, for example SIGPIPE on the closed pipe, gives -1. A test expecting
  // 101 then fails instead of matching a signal number.
  finished.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  finished.out = read_all(out.get());
  finished.err = read_all(err.get());
  return finished;
}

// run_check spawns the executable with only the self-checks. run_failing spawns the one that also
// links the zz_ checks, which fail, print or throw.
Finished run_check(Spawn request) { return spawn(QUARN_CHECK_EXE, request); }
Finished run_failing(Spawn request) { return spawn(QUARN_FAILING_CHECK_EXE, request); }

// Splits on '\n' and drops the separators. A trailing newline adds no empty last line, but empty
// lines inside are kept: "\nrunning 2 tests\n" gives "" and "running 2 tests". An empty text gives
// no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The per-check result lines, sorted: checks that run at once finish in any order.
std::vector<std::string> result_lines(const std::string& out) {
  std::vector<std::string> results;
  for (const std::string& line : lines_of(out)) {
    // The summary line also begins with "test ", so it has to be excluded by name.
    if (line.starts_with("test ") && !line.starts_with("test result:")) results.push_back(line);
  }
  std::ranges::sort(results);
  return results;
}

// The summary line with its time taken out.
std::string summary_line(const std::string& out) {
  for (const std::string& line : lines_of(out)) {
    if (line.starts_with("test result:"))
      return std::regex_replace(line, std::regex("finished in [0-9.]+s$"), "finished in T");
  }
  // No summary() result can equal this text, so a missing summary line shows up as a mismatch.
  return "(no summary)";
}

// Ignored and measured are always 0 here. For example, summary("ok", 1, 0, 1) gives "test result:
// ok. 1 passed; 0 failed; 0 ignored; 0 measured; 1 filtered out; finished in T".
std::string summary(std::string_view result, std::size_t passed, std::size_t failed, std::size_t filtered_out) {
  return "test result: " + std::string(result) + ". " + std::to_string(passed) + " passed; " + std::to_string(failed) +
         " failed; 0 ignored; 0 measured; " + std::to_string(filtered_out) + " filtered out; finished in T";
}

// Keeps the self-check names that do not contain fragment anywhere, which is the substring match
// the filters and --skip use when --exact is absent.
std::vector<std::string> self_checks_except(std::string_view fragment) {
  std::vector<std::string> kept;
  for (const std::string& name : self_checks) {
    if (name.find(fragment) == std::string::npos) kept.push_back(name);
  }
  return kept;
}

// ran may be listed in any order; the test sorts both sides before comparing.
struct SelectionCase {
  std::string label;
  Spawn request;
  std::vector<std::string> ran;  // self-checks that ran and passed
};

// Every case must print an empty line, then "running N test" or "running N tests", one "... ok"
// line per selected check, and a summary whose filtered-out count is the self-checks that did not
// run.
TEST(CheckCli, SelectsAndRunsChecks) {
  const std::vector<std::string> overlap = {"tests::rejects_overlapping_segments"};
  // --exact needs the whole name both for filters and for --skip, so part of a name selects or
  // skips nothing. The two --skip values together remove both self-checks. The invalid
  // QUARN_CHECK_THREADS value x does no harm when --test-threads is given. After -- every argument
  // is a filter.
  const std::vector<SelectionCase> cases = {
      {"no arguments", {}, self_checks},
      {"filter overlapping", {.args = {"overlapping"}}, overlap},
      {"filter sample matches no check name", {.args = {"sample"}}, {}},
      {"two filters, one matching", {.args = {"nothing", "overlapping"}}, overlap},
      {"exact with part of a name", {.args = {"--exact", "rejects_overlapping_segments"}}, {}},
      {"exact with the whole name", {.args = {"--exact", "tests::rejects_overlapping_segments"}}, overlap},
      {"ignored: none is", {.args = {"--ignored"}}, {}},
      {"include-ignored", {.args = {"--include-ignored"}}, self_checks},
      {"skip overlapping", {.args = {"--skip", "overlapping"}}, self_checks_except("overlapping")},
      {"skip twice", {.args = {"--skip", "overlapping", "--skip=round_trip"}}, {}},
      {"exact skip with part of a name", {.args = {"--exact", "--skip", "overlapping"}}, self_checks},
      {"one thread", {.args = {"--test-threads", "1"}}, self_checks},
      {"threads as --test-threads=4", {.args = {"--test-threads=4"}}, self_checks},
      {"threads from the environment", {.threads = "1"}, self_checks},
      {"the command line wins over the environment", {.args = {"--test-threads=2"}, .threads = "x"}, self_checks},
      {"-- makes the rest filters", {.args = {"--", "overlapping"}}, overlap},
  };
  for (const SelectionCase& c : cases) {
    SCOPED_TRACE(c.label);
    const Finished run = run_check(c.request);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> lines = lines_of(run.out);
    // Asserted rather than expected, so that lines[1] below is in range.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "running " + std::to_string(c.ran.size()) + (c.ran.size() == 1 ? " test" : " tests"));
    std::vector<std::string> expected;
    for (const std::string& name : c.ran) expected.push_back("test " + name + " ... ok");
    std::ranges::sort(expected);
    EXPECT_EQ(result_lines(run.out), expected);
    // For a single filter, filtered out is 2 self-checks minus 1 that ran, which is 1.
    EXPECT_EQ(summary_line(run.out), summary("ok", c.ran.size(), 0, self_checks.size() - c.ran.size()));
  }
}

// Every invalid command line, including an invalid thread count in the environment with nothing on
// the command line, must give status 101 and a stderr message beginning "error: ".
TEST(CheckCli, RejectsAnInvalidCommandLineBeforeRunning) {
  const std::vector<std::pair<std::string, Spawn>> cases = {
      {"unknown long option", {.args = {"--frobnicate"}}},
      {"unknown short option", {.args = {"-x"}}},
      {"unknown option after a filter", {.args = {"overlapping", "--nocolor"}}},
      {"zero threads", {.args = {"--test-threads", "0"}}},
      {"threads not a number", {.args = {"--test-threads", "x"}}},
      {"threads with a sign", {.args = {"--test-threads=+2"}}},
      {"threads without a value", {.args = {"--test-threads"}}},
      {"skip without a value", {.args = {"--skip"}}},
      {"value for a flag", {.args = {"--exact=yes"}}},
      {"unknown colour", {.args = {"--color", "purple"}}},
      {"unknown format", {.args = {"--format=json"}}},
      {"ignored and include-ignored", {.args = {"--ignored", "--include-ignored"}}},
      {"zero threads in the environment", {.threads = "0"}},
      {"threads in the environment not a number", {.threads = "many"}},
  };
  for (const auto& [label, request] : cases) {
    SCOPED_TRACE(label);
    const Finished run = run_check(request);
    EXPECT_EQ(run.status, 101);
    // The absence of "running" shows the rejection came before any check started.
    EXPECT_EQ(run.out.find("running"), std::string::npos) << run.out;
    EXPECT_TRUE(run.err.starts_with("error: ")) << run.err;
  }
}

TEST(CheckCli, ListsSelectedChecksInOrderWithoutRunning) {
  std::string all;
  for (const std::string& name : self_checks) all += name + ": test\n";
  const std::string count = std::to_string(self_checks.size()) + (self_checks.size() == 1 ? " test" : " tests");

  Finished run = run_check({.args = {"--list"}});
  EXPECT_EQ(run.status, 0);
  // The default list format ends with a blank line and the count; the terse format below prints
  // only the name lines.
  EXPECT_EQ(run.out, all + "\n" + count + "\n");

  run = run_check({.args = {"--list", "--format", "terse"}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, all);

  run = run_check({.args = {"--list", "--exact", "tests::rejects_overlapping_segments"}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "tests::rejects_overlapping_segments: test\n\n1 test\n");

  // Registered in link order, listed by name.
  run = run_failing({.args = {"--list", "--format=terse"}});
  EXPECT_EQ(run.status, 0);
  // The expected list is the sorted union of both sets of names, whatever order the checks were
  // linked in.
  std::vector<std::string> names = self_checks;
  names.insert(names.end(), {"tests::zz_deliberately_fails", "tests::zz_prints_and_passes", "tests::zz_throws"});
  std::ranges::sort(names);
  std::string expected;
  for (const std::string& name : names) expected += name + ": test\n";
  EXPECT_EQ(run.out, expected);
}

TEST(CheckCli, HelpPrintsUsage) {
  for (const char* option : {"--help", "-h"}) {
    SCOPED_TRACE(option);
    const Finished run = run_check({.args = {option, "--frobnicate"}});
    EXPECT_EQ(run.status, 101) << "an invalid option wins over --help";
    const Finished help = run_check({.args = {option}});
    EXPECT_EQ(help.status, 0);
    // Usage goes to stdout with status 0, and nothing goes to stderr.
    EXPECT_TRUE(help.out.starts_with("Usage: quarn-package-check [OPTIONS] [FILTERS...]\n")) << help.out;
    EXPECT_NE(help.out.find("--test-threads N"), std::string::npos);
    EXPECT_EQ(help.err, "");
  }
}

TEST(CheckCli, FailsWhenTheReportCannotBeWritten) {
  // Running, listing, help and terse output must each exit 101 with one stderr line naming the
  // errno. For the closed pipe, status 101 also shows the child was not ended by SIGPIPE, which
  // spawn reset to its default action.
  for (const auto& [sink, error] : {std::pair{Sink::Full, ENOSPC}, std::pair{Sink::ClosedPipe, EPIPE}}) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{}, {"--list"}, {"--help"}, {"-q"}}) {
      SCOPED_TRACE(std::string(std::strerror(error)) + ", " + (args.empty() ? "(no arguments)" : args[0]));
      const Finished run = run_check({.args = args, .out = sink});
      EXPECT_EQ(run.status, 101);
      EXPECT_EQ(run.err, "error: cannot write the report: " + std::string(std::strerror(error)) + "\n");
    }
  }
}

// Plain, --format terse, -q and --quiet must print no per-check lines. The third line holds one
// '.' per passing check, so ".." for the two self-checks.
TEST(CheckCli, TerseFormatPrintsOneCharacterPerCheck) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--format", "terse"}, {"-q"}, {"--quiet"}}) {
    SCOPED_TRACE(args[0]);
    const Finished run = run_check({.args = args});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(result_lines(run.out), std::vector<std::string>{});
    const std::vector<std::string> lines = lines_of(run.out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], std::string(self_checks.size(), '.'));
    EXPECT_EQ(summary_line(run.out), summary("ok", self_checks.size(), 0, 0));
  }
}

TEST(CheckCli, ColoursOnlyWhenAsked) {
  Finished run = run_check({.args = {"--color", "always"}});
  EXPECT_EQ(run.status, 0);
  // \x1b[32m and \x1b[0m are the ANSI codes that switch text to green and back to normal; \x1b[31m
  // below switches to red.
  EXPECT_NE(run.out.find("test tests::rejects_overlapping_segments ... \x1b[32mok\x1b[0m\n"), std::string::npos);
  EXPECT_NE(run.out.find("test result: \x1b[32mok\x1b[0m. "), std::string::npos);

  run = run_failing({.args = {"--color=always", "-q"}});
  EXPECT_NE(run.out.find("\x1b[31mF\x1b[0m"), std::string::npos);
  EXPECT_NE(run.out.find("test result: \x1b[31mFAILED\x1b[0m. "), std::string::npos);

  // auto: stdout is a file here, not a terminal.
  for (const char* color : {"--color=never", "--color=auto"}) {
    SCOPED_TRACE(color);
    run = run_failing({.args = {color}});
    // No escape byte may appear anywhere, even though the failing run has FAILED results that
    // --color=always would colour.
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
  }
}

// A check's failure block: its output, where it aborted and why.
std::regex failure_block(std::string_view name, std::string_view output, std::string_view place,
                         std::string_view message) {
  // Only name, output and message are escaped. place goes into the pattern as given, so callers
  // pass a pattern, an empty string or ".*".
  auto escape = [](std::string_view text) {
    // $& in the replacement is the whole match, so every special character gains a backslash:
    // "a.b" becomes "a\.b".
    return std::regex_replace(std::string(text), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  };
  // For example, name "tests::zz_throws" with an empty output and place matches "----
  // tests::zz_throws stdout ----\nthread 'tests::zz_throws' panicked:\nuncaught exception: not an
  // assertion\n\n".
  return std::regex("---- " + escape(name) + " stdout ----\n" + escape(output) + "thread '" + escape(name) +
                    "' panicked" + std::string(place) + ":\n" + escape(message) + "\n\n");
}

TEST(CheckCli, ReportsFailuresWithTheirOutputAndKeepsRunning) {
  const Finished run = run_failing({});
  EXPECT_EQ(run.status, 101);
  // stderr stays empty: what the failing check wrote to std::cerr must turn up inside its captured
  // stdout block, as the expected output shows.
  EXPECT_EQ(run.err, "");

  std::vector<std::string> expected;
  for (const std::string& name : self_checks) expected.push_back("test " + name + " ... ok");
  expected.insert(expected.end(), {"test tests::zz_deliberately_fails ... FAILED",
                                   "test tests::zz_prints_and_passes ... ok", "test tests::zz_throws ... FAILED"});
  std::ranges::sort(expected);
  EXPECT_EQ(result_lines(run.out), expected);

  EXPECT_TRUE(std::regex_search(
      run.out, failure_block("tests::zz_deliberately_fails", "printed before the failure\nprinted to stderr\n",
                             R"( at tests/cli_failing_check\.cc:\d+:\d+)",
                             "assertion `left == right` failed\n  left: 2\n right: 3")))
      << run.out;
  EXPECT_TRUE(
      std::regex_search(run.out, failure_block("tests::zz_throws", "", "", "uncaught exception: not an assertion")))
      << run.out;
  // The failure names are listed in sorted order right before the summary.
  EXPECT_NE(run.out.find("\nfailures:\n    tests::zz_deliberately_fails\n    tests::zz_throws\n\ntest result:"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("printed by a passing check"), std::string::npos) << "passing output stays hidden";
  EXPECT_EQ(run.out.find("successes:"), std::string::npos);
  // Passed counts the self-checks plus zz_prints_and_passes; the other two zz_ checks failed.
  EXPECT_EQ(summary_line(run.out), summary("FAILED", self_checks.size() + 1, 2, 0));

  const Finished selected = run_failing({.args = {"overlapping"}});
  EXPECT_EQ(selected.status, 0) << "only the selected checks decide the status";
}

TEST(CheckCli, ShowOutputShowsWhatPassingChecksPrinted) {
  const Finished run = run_failing({.args = {"--show-output"}});
  EXPECT_EQ(run.status, 101);
  EXPECT_NE(
      run.out.find("\nsuccesses:\n\n---- tests::zz_prints_and_passes stdout ----\nprinted by a passing check\n\n"),
      std::string::npos)
      << run.out;
  std::string names;
  std::vector<std::string> passed = self_checks;
  passed.push_back("tests::zz_prints_and_passes");
  std::ranges::sort(passed);
  for (const std::string& name : passed) names += "    " + name + "\n";
  // With --show-output, every passing check, silent ones included, is named in sorted order before
  // the failures section.
  EXPECT_NE(run.out.find("\nsuccesses:\n" + names + "\nfailures:\n"), std::string::npos) << run.out;
  EXPECT_TRUE(std::regex_search(
      run.out, failure_block("tests::zz_deliberately_fails", "printed before the failure\nprinted to stderr\n", ".*",
                             "assertion `left == right` failed\n  left: 2\n right: 3")));
}

// The two cases reach one check at a time in different ways: by an explicit thread count, or by
// pinning the child to one CPU with no count given.
TEST(CheckCli, NoCaptureLetsChecksPrintDirectly) {
  // One check at a time, as asked or as the CPUs allow without a thread count.
  for (const auto& [label, request] :
       {std::pair<std::string, Spawn>{"--test-threads 1", {.args = {"--no-capture", "--test-threads", "1"}}},
        std::pair<std::string, Spawn>{"one CPU", {.args = {"--no-capture"}, .one_cpu = true}}}) {
    SCOPED_TRACE(label);
    const Finished run = run_failing(request);
    EXPECT_EQ(run.status, 101);
    // Each result line is announced before the check runs.
    EXPECT_NE(run.out.find("test tests::zz_prints_and_passes ... printed by a passing check\nok\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("test tests::zz_deliberately_fails ... printed before the failure\nFAILED\n"),
              std::string::npos)
        << run.out;
    // Without capture, the check's std::cerr text goes straight to the child's real stderr.
    EXPECT_EQ(run.err, "printed to stderr\n");
    // The failure block still appears, but with empty output, because nothing was captured.
    EXPECT_TRUE(std::regex_search(run.out, failure_block("tests::zz_deliberately_fails", "", ".*",
                                                         "assertion `left == right` failed\n  left: 2\n right: 3")))
        << run.out;
  }
}

}  // namespace
