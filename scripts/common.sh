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

# Installs the npm packages of a folder's package-lock.json into its node_modules when the lock
# changed since the last install (a hash of it is kept in node_modules). The new tree is built
# beside the old one and swapped in at the end, so that a test reading the packages while they are
# reinstalled (another shell's set-up or build) finds the old tree or the new one, never half of
# either (an in-place `npm ci` removes node_modules first and leaves it missing for seconds).
install_npm_packages() {
  local dir=$1 stamp=node_modules/.corvane-lock.sha256
  [ -f "$dir/package-lock.json" ] || return 0
  (cd "$dir" && sha256sum --status -c "$stamp" 2>/dev/null) && return 0
  # Every step checks its own status: a caller may run this where `set -e` does not apply.
  (
    exec 9>"$dir/.npm-install.lock" && flock 9 && cd "$dir" || exit 1
    sha256sum --status -c "$stamp" 2>/dev/null && exit 0
    echo "installing the npm packages in ${dir#"$REPO_DIR"/}"
    staging=$(mktemp -d .npm-install.XXXXXX) || exit 1
    trap 'rm -rf "$staging"' EXIT
    cp package.json package-lock.json "$staging/" || exit 1
    (cd "$staging" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error) || exit 1
    sha256sum package-lock.json >"$staging/$stamp" || exit 1
    # The tree replaced last time goes now; the one replaced now stays until the next install, for
    # a reader that looked its path up just before the swap. The swap is one atomic exchange of
    # the two folders (renameat2 RENAME_EXCHANGE), so node_modules never goes missing, not even
    # between two renames.
    rm -rf .npm-install.old
    python3 - "$staging/node_modules" <<'EOF' || exit 1
import ctypes, os, sys
new = sys.argv[1]
if not os.path.exists("node_modules"):
    os.rename(new, "node_modules")
    sys.exit(0)
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
if libc.renameat2(AT_FDCWD, new.encode(), AT_FDCWD, b"node_modules", RENAME_EXCHANGE) != 0:
    error = ctypes.get_errno()
    sys.exit(f"cannot swap in the new node_modules: {os.strerror(error)}")
os.rename(new, ".npm-install.old")
EOF
  )
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
