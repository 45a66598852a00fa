// Command-line parsing from one table of options, which also gives the usage text.
#include "command_line.h"

#include <algorithm>
#include <charconv>

namespace quarn::check {
namespace {

using Applied = std::expected<void, std::string>;

struct OptionSpec {
  std::string_view long_name;
  std::string_view short_name;  // empty when there is none
  std::string_view value_name;  // empty for a flag
  std::string_view help;
  Applied (*apply)(Options& options, std::string_view value);
};

std::string bad_value(std::string_view option, std::string_view expected, std::string_view value) {
  return "option '" + std::string(option) + "' expects " + std::string(expected) + ", got '" +
         std::string(value) + "'";
}

constexpr OptionSpec option_specs[] = {
    {"--exact", "", "", "filters and skips must equal the whole check name",
     [](Options& o, std::string_view) -> Applied { o.exact = true; return {}; }},
    {"--skip", "", "FILTER", "leave out checks whose names contain FILTER (may be repeated)",
     [](Options& o, std::string_view v) -> Applied { o.skips.emplace_back(v); return {}; }},
    {"--list", "", "", "list the selected checks instead of running them",
     [](Options& o, std::string_view) -> Applied { o.list = true; return {}; }},
    {"--ignored", "", "", "run only ignored checks",
     [](Options& o, std::string_view) -> Applied { o.ignored = true; return {}; }},
    {"--include-ignored", "", "", "run ignored checks as well",
     [](Options& o, std::string_view) -> Applied { o.include_ignored = true; return {}; }},
    {"--test-threads", "", "N", "run at most N checks at once (N > 0)",
     [](Options& o, std::string_view v) -> Applied {
       o.test_threads = parse_thread_count(v);
       if (!o.test_threads) return std::unexpected(bad_value("--test-threads", "a number greater than 0", v));
       return {};
     }},
    {"--no-capture", "", "", "let checks print straight to the terminal",
     [](Options& o, std::string_view) -> Applied { o.no_capture = true; return {}; }},
    {"--show-output", "", "", "show the captured output of passing checks too",
     [](Options& o, std::string_view) -> Applied { o.show_output = true; return {}; }},
    {"--quiet", "-q", "", "one character per check (same as --format terse)",
     [](Options& o, std::string_view) -> Applied { o.format = Format::Terse; return {}; }},
    {"--color", "", "auto|always|never", "colour the report (auto: when stdout is a terminal)",
     [](Options& o, std::string_view v) -> Applied {
       if (v == "auto") o.color = Color::Auto;
       else if (v == "always") o.color = Color::Always;
       else if (v == "never") o.color = Color::Never;
       else return std::unexpected(bad_value("--color", "auto, always or never", v));
       return {};
     }},
    {"--format", "", "pretty|terse", "one line per check (pretty, the default) or one character",
     [](Options& o, std::string_view v) -> Applied {
       if (v == "pretty") o.format = Format::Pretty;
       else if (v == "terse") o.format = Format::Terse;
       else return std::unexpected(bad_value("--format", "pretty or terse", v));
       return {};
     }},
    {"--help", "-h", "", "print this text",
     [](Options& o, std::string_view) -> Applied { o.help = true; return {}; }},
};

const OptionSpec* find_option(std::string_view name) {
  for (const OptionSpec& spec : option_specs) {
    if (name == spec.long_name || (!spec.short_name.empty() && name == spec.short_name)) return &spec;
  }
  return nullptr;
}

}  // namespace

std::optional<std::size_t> parse_thread_count(std::string_view text) {
  std::size_t count = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc{} || end != text.data() + text.size() || count == 0) return std::nullopt;
  return count;
}

std::expected<Options, std::string> parse_command_line(std::span<const std::string_view> args) {
  Options options;
  bool only_filters = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (only_filters || !arg.starts_with('-')) {
      options.filters.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      only_filters = true;
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (auto equals = arg.find('='); arg.starts_with("--") && equals != std::string_view::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    }
    const OptionSpec* spec = find_option(name);
    if (spec == nullptr) return std::unexpected("unrecognized option '" + std::string(arg) + "'");
    if (spec->value_name.empty() && value) {
      return std::unexpected("option '" + std::string(name) + "' takes no value");
    }
    if (!spec->value_name.empty() && !value) {
      if (i + 1 == args.size()) return std::unexpected("option '" + std::string(name) + "' needs a value");
      value = args[++i];
    }
    if (auto applied = spec->apply(options, value.value_or("")); !applied) {
      return std::unexpected(std::move(applied).error());
    }
  }
  if (options.ignored && options.include_ignored) {
    return std::unexpected(std::string("options '--ignored' and '--include-ignored' exclude each other"));
  }
  return options;
}

std::string usage(std::string_view program) {
  std::string text = "Usage: " + std::string(program) + " [OPTIONS] [FILTERS...]\n\n" +
                     "Runs the checks whose names contain one of the FILTERS (all checks without a filter).\n\n" +
                     "Options:\n";
  for (const OptionSpec& spec : option_specs) {
    std::string names = spec.short_name.empty() ? "    " : std::string(spec.short_name) + ", ";
    names += spec.long_name;
    if (!spec.value_name.empty()) names += " " + std::string(spec.value_name);
    names.resize(std::max<std::size_t>(names.size() + 2, 32), ' ');
    text += "  " + names + std::string(spec.help) + "\n";
  }
  text += "\nEnvironment:\n  QUARN_CHECK_THREADS=N           the thread count when --test-threads is not given\n"
          "\nExit status: 0 when every selected check passed, 101 otherwise.\n";
  return text;
}

}  // namespace quarn::check
