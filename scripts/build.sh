# Sourced by the scripts that build. Moves to the top of the tree and sets
# $preset: the CMake preset named by $PRESET (release when unset), built in
# build/$preset. build [TARGET...] installs the Debian packages that are
# missing, configures the preset (warnings are errors when QUARN_WERROR=ON)
# and builds the targets, all of them when none is named, with
# $CMAKE_BUILD_PARALLEL_LEVEL jobs, or one per core when that is unset.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

preset="${PRESET:-release}"

build() {
  local targets=()
  [ $# -eq 0 ] || targets=(--target "$@")
  scripts/install-deps
  cmake --preset "$preset" -DQUARN_WERROR="${QUARN_WERROR:-OFF}" >/dev/null
  CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
    cmake --build --preset "$preset" "${targets[@]}"
}
