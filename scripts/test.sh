#!/usr/bin/env bash
# Builds and runs every test (warnings are errors in every build): the
# concurrency tests under ThreadSanitizer,
# the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer, the
# whole tree built with Clang (warnings are errors there too) and a short run
# of each libFuzzer target, the whole suite in a normal build (which also
# builds the benchmarks), the Debian packages from a Release build (lintian,
# hardening checks, the unit run by systemd in a container; installed,
# checked, upgraded and purged again where the test may install packages,
# i.e. as root), then the Windows build's tests under Wine. Fails on unformatted
# code. scripts/build-matrix.sh builds the remaining compiler and build-type
# combinations.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
scripts/check-format.sh

jobs=${DECOY_JOBS:-$(nproc)}
# Each build folder is configured from its preset in CMakePresets.json, which
# sets every option, whatever an earlier command (scripts/run.sh) left there.
configure() {
  cmake --preset "$1" >/dev/null
}

echo "== ThreadSanitizer: concurrency tests =="
configure tsan
cmake --build build-tsan -j "$jobs" --target concurrency_tests
ctest --test-dir build-tsan -j "$jobs" -L concurrency --output-on-failure --timeout 600 \
  --no-tests=ignore

echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
configure asan
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 600

# The whole tree with the second compiler and its sanitizers; the fuzz
# targets need its libFuzzer, and the code they reach is instrumented for it.
echo "== Clang AddressSanitizer + UndefinedBehaviorSanitizer build and libFuzzer targets =="
configure fuzz
cmake --build build-fuzz -j "$jobs"
ctest --test-dir build-fuzz -j "$jobs" --output-on-failure --timeout 600
echo "coverage reached by each fuzz target in its short run:"
for log in build-fuzz/fuzz/*_fuzz*.log; do
  echo "  $(basename "$log" .log): $(grep -o 'cov: [0-9]*' "$log" | tail -n 1)"
done

echo "== normal build =="
configure normal
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 600

echo "== Debian packages (Release build) =="
scripts/test-package.sh "$(scripts/package.sh | tail -n 1)"

echo "== Windows build under Wine =="
scripts/test-windows.sh
