# shellcheck shell=bash
# podman as our machines need it (docs/development.md, Containers). Source
# it and call pm_configure DIR: podman, podman-compose and `podman kube play`
# then read DIR/containers.conf (CONTAINERS_CONF) with
#  - runc: crun refuses a cgroup layout that mixes v1 and v2;
#  - limits that root without CAP_SYS_RESOURCE may set: rootful podman asks
#    for a million open files by default, more than the hard limit here;
#  - cgroupfs: there may be no systemd to ask for cgroups.
pm_configure() {
  cat >"$1/containers.conf" <<CONF
[containers]
default_ulimits = ["nofile=$(ulimit -Hn):$(ulimit -Hn)", "nproc=4096:4096"]
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
CONF
  export CONTAINERS_CONF=$1/containers.conf
}

pm() {
  podman "$@"
}

# Why podman cannot run containers here, or nothing when it can.
pm_unusable() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "not root (the tests run rootful podman)"
  elif ! command -v podman >/dev/null; then
    echo "podman is not installed (scripts/image installs it)"
  elif ! pm info >/dev/null 2>&1; then
    echo "podman cannot run here: $(pm info 2>&1 | tail -n 1)"
  fi
}
