# Shared by the scripts: paths of the repository, the build tree and the dependency cache.
set -euo pipefail
REPO_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${CORVANE_BUILD_DIR:-$REPO_DIR/build}"
CACHE_ROOT="${XDG_CACHE_HOME:-$HOME/.cache}/corvane-deps"
JOBS="${CORVANE_JOBS:-$(nproc)}"

# The dependency cache is keyed by everything that decides what gets built into it.
deps_key() {
  { cat "$REPO_DIR/third_party/package-lock.json" "$REPO_DIR/cmake/third_party/"* 2>/dev/null || true; } \
    | sha256sum | cut -c1-16
}
DEPS_DIR="$CACHE_ROOT/$(deps_key)"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
