#!/usr/bin/env bash
# Builds the Debian packages decoyd, libqmt0 and libqmt-dev (with the
# debug-symbol packages decoyd-dbgsym and libqmt0-dbgsym) the way Debian
# builds them: debhelper on a copy of this tree in build-package/source, whose
# debian/ folder is cmake/debian/, with a Release build (warnings are errors,
# no tests) and Debian's hardening flags. Installs what it needs first
# (scripts/bootstrap.sh package). Prints the path of the .changes file, which
# lists every package built, on its last line.
# DECOY_JOBS sets the number of parallel build jobs (default: the processor count).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh package
jobs=${DECOY_JOBS:-$(nproc)}
dir=$(pwd)/build-package
log=$dir/package.log

# The packages' version is the project's.
project_version=$(sed -n 's/^project(decoy VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
package_version=$(dpkg-parsechangelog -l cmake/debian/changelog -S Version)
if [[ $project_version != "$package_version" ]]; then
  echo "package: cmake/debian/changelog is at $package_version, the project at $project_version;" \
    "add a changelog entry (dch -c cmake/debian/changelog -v $project_version)" >&2
  exit 1
fi

# A fresh copy every time, so that no file removed from the tree and no
# earlier build's state reaches the packages.
rm -rf "$dir/source" "$dir"/*.deb "$dir"/*.changes "$dir"/*.buildinfo
mkdir -p "$dir/source"
tar -C . --exclude=./.git --exclude='./build*' --exclude=./out -cf - . | tar -C "$dir/source" -xf -
cp -r cmake/debian "$dir/source/debian"
if ! (cd "$dir/source" && dpkg-buildpackage -b -uc -us -j"$jobs") >"$log" 2>&1; then
  echo "package: the build failed; the last lines of $log:" >&2
  tail -n 20 "$log" >&2
  exit 1
fi
ls "$dir"/decoyd_"$package_version"_*.changes
