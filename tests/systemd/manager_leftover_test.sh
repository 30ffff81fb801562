#!/usr/bin/env bash
# tests/systemd/manager cleans up after runs that did not end well: a run
# whose owner died is removed by the next start, a start in a directory that
# still has a run replaces it, and a stop after the manager was killed still
# removes what is left. Also: a caller that is not root gets status 77.
#
# Exit status 77 (a skip) where the manager cannot run (not root...); with
# ORVEL_SYSTEMD_REQUIRED=1 that is a failure instead.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
manager=$here/manager

work=$(mktemp -d /tmp/orvel-manager-leftover.XXXXXX)
owner_pid=""

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cleanup() {
  local status=$? dir
  for dir in "$work"/*/; do
    [ -d "$dir" ] && { "$manager" stop "$dir" || status=1; }
  done
  if [ -n "$owner_pid" ]; then
    kill -KILL "$owner_pid" 2>/dev/null || true
    wait "$owner_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

# Starts a run in DIR owned by OWNER; a skip ends the test.
start() {
  local status=0
  "$manager" start "$1" --owner "$2" || status=$?
  if [ "$status" -eq 77 ]; then
    [ "${ORVEL_SYSTEMD_REQUIRED:-0}" != 1 ] || fail "the manager cannot run here, and ORVEL_SYSTEMD_REQUIRED is set"
    echo "SKIP: the manager cannot run here" >&2
    exit 77
  fi
  [ "$status" -eq 0 ] || fail "start $1 failed"
}

# Waits up to 10 s for the cgroup GROUP and the manager PID to be gone.
gone() {
  local group=$1 pid=$2 i
  for ((i = 0; i < 100; i++)); do
    if [ ! -e "$group" ] && ! [ -e "/proc/$pid" ]; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Another user's start is refused; unless a private folder (a tree under
# /root) keeps that user from the manager altogether.
as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
if [ "$(id -u)" -eq 0 ] && ! "${as_nobody[@]}" test -x "$manager"; then
  echo "note: nobody cannot reach $manager: its refusal of other users goes unchecked" >&2
elif [ "$(id -u)" -eq 0 ]; then
  status=0
  "${as_nobody[@]}" "$manager" start "$work/unprivileged" 2>/dev/null || status=$?
  [ "$status" -eq 77 ] || fail "a start by a user other than root ended with $status, not 77"
fi

# The owner ends without a stop: the next start removes its run.
sleep 600 &
owner_pid=$!
start "$work/a" "$owner_pid"
group_a=$(cat "$work/a/cgroup")
pid_a=$(cat "$work/a/manager.pid")
kill -KILL "$owner_pid"
wait "$owner_pid" 2>/dev/null || true
owner_pid=""
[ -e "$group_a" ] || fail "the run went away before its owner's leftover was swept"
start "$work/b" $$
gone "$group_a" "$pid_a" || fail "the run of the dead owner is still there"

# A start in a directory whose run still goes replaces that run.
group_b=$(cat "$work/b/cgroup")
pid_b=$(cat "$work/b/manager.pid")
start "$work/b" $$
gone "$group_b" "$pid_b" || fail "the earlier run in the same directory is still there"
[ "$("$manager" run "$work/b" systemctl is-system-running)" = running ] || fail "the new run is not running"

# The manager killed outright: stop still removes the rest.
group_b=$(cat "$work/b/cgroup")
pid_b=$(cat "$work/b/manager.pid")
kill -KILL "$pid_b"
"$manager" stop "$work/b" || fail "stop after the manager was killed failed"
gone "$group_b" "$pid_b" || fail "stop left the killed run's cgroup"
echo "PASS"
