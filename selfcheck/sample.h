// The sample application that every self-check starts from.
#pragma once

#include <quarn/package.h>

namespace quarn::package::tests {

// A new application with one four-byte blob {1, 2, 3, 4}, offered twice to
// add_blob, and one tile (physical tile 0, entry point 0x4c000, command
// address 0x4c100, diagnostic address 0x4c200) whose one segment loads that
// blob into the eight bytes at 0x4c000 with flags 5. It passes validation.
// Aborts the calling check if add_blob does not de-duplicate the second offer.
[[nodiscard]] Application sample();

}  // namespace quarn::package::tests
