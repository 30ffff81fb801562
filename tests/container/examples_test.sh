#!/usr/bin/env bash
# The examples in contrib/container/examples run as a user runs them, each
# against simulators on 127.0.0.1: the compose file with podman-compose (two
# routers, two simulators), the Kubernetes manifests with `podman kube play`.
# Each is changed only where it must be to run here: the test's image, the
# simulators' addresses and secrets, and the host's network to reach them
# (for podman-compose through podman-host-network).
# Each agent must log in, deliver samples and pass both health checks.
# Needs the image ContainerImage.Build loads (ct_image).
#   examples_test.sh BUILD     (a build directory with orvel-sim)
# Exit status 77 (a skip) where podman cannot run; with
# ORVEL_CONTAINER_REQUIRED=1 that is a failure instead.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(realpath "$1")
examples=$src/contrib/container/examples
# shellcheck source=tests/container/lib.sh
. "$here/lib.sh"
project=orvel$$
kube_file=""
# The manifests' names, made this run's own.
kube_name=orvel-agent-home-$$
# kube play makes this network and the pods' pause image when they are
# missing.
kube_network=podman-default-kube-network kube_pause=localhost/podman-pause:$(podman version --format '{{.Client.Version}}' 2>/dev/null || true)-0
kube_network_was_there=0 kube_pause_was_there=0
cleanup() {
  local status=$?
  [ -z "$kube_file" ] || pm kube play --down "$kube_file" >/dev/null 2>&1 || true
  pm secret rm "$kube_name" >/dev/null 2>&1 || true
  pm volume rm -f "$kube_name" >/dev/null 2>&1 || true
  # Not while a run beside this one uses it.
  [ "$kube_network_was_there" -eq 1 ] || pm network rm "$kube_network" >/dev/null 2>&1 || true
  [ "$kube_pause_was_there" -eq 1 ] || pm rmi "$kube_pause" >/dev/null 2>&1 || true
  compose down -t 1 || true
  pm network rm -f "${project}_default" >/dev/null 2>&1 || true
  ct_cleanup "$status"
}
trap cleanup EXIT
ct_skip_unless_usable
! pm network exists "$kube_network" || kube_network_was_there=1
! pm image exists "$kube_pause" || kube_pause_was_there=1
pm image exists "$ct_image" || ct_fail "no image $ct_image: the test ContainerImage.Build loads it"
if ! command -v podman-compose >/dev/null; then
  [ "${ORVEL_CONTAINER_REQUIRED:-0}" = 1 ] || {
    echo "SKIP: podman-compose is not installed" >&2
    exit 77
  }
  "$src/scripts/install-deps" podman-compose
fi

# No address of the examples may be left for the agent to reach (comments
# aside).
only_ours() {
  ! grep -vE '^[[:space:]]*#' "$1" | grep -E '192\.168\.|example\.net' ||
    ct_fail "$1 still names an address outside this test"
}

# Waits until the container NAME passes both health checks.
healthy() {
  ct_wait 60 ct_health 0 "$1" --delivering || ct_fail "$1 is not delivering: $(cat "$ct_work/health.out")"
  ct_health 0 "$1" || ct_fail "$1 is not alive: $(cat "$ct_work/health.out")"
}

echo "== compose"
# Both agents report to the home simulator's server.
for router in home shop; do
  ct_sim "$router"
  [ "$router" = shop ] || server=$ct_sim_server
  printf 'ORVEL_URL=%s\nORVEL_USER=admin\nVANTLE_SERVER=%s\nORVEL_AGENT_OPTS=-interval 1\n' \
    "$ct_sim_router" "$server" >"$ct_work/$router.env"
  printf '%s\n' "$ct_password" >"$ct_work/$router.pwd"
done
printf '%s\n' "$ct_token" >"$ct_work/vantle.token"
(cd "$ct_work" && chown "$ct_uid:$ct_uid" home.pwd shop.pwd vantle.token && chmod 400 home.pwd shop.pwd vantle.token)
sed -e "s|^  image: .*|  image: $ct_image|" "$examples/compose.yaml" >"$ct_work/compose.yaml"
only_ours "$ct_work/compose.yaml"
compose() {
  (cd "$ct_work" && podman-compose --podman-path "$here/podman-host-network" -p "$project" \
    -f compose.yaml "$@" >>"$ct_work/compose.log" 2>&1)
}
compose up -d || {
  cat "$ct_work/compose.log" >&2
  ct_fail "podman-compose up"
}
for router in home shop; do
  container=${project}_${router}_1
  ct_containers+=("$container")
  ct_wait 30 ct_at_least 1 "$ct_work/$router.out" "router login" || ct_fail "$router: no login"
  healthy "$container"
  [ "$(pm inspect "$container" --format '{{.HostConfig.ReadonlyRootfs}} {{.Config.User}}')" = "true 65532:65532" ] ||
    ct_fail "$container: not read-only as its own user"
done
ct_wait 30 ct_at_least 6 "$ct_work/home.out" "sample {" || ct_fail "compose: too few samples"
compose down -t 1 || ct_fail "podman-compose down"
ct_containers=()
echo "compose: both routers logged in, $(ct_count "$ct_work/home.out" "sample {") samples, both healthy"

echo "== kube play"
# podman 4.3 reads a Secret's data alone, not its stringData, and writes its
# values into the files undecoded (base64): the simulator is given as its
# password and token what the agent then reads, the values in base64.
password64=$(printf '%s' "$ct_password" | base64)
token64=$(printf '%s' "$ct_token" | base64)
ct_sim kube --password "$password64" --token "$token64"
kube_file=$ct_work/kubernetes.yaml
sed -e "s|image: .*|image: $ct_image|" -e "s|\"https://192.168.1.1\"|\"$ct_sim_router\"|" \
  -e "s|\"https://monitor.example.net\"|\"$ct_sim_server\"|" -e 's|^stringData:$|data:|' \
  -e "s|\"the router's password\"|$password64|" -e "s|\"the server's token\"|$token64|" \
  -e 's|^      automountServiceAccountToken: false$|&\n      hostNetwork: true|' \
  -e "s|orvel-agent-home\$|$kube_name|" "$examples/kubernetes.yaml" >"$kube_file"
grep -q 'hostNetwork: true' "$kube_file" || ct_fail "kubernetes.yaml: no line to add the host network to"
only_ours "$kube_file"
pm kube play "$kube_file" >"$ct_work/kube.log" 2>&1 || {
  cat "$ct_work/kube.log" >&2
  ct_fail "podman kube play"
}
# Named POD-CONTAINER, the pod after the Deployment.
container=$kube_name-pod-0-agent
pm container exists "$container" || ct_fail "kube play started no $container: $(cat "$ct_work/kube.log")"
ct_containers+=("$container")
ct_wait 30 ct_at_least 3 "$ct_work/kube.out" "sample {" || ct_fail "kube play: no samples"
healthy "$container"
[ "$(pm inspect "$container" --format '{{.HostConfig.ReadonlyRootfs}} {{.Config.User}}')" = "true 65532:65532" ] ||
  ct_fail "$container: not read-only as its own user"
pm kube play --down "$kube_file" >>"$ct_work/kube.log" 2>&1 || ct_fail "podman kube play --down"
kube_file=""
ct_containers=()
echo "kube play: $(ct_count "$ct_work/kube.out" "sample {") samples, healthy"
