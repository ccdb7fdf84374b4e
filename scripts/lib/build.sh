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
