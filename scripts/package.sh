#!/usr/bin/env bash
# Builds the Debian package: a Release build of decoyd, the module and the
# framework library in build-package (warnings are errors, no tests), then
# CPack. Prints the path of the .deb on its last line.
# DECOY_JOBS sets the number of parallel build jobs (default: the processor count).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${DECOY_JOBS:-$(nproc)}
dir=build-package
log=$dir/package.log
mkdir -p "$dir"
if ! { cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DDECOY_WERROR=ON -DDECOY_BUILD_TESTS=OFF -DDECOY_BUILD_BENCH=OFF &&
  cmake --build "$dir" -j "$jobs" &&
  rm -f "$dir"/*.deb &&
  cmake --build "$dir" --target package; } >"$log" 2>&1; then
  echo "package: the build failed; the last lines of $log:" >&2
  tail -n 20 "$log" >&2
  exit 1
fi
ls "$(pwd)/$dir"/decoyd_*.deb
