# Shared by the scripts: paths of the repository, the build tree and the dependency cache.
set -euo pipefail
REPO_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${CORVANE_BUILD_DIR:-$REPO_DIR/build}"
CACHE_ROOT="${XDG_CACHE_HOME:-$HOME/.cache}/corvane-deps"
JOBS="${CORVANE_JOBS:-$(nproc)}"

# The native libraries are built for this machine's processor (ggml picks its kernels at compile time).
DEPS_CPU_FLAGS="-march=native"

# The dependency cache is keyed by everything that decides what gets built into it: the npm lock,
# the build recipe, the compiler, and the processor features that -march=native turns on.
deps_key() {
  {
    cat "$REPO_DIR/third_party/package-lock.json" "$REPO_DIR/scripts/build-deps" \
      "$REPO_DIR/cmake/third_party/"* 2>/dev/null || true
    echo "$DEPS_CPU_FLAGS"
    c++ --version 2>/dev/null | head -n1 || true
    grep -m1 '^flags' /proc/cpuinfo 2>/dev/null || true
  } | sha256sum | cut -c1-16
}
DEPS_DIR="$CACHE_ROOT/$(deps_key)"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
