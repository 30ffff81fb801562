# shellcheck shell=bash
# Runs the agent as the packaged unit does (Type=notify, WatchdogSec=), for
# the benchmarks: with NOTIFY_SOCKET naming a datagram socket of the
# benchmark's own (bench/notify-sink, which discards what comes) and
# WATCHDOG_USEC read from the unit's WatchdogSec=, or without either. Source
# it from the repository's root.
#
# WATCHDOG=on (the default: the deployed configuration), off, or, where the
# script allows it, both (every round once with and once without).
# shellcheck disable=SC2034  # the arrays are the callers'
notify_pid="" notify_socket="" notify_watchdog_usec=""

# watchdog_modes one|both: checks $WATCHDOG and sets the array
# watchdog_modes to the configurations to measure, on and/or off; "both"
# allows WATCHDOG=both.
watchdog_modes() {
  case "${WATCHDOG:-on}:$1" in
    on:*) watchdog_modes=(on) ;;
    off:*) watchdog_modes=(off) ;;
    both:both) watchdog_modes=(on off) ;;
    *)
      echo "WATCHDOG must be on or off$([ "$1" = both ] && echo ' or both'), not '${WATCHDOG}'" >&2
      return 2
      ;;
  esac
}

# notify_start DIR: starts the socket at DIR/notify.sock (its count goes to
# DIR/notify.count when it stops) and reads WatchdogSec= from the unit.
notify_start() {
  local dir=$1 sec i
  sec=$(sed -n 's/^WatchdogSec=\([0-9]\+\)$/\1/p' contrib/orvel-agent@.service)
  if [ -z "$sec" ]; then
    echo "no WatchdogSec=SECONDS in contrib/orvel-agent@.service" >&2
    return 1
  fi
  notify_watchdog_usec=$((sec * 1000000))
  notify_socket=$dir/notify.sock
  bench/notify-sink "$notify_socket" >"$dir/notify.count" &
  notify_pid=$!
  for ((i = 0; i < 100; i++)); do
    [ -S "$notify_socket" ] && return 0
    kill -0 "$notify_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "bench/notify-sink did not bind $notify_socket" >&2
  notify_stop
  return 1
}

# notify_stop: stops the socket that notify_start started, if it still runs.
notify_stop() {
  [ -n "$notify_pid" ] || return 0
  kill -TERM "$notify_pid" 2>/dev/null || true
  wait "$notify_pid" 2>/dev/null || true
  notify_pid=""
}

# notify_env MODE: sets the array notify_env to an env(1) command line that
# starts a program as the unit would (on) or with no service manager (off),
# whatever the caller's own environment holds.
notify_env() {
  notify_env=(env -u NOTIFY_SOCKET -u WATCHDOG_USEC -u WATCHDOG_PID)
  if [ "$1" = on ]; then
    notify_env+=("NOTIFY_SOCKET=$notify_socket" "WATCHDOG_USEC=$notify_watchdog_usec")
  fi
}
