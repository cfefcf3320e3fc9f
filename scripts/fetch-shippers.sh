#!/usr/bin/env bash
# Fetches Debian's rsyslog and syslog-ng, with the libraries they need that
# this machine lacks, and unpacks them into a private root, for the test
# that runs the shipper configurations of examples/ against decoyd. Nothing
# is installed: the packages conflict with each other (and with whatever
# system logger runs), and the test runs each privately from this root.
#   scripts/fetch-shippers.sh [FOLDER]   (default: build-shippers/)
# FOLDER/debs holds the .deb files, FOLDER/root their contents; FOLDER/ready
# names the packages once all are unpacked, so a second run with the same
# list fetches nothing. When a package cannot be fetched (no mirror
# reachable) it exits non-zero and leaves FOLDER/failed saying why, which the
# test prints when it skips.
set -euo pipefail
cd "$(dirname "$0")/.."
folder=${1:-build-shippers}
shippers=(rsyslog syslog-ng-core)

# The shippers themselves, and what installing each would add here (the
# dependencies already installed are used from the system).
wanted=("${shippers[@]}")
for shipper in "${shippers[@]}"; do
  while read -r name; do
    wanted+=("$name")
  done < <(apt-get -s -qq install --no-install-recommends "$shipper" 2>/dev/null |
    awk '$1 == "Inst" { print $2 }')
done
mapfile -t wanted < <(printf '%s\n' "${wanted[@]}" | sort -u)

if [[ -f $folder/ready && $(cat "$folder/ready") == "${wanted[*]}" ]]; then
  exit 0
fi
rm -rf "$folder/debs" "$folder/root" "$folder/ready" "$folder/failed"
mkdir -p "$folder/debs" "$folder/root"
# apt-get download writes into the current folder, where root's _apt
# sandbox user may not write, so root downloads unsandboxed.
unsandboxed=()
if [[ $(id -u) -eq 0 ]]; then
  unsandboxed=(-o APT::Sandbox::User=root)
fi
if ! errors=$(cd "$folder/debs" && apt-get download -qq "${unsandboxed[@]}" "${wanted[@]}" 2>&1); then
  printf 'apt-get download %s failed: %s\n' "${wanted[*]}" "$errors" | tee "$folder/failed" >&2
  exit 1
fi
for deb in "$folder"/debs/*.deb; do
  dpkg -x "$deb" "$folder/root"
done
echo "${wanted[*]}" >"$folder/ready"
echo "fetch-shippers: unpacked ${wanted[*]} into $folder/root" >&2
