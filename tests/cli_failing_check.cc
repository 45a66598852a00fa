// Checks linked beside the self-checks into quarn-package-check-failing, to
// show how the harness reports checks that fail, throw or print.
#include <iostream>
#include <stdexcept>

#include "check.h"

namespace quarn::package::tests {

QUARN_CHECK(zz_deliberately_fails, "tests::zz_deliberately_fails") {
  std::cout << "printed before the failure\n";
  std::cerr << "printed to stderr\n";
  QUARN_ASSERT_EQ(1 + 1, 3);
}

QUARN_CHECK(zz_prints_and_passes, "tests::zz_prints_and_passes") { std::cout << "printed by a passing check\n"; }

QUARN_CHECK(zz_throws, "tests::zz_throws") { throw std::runtime_error("not an assertion"); }

}  // namespace quarn::package::tests
