# shellcheck shell=bash
# Shared by scripts/demo and scripts/test: one configuration of one build
# directory, so that running either command after the other builds only what
# is missing. Source it; it defines functions only.

# configure_build ROOT BUILD
# Any option that differed between the two commands (warnings as errors, the
# sanitizers, the build type, the corpus directory: $QVX_CORPUS_DIR, else
# ~/.cache/quorvex-corpus) would change compile flags and rebuild; both take
# them from here. Options not named here (a compiler launcher,
# QVX_BUILD_BENCH) keep whatever the cache holds.
configure_build() {
  cmake -S "$1" -B "$2" -G Ninja \
    -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
    -DQVX_WERROR=ON \
    -DQVX_SANITIZE="${QVX_SANITIZE:-}" \
    -DQVX_CORPUS_DIR="${QVX_CORPUS_DIR:-$HOME/.cache/quorvex-corpus}"
}

# tests_built BUILD
# True once some test program has been built in BUILD.
tests_built() {
  compgen -G "$1/tests/bin/*/*_test" >/dev/null
}

# selected_test_targets BUILD CTEST_ARGS...
# The build targets of the tests ctest selects with CTEST_ARGS: every test
# program is a target named like its test (qvx_add_test; a test split into
# groups adds "_<group>"; the fuzz regression replays), and the programs a
# test runs besides its own are dependencies of that target. Works before
# anything is built. Prints nothing when no selected test has a target.
selected_test_targets() {
  local build=$1
  shift
  ctest --test-dir "$build" -N "$@" 2>/dev/null |
    sed -n 's/^ *Test *#[0-9]*: *//p' |
    python3 -c '
import subprocess, sys
build = sys.argv[1]
listing = subprocess.run(["ninja", "-C", build, "-t", "targets", "all"],
                         capture_output=True, text=True).stdout
known = {line.split(":")[0] for line in listing.splitlines()}
targets = []
for name in sys.stdin.read().split():
    candidate = name
    while candidate and candidate not in known:
        candidate = candidate.rpartition("_")[0]
    if candidate and candidate not in targets:
        targets.append(candidate)
for target in targets:
    print(target)
' "$build"
}
