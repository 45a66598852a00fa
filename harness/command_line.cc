// Command-line parsing from one table of options, which also gives the usage text.
#include "command_line.h"

#include <algorithm>
#include <charconv>

namespace quarn::check {
namespace {

using Applied = std::expected<void, std::string>;

// An option is either a flag, which sets one field of Options, or applies
// its value (or, for -q, its presence) through `apply`.
struct KnownOption {
  std::string_view long_name;
  std::string_view short_name;  // empty when there is none
  std::string_view value_name;  // empty when the option takes no value
  std::string_view help;
  // Points at a bool member of Options; when it is set, parse_command_line sets that field to true
  // and never calls apply, so each entry with a null flag must provide apply.
  bool Options::*flag = nullptr;
  // Receives the option's value, or an empty string for an option without one such as -q; an error
  // it returns ends parsing with that message.
  Applied (*apply)(Options& options, std::string_view value) = nullptr;
};

template <class Choice>
struct Named {
  std::string_view name;
  Choice choice;
};

// Sets `field` to the choice named `value`.
template <class Choice, std::size_t count>
Applied choose(Choice& field, std::string_view option, std::string_view value, const Named<Choice> (&choices)[count]) {
  // Built up while searching and only used once no choice matched, so the message lists every name
  // in table order.
  std::string names;  // "a, b or c"
  for (std::size_t i = 0; i < count; ++i) {
    if (choices[i].name == value) {
      field = choices[i].choice;
      return {};
    }
    // The separator puts " or " before the last name and ", " between the others, so the three
    // colours give "auto, always or never" and the two formats give "pretty or terse".
    names += (i == 0 ? "" : i + 1 == count ? " or " : ", ") + std::string(choices[i].name);
  }
  // For example, "--color=blue" fails with: option '--color' expects auto, always or never, got
  // 'blue'.
  return std::unexpected("option '" + std::string(option) + "' expects " + names + ", got '" + std::string(value) +
                         "'");
}

constexpr Named<Color> colors[] = {{"auto", Color::Auto}, {"always", Color::Always}, {"never", Color::Never}};
constexpr Named<Format> formats[] = {{"pretty", Format::Pretty}, {"terse", Format::Terse}};

// The order of this table is also the order of the lines in the usage text.
constexpr KnownOption known_options[] = {
    {"--exact", "", "", "filters and skips must equal the whole check name", &Options::exact},
    {"--skip", "", "FILTER", "leave out checks whose names contain FILTER (may be repeated)", nullptr,
     [](Options& o, std::string_view v) -> Applied {
       o.skips.emplace_back(v);
       return {};
     }},
    {"--list", "", "", "list the selected checks instead of running them", &Options::list},
    {"--ignored", "", "", "run only ignored checks", &Options::ignored},
    {"--include-ignored", "", "", "run ignored checks as well", &Options::include_ignored},
    {"--test-threads", "", "N", "run at most N checks at once (N > 0)", nullptr,
     [](Options& o, std::string_view v) -> Applied {
       // A malformed count leaves test_threads empty, but the error returned below ends parsing,
       // so that state is never used.
       o.test_threads = parse_thread_count(v);
       if (!o.test_threads) {
         return std::unexpected("option '--test-threads' expects a number greater than 0, got '" + std::string(v) +
                                "'");
       }
       return {};
     }},
    {"--no-capture", "", "", "let checks print straight to the terminal", &Options::no_capture},
    {"--show-output", "", "", "show the captured output of passing checks too", &Options::show_output},
    {"--quiet", "-q", "", "one character per check (same as --format terse)", nullptr,
     [](Options& o, std::string_view) -> Applied {
       o.format = Format::Terse;
       return {};
     }},
    {"--color", "", "auto|always|never", "colour the report (auto: when stdout is a terminal)", nullptr,
     [](Options& o, std::string_view v) { return choose(o.color, "--color", v, colors); }},
    {"--format", "", "pretty|terse", "one line per check (pretty, the default) or one character", nullptr,
     [](Options& o, std::string_view v) { return choose(o.format, "--format", v, formats); }},
    {"--help", "-h", "", "print this text", &Options::help},
};

const KnownOption* find_option(std::string_view name) {
  for (const KnownOption& known : known_options) {
    // The emptiness test keeps an option without a short name from matching an empty name.
    if (name == known.long_name || (!known.short_name.empty() && name == known.short_name)) return &known;
  }
  return nullptr;
}

}  // namespace

std::optional<std::size_t> parse_thread_count(std::string_view text) {
  std::size_t count = 0;
  // from_chars reads only decimal digits, with no sign, spaces or prefix; it reports an error on
  // empty text and on a value too large for size_t.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  // Trailing text such as "4x" is rejected because end stops before it, and "0" is rejected
  // explicitly.
  if (error != std::errc{} || end != text.data() + text.size() || count == 0) return std::nullopt;
  return count;
}

std::expected<Options, std::string> parse_command_line(std::span<const std::string_view> args) {
  Options options;
  bool only_filters = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Any argument not starting with '-' is a filter; a filter that starts with '-' must come
    // after "--", and a lone "-" is looked up as an option and rejected.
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
    // Only long options split at '=', so "-q=1" is looked up whole and reported as unrecognized.
    if (auto equals = arg.find('='); arg.starts_with("--") && equals != std::string_view::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    }
    const KnownOption* known = find_option(name);
    if (known == nullptr) return std::unexpected("unrecognized option '" + std::string(arg) + "'");
    if (known->value_name.empty() && value) {
      return std::unexpected("option '" + std::string(name) + "' takes no value");
    }
    if (!known->value_name.empty() && !value) {
      if (i + 1 == args.size()) return std::unexpected("option '" + std::string(name) + "' needs a value");
      // The next argument is taken as the value even if it starts with '-', so "--skip --list"
      // skips checks whose names contain "--list".
      value = args[++i];
    }
    if (known->flag != nullptr) {
      // Repeating a flag only sets the same field again.
      options.*(known->flag) = true;
    } else if (auto applied = known->apply(options, value.value_or("")); !applied) {
      return std::unexpected(std::move(applied).error());
    }
  }
  // Checked after the loop, so the conflict is found whichever option comes first.
  if (options.ignored && options.include_ignored) {
    return std::unexpected(std::string("options '--ignored' and '--include-ignored' exclude each other"));
  }
  return options;
}

std::string usage(std::string_view program) {
  std::string text = "Usage: " + std::string(program) + " [OPTIONS] [FILTERS...]\n\n" +
                     "Runs the checks whose names contain one of the FILTERS (all checks without a filter).\n\n" +
                     "Options:\n";
  for (const KnownOption& known : known_options) {
    // Four spaces stand in for "-q, " so that all long names start in the same column.
    std::string names = known.short_name.empty() ? "    " : std::string(known.short_name) + ", ";
    names += known.long_name;
    if (!known.value_name.empty()) names += " " + std::string(known.value_name);
    // Pads the names to at least 32 columns, or two spaces past a longer one: "    --exact" (11
    // characters) becomes 32, and a 31-character entry becomes 33.
    names.resize(std::max<std::size_t>(names.size() + 2, 32), ' ');
    text += "  " + names + std::string(known.help) + "\n";
  }
  text +=
      "\nEnvironment:\n  QUARN_CHECK_THREADS=N           the thread count when --test-threads is not given\n"
      "\nExit status: 0 when every selected check passed, 101 otherwise.\n";
  return text;
}

}  // namespace quarn::check
