#!/usr/bin/env bash
# Runs the demo's run step (scripts/demo --run-only) against the built tree.
#   check-demo.sh whole|agent-killed SOURCE_DIR BUILD_DIR
# whole: exits 0 and names a PNG screenshot that exists.
# agent-killed: the agent program is killed once it is online; the run must exit
# non-zero naming the step that failed.
# Both: the run step stops everything itself (the script's trap finds nothing
# left), and nothing of its process group is running afterwards.
set -euo pipefail
mode=$1 src=$2 build=$3
log=$(mktemp)
trap 'rm -f "$log"' EXIT

fail() {
  cat "$log"
  echo "check: $*" >&2
  exit 1
}

# The screenshot and the programs' messages stay with the test logs.
"$src/scripts/demo" --run-only "$build" "$build/test-logs/demo_$mode" >"$log" 2>&1 &
demo=$!
if [ "$mode" = agent-killed ]; then
  agent=
  while kill -0 "$demo" 2>/dev/null; do
    agent=$(sed -n 's/^demo: .*online on display A (pid \([0-9]*\)).*/\1/p' "$log")
    [ -z "$agent" ] || break
    sleep 0.2
  done
  [ -n "$agent" ] || fail "the agent never came online"
  kill -KILL "$agent"
fi
rc=0
wait "$demo" || rc=$?
cat "$log"

group=$(sed -n 's/^demo: run step started (process group \([0-9]*\)).*/\1/p' "$log")
[ -n "$group" ] || fail "the run step did not start"
! grep -q '^demo: stopping what the run left running' "$log" ||
  fail "the run step left processes for the trap to end"
[ -z "$(ps -eo pgid=,pid= | awk -v g="$group" '$1 == g')" ] || fail "processes of the run are still running"
grep -q '^demo: stopped the agent, the controller, the test server, openbox and both X servers' "$log" ||
  fail "the run step did not say it stopped everything"

case $mode in
  whole)
    [ "$rc" -eq 0 ] || fail "exit status $rc"
    png=$(sed -n "s/^demo: screenshot of the controller's display: //p" "$log")
    [ -s "$png" ] || fail "no screenshot at '$png'"
    [ "$(head -c 8 "$png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
      fail "$png is not a PNG"
    ;;
  agent-killed)
    [ "$rc" -ne 0 ] || fail "the run passed although the agent was killed"
    grep -q '^demo: FAILED at step "[^"]*": ' "$log" || fail "the failed step is not named"
    ;;
esac
echo "check: $mode passed"
