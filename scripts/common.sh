# Shared by the scripts: paths of the repository, the build tree and the dependency cache.
set -euo pipefail
REPO_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${CORVANE_BUILD_DIR:-$REPO_DIR/build}"
CACHE_ROOT="${XDG_CACHE_HOME:-$HOME/.cache}/corvane-deps"
JOBS="${CORVANE_JOBS:-$(nproc)}"

# The native libraries are built for this machine's processor (ggml picks its kernels at compile time).
DEPS_CPU_FLAGS="-march=native"

# The dependency cache is keyed by everything that decides what gets built into it: the npm lock,
# the build recipe, the compiler, and what -march=native means to that compiler here (the target
# and the instruction-set options it turns on, not the processor's whole flag list: another
# machine with the same instruction set reuses the cache).
deps_key() {
  {
    cat "$REPO_DIR/third_party/package-lock.json" "$REPO_DIR/scripts/build-deps" \
      "$REPO_DIR/cmake/third_party/"* 2>/dev/null || true
    echo "$DEPS_CPU_FLAGS"
    c++ --version 2>/dev/null | head -n1 || true
    # shellcheck disable=SC2086
    c++ $DEPS_CPU_FLAGS -Q --help=target 2>/dev/null | grep -E '^[[:space:]]+-march=|\[enabled\]' || true
  } | sha256sum | cut -c1-16
}
DEPS_DIR="$CACHE_ROOT/$(deps_key)"

# Holds a shared lock on the dependency cache entry for as long as the calling script runs, so
# that build-deps never removes an entry a build or a test run is using, and marks it used.
use_deps_cache() {
  exec 8>"$DEPS_DIR.lock"
  flock -s 8
  [ -d "$DEPS_DIR" ] && touch "$DEPS_DIR.used"
  return 0
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
