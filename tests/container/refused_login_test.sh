#!/usr/bin/env bash
# A password the router refuses, in the image under `--restart always`, which
# restarts whatever the exit status: the image's waiting mode keeps the agent
# running on its refusal schedule, so that over 75 s the router sees at most
# two logins (the first, and one a minute later), never a storm that locks
# the account, and the container is never restarted.
# Needs the image ContainerImage.Build loads (ct_image).
#   refused_login_test.sh BUILD     (a build directory with orvel-sim)
# Exit status 77 (a skip) where podman cannot run; with
# ORVEL_CONTAINER_REQUIRED=1 that is a failure instead.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(realpath "$1")
# shellcheck source=tests/container/lib.sh
. "$here/lib.sh"
trap ct_cleanup EXIT
ct_skip_unless_usable
pm image exists "$ct_image" || ct_fail "no image $ct_image: the test ContainerImage.Build loads it"

# How long the router's logins are watched, and the most it may see.
readonly kWatch=75 kMostLogins=2

ct_sim router --password "not-$ct_password"
ct_secret orvel-pwd "$ct_password"
ct_secret vantle-token "$ct_token"
name=orvel-refused-$$
ct_run "$name" --restart always -e ORVEL_URL="$ct_sim_router" -e VANTLE_SERVER="$ct_sim_server" \
  -e "ORVEL_AGENT_OPTS=-interval 1"
ct_wait 60 ct_at_least 1 "$ct_work/router.out" "router login" || ct_fail "the router saw no login"
start=$SECONDS
while ((SECONDS - start < kWatch)); do
  logins=$(ct_count "$ct_work/router.out" "router login")
  [ "$logins" -le "$kMostLogins" ] ||
    ct_fail "$logins logins within $((SECONDS - start)) s of the first: a login storm"
  sleep 1
done
restarts=$(pm inspect "$name" --format '{{.RestartCount}}')
running=$(pm inspect "$name" --format '{{.State.Running}}')
{ [ "$restarts" = 0 ] && [ "$running" = true ]; } ||
  ct_fail "restarted $restarts times, running: $running; the refusal should be waited out"
said=$(pm logs "$name" 2>&1 | grep -cF "ORVEL_KEEP_RUNNING: the start-up login failed" || true)
[ "$said" = 1 ] || ct_fail "the waiting mode's line was said $said times, not once"
echo "refused password under --restart always: $(ct_count "$ct_work/router.out" "router login")" \
  "logins in ${kWatch} s, no restart"
echo "the log says: $(pm logs "$name" 2>&1 | head -n 3 | tr '\n' '|')"
