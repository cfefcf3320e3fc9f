#!/usr/bin/env bash
# Installs the Debian packages the project needs, once. Safe to run again:
# packages already present are left alone and nothing is fetched when none
# is missing.
#   scripts/bootstrap.sh demo   what scripts/run.sh needs: build decoyd and
#                               the module, run the demo
#   scripts/bootstrap.sh package  what scripts/package.sh needs: the above
#                               plus Debian's packaging tools and the checks
#                               the package test runs on the packages
#   scripts/bootstrap.sh        everything (the test command): the above plus
#                               the second compiler, the test and benchmark
#                               libraries, the readers that check produced
#                               files, the Windows build and Wine, and
#                               rsyslog and syslog-ng unpacked privately
#                               (scripts/fetch-shippers.sh)
set -euo pipefail

demo_packages=(
  # toolchain and build
  build-essential cmake ninja-build pkg-config python3
  # libraries the code links
  zlib1g-dev libminizip-dev rapidjson-dev nettle-dev libsqlite3-dev libsystemd-dev
)
package_packages=(
  # the Debian packages (debhelper, dpkg-shlibdeps, dpkg-gensymbols) and their
  # checks: lintian, hardening-check, the man pages' lint, systemd-analyze
  # verify and security, the maintainer scripts' systemd helpers, man, and
  # the container the unit is tried in with systemd as PID 1
  dpkg-dev debhelper lintian devscripts mandoc systemd init-system-helpers man-db
  systemd-container
)
test_packages=(
  # the second compiler, its sanitizer and fuzzer runtimes, the formatter
  clang clang-format libclang-rt-14-dev binutils
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # the outside peers the benchmarks measure against, and the profiler
  inotify-tools linux-perf
  # readers that check the files the module produces
  qpdf poppler-utils unzip libxml2-utils python3-docx libreoffice-writer-nogui
  # the ECS field facts the alert check is made from
  python3-yaml
  # promtool, which checks decoyd's --metrics-file
  prometheus
  # the Windows build and the Wine that runs its tests
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64
)

case ${1:-all} in
  demo) packages=("${demo_packages[@]}") ;;
  package) packages=("${demo_packages[@]}" "${package_packages[@]}") ;;
  all) packages=("${demo_packages[@]}" "${package_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: scripts/bootstrap.sh [demo|package|all]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "bootstrap: installing ${missing[*]}" >&2
  as_root=()
  if [[ $(id -u) -ne 0 ]]; then
    as_root=(sudo)
  fi
  "${as_root[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# rsyslog and syslog-ng, unpacked privately (not installed) for the test that
# runs examples/'s shipper configurations; without them that test skips.
if [[ ${1:-all} == all ]] && ! "$(dirname "$0")/fetch-shippers.sh"; then
  echo "bootstrap: rsyslog and syslog-ng not fetched; the shipper tests will skip" >&2
fi
