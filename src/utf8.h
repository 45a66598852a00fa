// UTF-8 validation of the texts read from a package.
#pragma once

#include <quarn/package.h>

#include <expected>
#include <string_view>

namespace quarn::package::detail {

// `text` unchanged when it is well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF); otherwise where it breaks: the number of
// valid bytes before the fault, and the length of the invalid sequence, or
// none when the text ends inside a sequence that was valid so far.
[[nodiscard]] std::expected<std::string_view, Utf8Error> check_utf8(std::string_view text);

}  // namespace quarn::package::detail
