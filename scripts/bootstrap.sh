#!/usr/bin/env bash
# Installs every Debian package the project needs, once. Safe to run again:
# packages already present are left alone and nothing is fetched when none
# is missing.
set -euo pipefail

packages=(
  # toolchain and build
  build-essential cmake ninja-build clang clang-format python3 binutils
  libclang-rt-14-dev
  # libraries the code links
  zlib1g-dev libminizip-dev rapidjson-dev nettle-dev libsqlite3-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # readers that check the files the module produces
  qpdf poppler-utils unzip libxml2-utils python3-docx libreoffice-writer-nogui
  # the Windows build and the Wine that runs its tests
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64
)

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
