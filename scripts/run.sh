#!/usr/bin/env bash
# The main job: installs what is missing, builds what is missing (the module,
# the tools and decoyd), and runs `decoyd demo`: decoys planted in a sandbox
# under build/, a simulated ransomware let loose on it, and the alert that
# stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
echo
echo "Built:"
for f in build/module/libqmt_decoy.so build/framework/libqmt.so; do
  [[ -f $f ]] && echo "  $f"
done
if [[ -x build/tools/sample_documents/sample_documents ]]; then
  out=build/samples
  mkdir -p "$out"
  build/tools/sample_documents/sample_documents "$out"
  echo "Sample decoy documents written to $out"
fi
echo
build/hosts/decoyd/decoyd demo
