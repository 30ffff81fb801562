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

# Image names that runs side by side would take from each other (a load
# gives the archive's name, orvel-agent:VERSION, to the image it loads) are
# given and taken back under this lock.
pm_names_lock=/tmp/orvel-agent-image-names.lock

# pm_load_as ARCHIVE NAME: loads ARCHIVE as the image NAME alone.
pm_load_as() {
  (
    flock 9
    local loaded
    loaded=$(pm load -q -i "$1" 2>&1) || {
      echo "podman load $1: $loaded" >&2
      exit 1
    }
    loaded=${loaded#Loaded image: }
    loaded=${loaded#Loaded image(s): }
    pm tag "$loaded" "$2" || exit 1
    [ "$loaded" = "$2" ] || pm untag "$loaded" "$loaded"
  ) 9>"$pm_names_lock"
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
