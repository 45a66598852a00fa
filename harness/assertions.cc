// The non-template parts of the assertion facility.
#include "assertions.h"

#include <cstdio>

namespace quarn::check {

// Throws instead of returning, so the rest of the running check is skipped.
void fail(std::string message, std::source_location where) { throw Abort(std::move(message), where); }

namespace detail {

void write_quoted(std::ostream& out, std::string_view text) {
  out << '"';
  for (char c : text) {
    switch (c) {
      case '"':
        out << "\\\"";
        break;
      case '\\':
        out << "\\\\";
        break;
      case '\n':
        out << "\\n";
        break;
      case '\r':
        out << "\\r";
        break;
      case '\t':
        out << "\\t";
        break;
      default:
        // The cast lets bytes above 0x7f pass unchanged even where char is signed.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(c));
          out << escaped;
        } else {
          out << c;
        }
    }
  }
  out << '"';
}

}  // namespace detail
}  // namespace quarn::check
