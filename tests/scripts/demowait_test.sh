#!/usr/bin/env bash
# The demo's waits for the updater: one that ends, and one that runs out of
# time and shows where the updater's log stopped.
set -uo pipefail
source "$1/scripts/lib/demo-world.sh"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/logs"
printf '10:00:00\t|\tDebug\t|\tStarting update process\n' >"$dir/logs/update__1.log"
printf '10:00:01\t|\tDebug\t|\tDownloading x\n10:00:02\t|\tWarning\t|\tShowing error box\n' \
  >>"$dir/logs/update__1.log"
fail() { echo "FAIL: $*"; exit 1; }

# A condition that turns true on its third call.
third_call() { echo x >>"$dir/calls"; [ "$(wc -l <"$dir/calls")" -ge 3 ]; }
wait_until 60 "the third call" "$dir/logs" third_call || fail "a wait that ends gave up"

out=$(QVX_LOG_TAIL_LINES=2 wait_until 1 "the updater to end" "$dir/logs" false 2>&1) &&
  fail "a wait that cannot end succeeded"
grep -q "gave up after 1 s waiting for the updater to end" <<<"$out" || fail "no message: $out"
grep -q "^Showing error box$" <<<"$out" || fail "no log tail: $out"
grep -q "^Downloading x$" <<<"$out" || fail "log tail too short: $out"
grep -q "Starting update process" <<<"$out" && fail "more than the last lines: $out"

out=$(wait_until 1 "anything" "$dir/none" false 2>&1) && fail "succeeded without a log"
grep -q "no updater log in $dir/none" <<<"$out" || fail "missing log not named: $out"
echo PASS
