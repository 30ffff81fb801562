# shellcheck shell=bash
# podman as our machines need it (docs/development.md, Containers): source
# it; `pm` is podman, and pm_run_flags go on every build and run.
#  - runc: crun refuses a cgroup layout that mixes v1 and v2;
#  - limits that root without CAP_SYS_RESOURCE may set: rootful podman asks
#    for a million open files by default, more than the hard limit here;
#  - cgroupfs: there may be no systemd to ask for cgroups.
pm() {
  podman --cgroup-manager cgroupfs "$@"
}
# shellcheck disable=SC2034  # used by the scripts that source it
pm_run_flags=(--runtime runc --ulimit "nofile=$(ulimit -Hn):$(ulimit -Hn)" --ulimit nproc=4096:4096)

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
