#!/usr/bin/env bash
# The packaged unit under a real systemd manager (tests/systemd/manager): the
# built agent and contrib/orvel-agent@.service installed where the package
# puts them, settings and secrets in /etc/orvel-agent, all inside the
# manager's namespaces; `systemctl enable --now orvel-agent@t1` against
# orvel-sim on 127.0.0.1 must bring it up sandboxed as the unit says, report,
# and stop cleanly, and nothing may reach the host.
#
#   manager_test.sh BUILD     (a build directory with orvel-agent and orvel-sim)
#
# Exit status 77 (a skip) where the manager cannot run (not root...); with
# ORVEL_SYSTEMD_REQUIRED=1 that is a failure instead.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
manager=$here/manager
[ $# -eq 1 ] || {
  echo "usage: $0 BUILD" >&2
  exit 2
}
build=$(realpath "$1")
# shellcheck source=scripts/lib/sim.sh
. "$src/scripts/lib/sim.sh"

readonly kUnit=orvel-agent@t1.service
# The simulator's defaults.
readonly kPassword=tulip kToken=481203

work=$(mktemp -d /tmp/orvel-manager-test.XXXXXX)
run=$work/manager
started=0

fail() {
  echo "FAIL: $*" >&2
  if [ "$started" -eq 1 ]; then
    inside systemctl status --no-pager --full "$kUnit" >&2 || true
    inside journalctl --no-pager -n 60 >&2 || true
  fi
  exit 1
}

