#!/usr/bin/env bash
# Installs the Debian packages the project needs, once. Safe to run again:
# packages already present are left alone and nothing is fetched when none
# is missing.
#   scripts/bootstrap.sh demo   what scripts/run.sh needs: build decoyd and
#                               the module, run the demo
#   scripts/bootstrap.sh        everything (the test command): the above plus
#                               the second compiler, the test and benchmark
#                               libraries, the readers that check produced
#                               files, the Windows build and Wine, and the
#                               tools the package test uses
set -euo pipefail

demo_packages=(
  # toolchain and build
  build-essential cmake ninja-build pkg-config python3
  # libraries the code links
  zlib1g-dev libminizip-dev rapidjson-dev nettle-dev libsqlite3-dev libsystemd-dev
)
test_packages=(
  # the second compiler, its sanitizer and fuzzer runtimes, the formatter
  clang clang-format libclang-rt-14-dev binutils
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # readers that check the files the module produces
  qpdf poppler-utils unzip libxml2-utils python3-docx libreoffice-writer-nogui
  # the ECS field facts the alert check is made from
  python3-yaml
  # promtool, which checks decoyd's --metrics-file
  prometheus
  # the Windows build and the Wine that runs its tests
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64
  # the Debian package and its checks (dpkg-shlibdeps, systemd-analyze verify, the man page)
  dpkg-dev systemd man-db
)

case ${1:-all} in
  demo) packages=("${demo_packages[@]}") ;;
  all) packages=("${demo_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: scripts/bootstrap.sh [demo|all]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "bootstrap: installing ${missing[*]}" >&2
as_root=()
if [[ $(id -u) -ne 0 ]]; then
  as_root=(sudo)
fi
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
