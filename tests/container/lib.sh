# shellcheck shell=bash
# What the container tests share: skipping where podman cannot run, bounded
# waits, simulators on 127.0.0.1, and the image's container run as a user
# runs it. Source it after setting `src` (the source tree) and `build` (a
# build tree with orvel-sim); call ct_cleanup from the test's EXIT trap.
# shellcheck disable=SC2034,SC2154  # the variables are the tests', src and build theirs
# shellcheck source=scripts/lib/podman.sh
. "$src/scripts/lib/podman.sh"

# The image under test, one per build tree, so that test runs side by side
# keep to their own; scripts/check-image names each architecture's.
ct_image=${ct_image:-localhost/orvel-agent:test-$(printf '%s' "$build" | md5sum | cut -c1-12)}
# The simulator's defaults.
readonly ct_password=tulip ct_token=481203
# The agent's user in the image.
readonly ct_uid=65532

ct_work=$(mktemp -d /tmp/orvel-container-test.XXXXXX)
pm_configure "$ct_work"
ct_containers=() ct_secrets=() ct_pids=()

ct_fail() {
  echo "FAIL: $*" >&2
  local c
  for c in "${ct_containers[@]}"; do
    echo "--- podman logs $c" >&2
    pm logs "$c" >&2 2>&1 || true
  done
  exit 1
}

# Exit status 77 (a skip) with the reason, or a failure where the tests must
# run (ORVEL_CONTAINER_REQUIRED=1, as scripts/test sets it for root).
ct_skip_unless_usable() {
  local why
  why=$(pm_unusable)
  [ -n "$why" ] || return 0
  [ "${ORVEL_CONTAINER_REQUIRED:-0}" != 1 ] || ct_fail "$why, and ORVEL_CONTAINER_REQUIRED is set"
  echo "SKIP: $why" >&2
  exit 77
}

# ct_cleanup [STATUS]: exits with STATUS, the last command's by default.
ct_cleanup() {
  local status=${1:-$?} c p
  for c in "${ct_containers[@]}"; do pm rm -f -t 0 "$c" >/dev/null 2>&1 || true; done
  for c in "${ct_secrets[@]}"; do pm secret rm "$c" >/dev/null 2>&1 || true; done
  for p in "${ct_pids[@]}"; do
    kill -TERM "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$ct_work"
  exit "$status"
}

# ct_wait SECONDS CMD...: runs CMD every tenth of a second until it succeeds;
# fails after SECONDS.
ct_wait() {
  local tenths=$(($1 * 10)) i
  shift
  for ((i = 0; i < tenths; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# ct_sim NAME [OPTION...]: starts orvel-sim with the OPTIONs, its lines in
# $ct_work/NAME.out; sets ct_sim_pid, ct_sim_router and ct_sim_server.
ct_sim() {
  local name=$1 out=$ct_work/$1.out i
  shift
  "$build/tools/sim/orvel-sim" "$@" >"$out" &
  ct_sim_pid=$!
  ct_pids+=("$ct_sim_pid")
  for ((i = 0; i < 200; i++)); do
    if [ "$(head -n 2 "$out" | wc -l)" -eq 2 ]; then
      ct_sim_router=$(sed -n 's/^router: //p; 2q' "$out")
      ct_sim_server=$(sed -n 's/^server: //p; 2q' "$out")
      return 0
    fi
    sleep 0.1
  done
  ct_fail "orvel-sim $* did not print its addresses"
}

ct_stop() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# ct_count FILE PATTERN: lines of FILE that start with PATTERN.
ct_count() {
  grep -c "^$2" "$1" || true
}

# ct_at_least N FILE PATTERN
ct_at_least() {
  [ "$(ct_count "$2" "$3")" -ge "$1" ]
}

# ct_secret NAME VALUE: a podman secret made from a file, as a user makes one.
ct_secret() {
  local name=$1-$$
  printf '%s\n' "$2" >"$ct_work/$1"
  pm secret create "$name" "$ct_work/$1" >/dev/null || ct_fail "podman secret create $name"
  ct_secrets+=("$name")
}

# ct_run NAME [FLAG...] -- [ARG...]: the image in the background as a user
# runs it: host network, read-only, no capability, no new privileges, the
# password and the token as secrets readable by the agent's user alone.
# Needs ct_secret orvel-pwd and vantle-token first.
ct_run() {
  local name=$1 flags=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    flags+=("$1")
    shift
  done
  [ $# -eq 0 ] || shift
  local secret
  for secret in orvel-pwd vantle-token; do
    flags+=(--secret "$secret-$$,type=mount,target=$secret,uid=$ct_uid,gid=$ct_uid,mode=0400")
  done
  # podman 4.3 cannot mount a secret into a read-only root without a
  # tmpfs beneath it.
  pm run -d --name "$name" --network host --read-only --cap-drop ALL \
    --security-opt no-new-privileges --tmpfs /run/secrets \
    -e ORVEL_PWD_FILE=/run/secrets/orvel-pwd -e VANTLE_TOKEN_FILE=/run/secrets/vantle-token \
    "${flags[@]}" "$ct_image" "$@" >/dev/null 2>"$ct_work/$name.run" || {
    cat "$ct_work/$name.run" >&2
    ct_fail "podman run $name"
  }
  ct_containers+=("$name")
}

# ct_health STATUS NAME [--delivering]: the health command inside the
# container ends with STATUS (0 holds, 1 does not, 3 no agent).
ct_health() {
  local want=$1 name=$2 status=0
  shift 2
  pm exec "$name" /usr/bin/orvel-agent-check --health "$@" >"$ct_work/health.out" 2>&1 || status=$?
  [ "$status" -eq "$want" ]
}

# ct_logs_have NAME TEXT: the container's log holds TEXT.
ct_logs_have() {
  pm logs "$1" 2>&1 | grep -qF -- "$2"
}
