#!/usr/bin/env bash
# Builds the tree the ways packagers and users build it, with warnings as
# errors: GCC and Clang, each in Release and with no build type, and the
# MinGW-w64 cross build in Release and with no build type. Each build gets a
# folder build-matrix/<kind>, its log build-matrix/<kind>.log; one line per
# build. Exits non-zero when any build failed.
#   scripts/build-matrix.sh [KIND...]   (default: every kind)
# Kinds: gcc-release gcc-none clang-release clang-none mingw-release mingw-none
# DECOY_JOBS sets the number of parallel jobs (default: the processor count).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${DECOY_JOBS:-$(nproc)}
all=(gcc-release gcc-none clang-release clang-none mingw-release mingw-none)
kinds=("$@")
((${#kinds[@]})) || kinds=("${all[@]}")

status=0
for kind in "${kinds[@]}"; do
  if [[ ! " ${all[*]} " == *" $kind "* ]]; then
    echo "build-matrix: unknown kind $kind" >&2
    exit 2
  fi
  # The preset of the same name (CMakePresets.json) builds in build-matrix/<kind>.
  dir=build-matrix/$kind
  log=build-matrix/$kind.log
  mkdir -p build-matrix
  start=$SECONDS
  if cmake --preset "$kind" >"$log" 2>&1 && cmake --build "$dir" -j "$jobs" >>"$log" 2>&1; then
    echo "build-matrix: $kind built without warnings ($((SECONDS - start)) s)"
  else
    echo "build-matrix: $kind FAILED, see $log" >&2
    grep -m 5 -E 'error|warning' "$log" >&2 || true
    status=1
  fi
done
exit "$status"
