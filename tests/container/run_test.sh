#!/usr/bin/env bash
# The image run as a user runs it (read-only, no capability, its numeric
# user, the secrets from files, host network) against two simulators on
# 127.0.0.1, one serving the router and one the server, so that each can be
# stopped alone:
#   - samples arrive, and the log's times follow TZ;
#   - the health check passes; its delivering form fails while the server is
#     stopped, and passes again once it is back, while the alive form holds;
#   - the router stopped: its err line in the container's log;
#   - SIGTERM (podman stop, which kills after one second): exit status 0;
#   - a bare run without the addresses says what is missing, starts no agent,
#     and stops with status 0; a run without the secrets says so and waits,
#     never logging in with a built-in default.
# Needs the image ContainerImage.Build loads (ct_image).
#   run_test.sh BUILD     (a build directory with orvel-sim)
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

ct_sim router
router_pid=$ct_sim_pid router=$ct_sim_router
ct_sim server
server_pid=$ct_sim_pid server=$ct_sim_server
ct_secret orvel-pwd "$ct_password"
ct_secret vantle-token "$ct_token"
name=orvel-run-$$
ct_run "$name" -e ORVEL_URL="$router" -e VANTLE_SERVER="$server" \
  -e "ORVEL_AGENT_OPTS=-interval 1" -e TZ=Europe/Berlin

ct_wait 60 ct_at_least 3 "$ct_work/server.out" "sample {" || ct_fail "no samples arrived"
echo "samples arrive: $(ct_count "$ct_work/server.out" "sample {")"

# The log's first line is stamped in Berlin's time: read back in that zone it
# is now, not an hour or more away.
stamp=$(pm logs "$name" 2>&1 | grep -m 1 -oE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8}' || true)
[ -n "$stamp" ] || ct_fail "no time stamp in the log"
age=$(($(date +%s) - $(TZ=Europe/Berlin date -d "${stamp//\//-}" +%s)))
{ [ "$age" -ge -5 ] && [ "$age" -le 300 ]; } || ct_fail "the log's time $stamp is ${age}s off: TZ is not followed"

pm healthcheck run "$name" >/dev/null || ct_fail "podman healthcheck run: $(pm healthcheck run "$name" 2>&1)"
ct_wait 30 ct_health 0 "$name" --delivering || ct_fail "not delivering: $(cat "$ct_work/health.out")"
echo "health check passes, delivering"

ct_stop "$server_pid"
ct_wait 30 ct_health 1 "$name" --delivering ||
  ct_fail "--delivering did not fail with the server stopped: $(cat "$ct_work/health.out")"
echo "server stopped: --delivering fails: $(cat "$ct_work/health.out")"
ct_health 0 "$name" || ct_fail "--health fails with only the server stopped: $(cat "$ct_work/health.out")"
pm healthcheck run "$name" >/dev/null || ct_fail "the health check fails with only the server stopped"

# The same address again, as a restarted server has.
ct_sim server-again --server-port "${server##*:}"
ct_wait 60 ct_at_least 1 "$ct_work/server-again.out" "sample {" || ct_fail "no samples after the server came back"
ct_wait 30 ct_health 0 "$name" --delivering ||
  ct_fail "--delivering did not pass again: $(cat "$ct_work/health.out")"
echo "server back: --delivering passes: $(cat "$ct_work/health.out")"

ct_stop "$router_pid"
ct_wait 30 ct_logs_have "$name" "router calls failing: " || ct_fail "the router stopped and the log said nothing"
echo "router stopped, the log says: $(pm logs "$name" 2>&1 | grep -m 1 -F "router calls failing: ")"

pm stop -t 1 "$name" >/dev/null 2>&1
status=$(pm inspect "$name" --format '{{.State.ExitCode}}')
[ "$status" = 0 ] || ct_fail "SIGTERM: exit status $status (137: killed after a second)"
echo "SIGTERM: exit status 0 within a second"

# Without the addresses, and with no network at all, should it try anyway.
bare=orvel-bare-$$
pm run -d --name "$bare" --network none --read-only --cap-drop ALL \
  "$ct_image" >/dev/null 2>"$ct_work/bare.run" || ct_fail "podman run $bare: $(cat "$ct_work/bare.run")"
ct_containers+=("$bare")
ct_wait 30 ct_logs_have "$bare" "VANTLE_SERVER" || ct_fail "the bare run did not say what is missing"
ct_logs_have "$bare" "ORVEL_URL" || ct_fail "the bare run did not name ORVEL_URL"
pm top "$bare" args 2>/dev/null | grep -q '/usr/bin/orvel-agent ' && ct_fail "the bare run started the agent"
ct_health 3 "$bare" || ct_fail "the health check found an agent in the bare run: $(cat "$ct_work/health.out")"
pm stop -t 1 "$bare" >/dev/null 2>&1
status=$(pm inspect "$bare" --format '{{.State.ExitCode}}')
[ "$status" = 0 ] || ct_fail "the bare run ended with status $status on SIGTERM"
echo "bare run: $(pm logs "$bare" 2>&1 | head -n 1)"

# The addresses but no secret: said, waited out, and no login with a
# built-in default password.
ct_sim lonely
nosecret=orvel-nosecret-$$
pm run -d --name "$nosecret" --network host --read-only --cap-drop ALL \
  -e ORVEL_URL="$ct_sim_router" -e VANTLE_SERVER="$ct_sim_server" \
  "$ct_image" >/dev/null 2>"$ct_work/nosecret.run" || ct_fail "podman run $nosecret: $(cat "$ct_work/nosecret.run")"
ct_containers+=("$nosecret")
ct_wait 30 ct_logs_have "$nosecret" "never sends the built-in default" || ct_fail "a missing secret was not said"
# Alive, so that nothing restarts it in a loop, but not delivering.
ct_health 1 "$nosecret" --delivering || ct_fail "delivering without a secret: $(cat "$ct_work/health.out")"
ct_health 0 "$nosecret" || ct_fail "not alive while it waits: $(cat "$ct_work/health.out")"
[ "$(ct_count "$ct_work/lonely.out" "router login")" = 0 ] || ct_fail "a login without a secret"
pm stop -t 1 "$nosecret" >/dev/null 2>&1
status=$(pm inspect "$nosecret" --format '{{.State.ExitCode}}')
[ "$status" = 0 ] || ct_fail "the run without a secret ended with status $status on SIGTERM"
echo "no secret: $(pm logs "$nosecret" 2>&1 | grep -m 1 -F "never sends")"