cleanup() {
  local status=$?
  if [ "$started" -eq 1 ]; then
    "$manager" stop "$run" || status=1
  fi
  sim_stop
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

inside() {
  "$manager" run "$run" "$@"
}

# Waits up to TENTHS tenths of a second for CMD to succeed.
wait_for() {
  local tenths=$1 i
  shift
  for ((i = 0; i < tenths; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# What the host has where the package installs: none of it may change.
host_state() {
  local path
  for path in /etc/orvel-agent /usr/bin/orvel-agent /usr/lib/systemd/system/orvel-agent@.service \
    /etc/systemd/system/multi-user.target.wants/orvel-agent@t1.service; do
    if [ -e "$path" ]; then
      echo "$path $(find "$path" -printf '%m %s %T@\n' | sort | md5sum)"
    else
      echo "$path none"
    fi
  done
}
host_before=$(host_state)

status=0
t0=${EPOCHREALTIME/./}
"$manager" start "$run" --owner $$ || status=$?
if [ "$status" -eq 77 ]; then
  [ "${ORVEL_SYSTEMD_REQUIRED:-0}" != 1 ] || fail "the manager cannot run here, and ORVEL_SYSTEMD_REQUIRED is set"
  echo "SKIP: the manager cannot run here" >&2
  exit 77
fi
[ "$status" -eq 0 ] || fail "the manager did not start"
started=1
echo "manager start: $(((${EPOCHREALTIME/./} - t0) / 1000)) ms" >&2
group=$(cat "$run/cgroup")
manager_pid=$(cat "$run/manager.pid")

sim_start "$build" "$work/sim.out" || fail "orvel-sim did not report its addresses"

"$manager" put "$run" "$src/contrib/orvel-agent@.service" /usr/lib/systemd/system/orvel-agent@.service
"$manager" put "$run" "$build/orvel-agent" /usr/bin/orvel-agent 0755
"$manager" put "$run" "$build/orvel-agent-check" /usr/bin/orvel-agent-check 0755
inside install -d -m 0700 /etc/orvel-agent
printf 'ORVEL_URL=%s\nORVEL_USER=admin\nVANTLE_SERVER=%s\nORVEL_AGENT_OPTS=-interval 1\n' \
  "$sim_router" "$sim_server" | "$manager" put "$run" - /etc/orvel-agent/t1.env 0600
echo "$kPassword" | "$manager" put "$run" - /etc/orvel-agent/t1.pwd 0600
echo "$kToken" | "$manager" put "$run" - /etc/orvel-agent/t1.token 0600
inside systemctl daemon-reload

# Returns once the agent has said READY (Type=notify), or the start failed.
t0=${EPOCHREALTIME/./}
inside timeout 120 systemctl enable --now "$kUnit" || fail "systemctl enable --now $kUnit failed"
echo "unit start: $(((${EPOCHREALTIME/./} - t0) / 1000)) ms" >&2
[ "$(inside systemctl is-active "$kUnit")" = active ] || fail "$kUnit is not active after its start"

status_text() {
  inside systemctl show -p StatusText --value "$kUnit"
}
channel_up() {
  [[ $(status_text) == *"channel up"* ]]
}
wait_for 600 channel_up || fail "StatusText never said \"channel up\" (last: $(status_text))"
echo "channel up: $(((${EPOCHREALTIME/./} - t0) / 1000)) ms after the start" >&2
inside systemctl status --no-pager "$kUnit" | grep -q '^ *Status: "router answering, channel up' ||
  fail "systemctl status shows no Status: line with the channel up"
grep -q '^sample ' "$work/sim.out" || fail "the simulator received no sample"

# The sandbox is the unit's, not a weaker one: a dynamic user, no
# capabilities, no new privileges, a system call filter, a user namespace,
# a read-only root, a /proc without the other processes.
pid=$(inside systemctl show -p MainPID --value "$kUnit")
[ "$pid" -gt 1 ] || fail "no main PID"
proc_status=$(inside cat "/proc/$pid/status")
uid=$(awk '/^Uid:/ {print $2}' <<<"$proc_status")
if [ "$uid" -lt 61184 ] || [ "$uid" -gt 65519 ]; then
  fail "the agent runs as uid $uid, not a dynamic user"
fi
grep -q '^CapEff:[[:space:]]*0\+$' <<<"$proc_status" || fail "the agent has capabilities"
grep -q '^CapBnd:[[:space:]]*0\+$' <<<"$proc_status" || fail "the agent's bounding set is not empty"
grep -q '^NoNewPrivs:[[:space:]]*1$' <<<"$proc_status" || fail "the agent may gain privileges"
grep -q '^Seccomp:[[:space:]]*2$' <<<"$proc_status" || fail "the agent has no system call filter"
[ "$(inside readlink "/proc/$pid/ns/user")" != "$(inside readlink /proc/1/ns/user)" ] ||
  fail "the agent shares the manager's user namespace"
mountinfo=$(inside cat "/proc/$pid/mountinfo")
[[ $(awk '$5 == "/" {print $6}' <<<"$mountinfo" | tail -n 1) == ro,* ]] || fail "the agent's root is writable"
[[ $(awk '$5 == "/proc" {print $NF}' <<<"$mountinfo" | tail -n 1) == *hidepid=invisible* ]] ||
  fail "the agent sees other processes"

# The unit's limits stand well above what the agent uses, each at least three
# times its peak: resident memory over its whole run (VmHWM), threads and
# descriptors sampled while it reports and while the server closes its channel
# twice and it connects again. The descriptor limit is the agent's own; the
# memory and task limits are the cgroup's, enforced where the host's cgroup2
# hierarchy has those controllers.
limits=$(inside systemctl show -p MemoryMax -p TasksMax -p LimitNOFILE -p LimitNOFILESoft "$kUnit")
unit_limit() {
  local value
  value=$(sed -n "s/^$1=//p" <<<"$limits")
  [[ $value =~ ^[0-9]+$ ]] || fail "the unit sets no $1 (it is \"$value\")"
  echo "$value"
}
memory_max=$(unit_limit MemoryMax)
tasks_max=$(unit_limit TasksMax)
nofile=$(unit_limit LimitNOFILE)
[ "$(unit_limit LimitNOFILESoft)" = "$nofile" ] || fail "the soft descriptor limit is not the unit's"
grep -Eq "^Max open files +$nofile +$nofile +files" <<<"$(inside cat "/proc/$pid/limits")" ||
  fail "the agent does not run with the unit's descriptor limit $nofile"
peak_threads=0 peak_fds=0
sample_use() {
  local threads fds
  threads=$(inside cat "/proc/$pid/status" | awk '/^Threads:/ {print $2}')
  fds=$(inside ls "/proc/$pid/fd" | wc -l)
  [ "${threads:-0}" -le "$peak_threads" ] || peak_threads=$threads
  [ "$fds" -le "$peak_fds" ] || peak_fds=$fds
}
connections() {
  grep -c '^ws connected' "$work/sim.out" || true
}
reconnected() {
  sample_use
  [ "$(connections)" -gt "$1" ]
}
for _ in 1 2; do
  before=$(connections)
  kill -USR1 "$sim_pid"
  wait_for 600 reconnected "$before" || fail "the agent did not open its channel again"
done
sample_use
peak_rss=$(($(inside cat "/proc/$pid/status" | awk '/^VmHWM:/ {print $2}') * 1024))
memory_current=$(inside systemctl show -p MemoryCurrent --value "$kUnit")
echo "use: peak RSS $((peak_rss / 1024)) KiB of MemoryMax=$((memory_max / 1024)) KiB" \
  "(cgroup now: $memory_current), $peak_threads threads of TasksMax=$tasks_max," \
  "$peak_fds descriptors of LimitNOFILE=$nofile" >&2
[ $((peak_rss * 3)) -le "$memory_max" ] || fail "peak RSS $peak_rss is not a third of MemoryMax=$memory_max"
if [[ $memory_current =~ ^[0-9]+$ ]] && [ "$memory_current" -lt $((1 << 60)) ]; then
  [ $((memory_current * 3)) -le "$memory_max" ] ||
    fail "the cgroup's $memory_current bytes are not a third of MemoryMax=$memory_max"
fi
[ $((peak_threads * 3)) -le "$tasks_max" ] || fail "$peak_threads threads are not a third of TasksMax=$tasks_max"
[ $((peak_fds * 3)) -le "$nofile" ] || fail "$peak_fds descriptors are not a third of LimitNOFILE=$nofile"

# The secrets arrive as credentials only: not on its command line, not in
# its environment, not in the journal.
inside cat "/proc/$pid/cmdline" | tr '\0' '\n' | grep -qw -e "$kPassword" -e "$kToken" &&
  fail "a secret is on the agent's command line"
inside cat "/proc/$pid/environ" | tr '\0' '\n' | grep -qw -e "$kPassword" -e "$kToken" &&
  fail "a secret is in the agent's environment"
journal=$(inside journalctl --no-pager -o cat -u "$kUnit")
grep -q "^Started $kUnit" <<<"$journal" || fail "the journal does not show the start"
grep -q 'token=\*\*\*\*\*\*' <<<"$journal" || fail "the journal holds none of the agent's own lines"
grep -qw -e "$kPassword" -e "$kToken" <<<"$journal" && fail "a secret is in the journal"

# The health command finds the instance by its runtime directory, as a
# user without privileges, and says what the status line says.
health() {
  inside setpriv --reuid 65534 --regid 65534 --clear-groups orvel-agent-check --health "$@"
}
delivering() {
  health --delivering --instance t1 >/dev/null
}
wait_for 300 delivering || fail "--health --delivering --instance t1 never held: $(health --delivering --instance t1)"
[[ $(health --instance t1) == "agent $pid: alive: router answering, channel up"* ]] ||
  fail "--health --instance t1 said: $(health --instance t1)"
[[ $(health) == "agent $pid: alive: "* ]] || fail "--health without a name said: $(health)"
inside test -f /run/orvel-agent/t1/state || fail "no state in the unit's runtime directory"

inside timeout 120 systemctl stop "$kUnit" || fail "systemctl stop failed"
inside test ! -e /run/orvel-agent/t1 || fail "the runtime directory outlived the unit"
status=0
health --instance t1 >/dev/null || status=$?
[ "$status" -eq 3 ] || fail "--health after the stop ended with $status, not 3 (no agent)"
[ "$(inside systemctl show -p Result --value "$kUnit")" = success ] || fail "the stop did not end in success"
[ "$(inside systemctl show -p ExecMainStatus --value "$kUnit")" = 0 ] || fail "the agent's exit status was not 0"
inside journalctl --no-pager -o cat -u "$kUnit" | grep -q "^Stopped $kUnit" || fail "the journal does not show the stop"

# Nothing is left: no cgroup, no manager, no change on the host.
t0=${EPOCHREALTIME/./}
"$manager" stop "$run" || fail "the manager's stop failed"
echo "manager stop: $(((${EPOCHREALTIME/./} - t0) / 1000)) ms" >&2
started=0
[ ! -e "$group" ] || fail "the cgroup $group is left"
[ "$(cat "/proc/$manager_pid/comm" 2>/dev/null)" != systemd ] || fail "the manager still runs"
[ "$(host_state)" = "$host_before" ] || fail "the host changed: $(diff <(echo "$host_before") <(host_state))"
echo "PASS"
