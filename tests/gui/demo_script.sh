#!/usr/bin/env bash
# The README's first command as a newcomer runs it (run under xvfb-run): scripts/demo KIND on the
# build as it is, its files in a fresh folder, under umask 022. The station must start with its
# lock files in a runtime folder of its own, show its window with the three simulated boards
# bound (slots showing the connected board), and end with exit 0 on SIGTERM, taking the demo
# and its board simulator with it.
#   demo_script.sh KIND BUILD_DIR SCREEN_PICTURES SCREENSHOT_DIR
set -euo pipefail
kind=$1 build=$2 screen_pictures=$3 shots=$4
root=$(cd "$(dirname "$0")/../.." && pwd)

work=$(mktemp -d)
demo_pid="" station="" sim=""
cleanup() {
  for p in $station $sim $demo_pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
source "$root/tests/gui/script_helpers.sh"
failure_logs="$work/demo.out $work/demo.err $work/demo/station.out $work/demo/boards.out"
child() { pgrep -P "$demo_pid" -x "$1" | head -n 1; }
station_started() { station=$(child station) && [ -n "$station" ] && holds_locks "$station"; }
holds_locks() {
  local lock
  for lock in MY_MUTEX_FACTORY MY_MUTEX_GODDR MY_MUTEX_ENUM; do
    holds_lock "$1" "$run/$lock.lock" || return 1
  done
}
mode_of() { stat -c %a "$1"; }
# The connected board's picture (139) shown in three places of the screen.
boards_shown() {
  local count
  count=$("$screen_pictures" "$shots/demo-$kind.png" 139 2>/dev/null | awk '$1 == 139 { print $2 }')
  [ "${count:-0}" -eq 3 ]
}

umask 022
export DEMO_SKIP_BUILD=1 DEMO_DIR=$work/demo DEMO_BUILD=$build
unset QT_QPA_PLATFORM STATION_RUNTIME_DIR
run=$DEMO_DIR/run
mkdir -p "$shots"

bash "$root/scripts/demo" "$kind" >"$work/demo.out" 2>"$work/demo.err" &
demo_pid=$!
within 120 station_started || fail "no station of the demo holds its locks in $run"
sim=$(child boardsim) || true
[ -n "$sim" ] || fail "the demo runs no board simulator"
[ "$(mode_of "$run")" = 700 ] || fail "the runtime folder has mode $(mode_of "$run"), not 700"
for lock in "$run"/*.lock; do
  [ "$(mode_of "$lock")" = 600 ] || fail "$lock has mode $(mode_of "$lock"), not 600"
done
grep -q "^== the station runs on three simulated" "$work/demo.out" || fail "the demo printed no operator's steps"
within 60 boards_shown || fail "the window does not show three bound boards (screen in $shots/demo-$kind.png)"

kill -TERM "$station"
within 20 gone "$demo_pid" || fail "the demo still runs 20 s after SIGTERM to the station"
rc=0
wait "$demo_pid" || rc=$?
[ "$rc" -eq 0 ] || fail "the demo ended with $rc"
within 10 gone "$sim" || fail "the board simulator outlived the demo"
echo "demo $kind: the window showed three bound boards and ended cleanly"
