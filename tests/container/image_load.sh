#!/usr/bin/env bash
# The container tests' image: the archive that ORVEL_IMAGE_ARCHIVE names (CI
# builds the images once, before the tests), or else this machine's image
# built now with scripts/image; loaded into podman's storage as ct_image.
#   image_load.sh BUILD           load it
#   image_load.sh BUILD --remove  remove it again
# Exit status 77 (a skip) where podman cannot run; with
# ORVEL_CONTAINER_REQUIRED=1 that is a failure instead, and scripts/image
# installs podman first where it is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(realpath "$1")
# shellcheck source=tests/container/lib.sh
. "$here/lib.sh"
trap ct_cleanup EXIT

if [ "${2:-}" = --remove ]; then
  [ -n "$(pm_unusable)" ] || pm rmi -f "$ct_image" >/dev/null 2>&1 || true
  exit 0
fi

archive=${ORVEL_IMAGE_ARCHIVE:-}
if [ -z "$archive" ]; then
  [ "${ORVEL_CONTAINER_REQUIRED:-0}" = 1 ] || ct_skip_unless_usable
  version=$(cd "$src" && dpkg-parsechangelog -S Version)
  arch=$(dpkg --print-architecture)
  "$src/scripts/image" "$arch" >&2 || ct_fail "scripts/image $arch"
  archive=$src/out/orvel-agent_${version}_$arch.image.tar
fi
ct_skip_unless_usable
[ -f "$archive" ] || ct_fail "no image archive $archive"
pm_load_as "$archive" "$ct_image" || ct_fail "cannot load $archive as $ct_image"
echo "loaded $archive as $ct_image"
