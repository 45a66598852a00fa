// The function-local registry behind QUARN_CHECK.
#include "registry.h"

#include <algorithm>

namespace quarn::check {
namespace {

// Function-local so that it exists before the first registration, whatever
// the order in which static initialisers of different files run.
std::vector<Check>& registry() {
  static std::vector<Check> checks;
  return checks;
}

}  // namespace

bool register_check(const Check& check) {
  registry().push_back(check);
  return true;
}

std::vector<Check> registered_checks() {
  std::vector<Check> checks = registry();
  std::ranges::sort(checks, {}, &Check::name);
  return checks;
}

}  // namespace quarn::check
