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
# program is a target of the same name (qvx_add_test, the fuzz regression
# replays), and the programs a test runs besides its own are dependencies of
# that target. Prints nothing when ctest selects nothing it knows.
selected_test_targets() {
  local build=$1
  shift
  ctest --test-dir "$build" --show-only=json-v1 "$@" 2>/dev/null | python3 -c '
import json, os, sys
build = os.path.realpath(sys.argv[1])
targets = []
for test in json.load(sys.stdin).get("tests", []):
    for word in test.get("command", []):
        path = os.path.realpath(word)
        if path.startswith(build + "/") and os.path.basename(path) not in targets:
            if os.path.dirname(path).endswith(("/tests/bin/" + os.path.basename(path), "/fuzz")):
                targets.append(os.path.basename(path))
for target in targets:
    print(target)
' "$build"
}
