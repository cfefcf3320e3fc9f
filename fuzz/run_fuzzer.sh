#!/usr/bin/env bash
# Runs one libFuzzer target with its output in a log file, then prints the
# coverage it reached (its last "cov:" figure) and, on failure, the end of
# the log. Usage: run_fuzzer.sh LOG FUZZER ARGS...
set -uo pipefail
log=$1
shift
"$@" >"$log" 2>&1
status=$?
name=$(basename "$1")
coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1)
echo "$name: ${coverage:-no coverage reported} (log: $log)"
if [ "$status" -ne 0 ]; then
  tail -n 40 "$log"
fi
exit "$status"
