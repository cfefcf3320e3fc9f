#!/usr/bin/env bash
# The main job: installs what is missing, builds what is missing (decoyd, the
# module and the sample documents tool, nothing else), writes the sample
# decoy documents and runs `decoyd demo`: decoys planted in a sandbox under
# build/, a simulated ransomware let loose on it, and the alert that stops it.
# One line per stage; the package and build output goes to build/run.log.
# DECOY_JOBS sets the number of parallel build jobs (default: the processor
# count). Safe to run again: each stage redoes only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
log=build/run.log
: >"$log"
jobs=${DECOY_JOBS:-$(nproc)}

stage() {
  local what=$1
  shift
  echo "run: $what"
  if ! "$@" >>"$log" 2>&1; then
    echo "run: $what failed; the last lines of $log:" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
}

stage "installing the Debian packages the demo needs" scripts/bootstrap.sh demo
stage "configuring build/" cmake --preset demo
stage "building decoyd and the module ($jobs jobs)" cmake --build build -j "$jobs" \
  --target decoyd qmt_decoy sample_documents
samples=build/samples
rm -rf "$samples"
mkdir -p "$samples"
stage "writing sample decoy documents to $samples" \
  build/tools/sample_documents/sample_documents "$samples"
echo "run: decoyd demo"
echo
build/hosts/decoyd/decoyd demo
