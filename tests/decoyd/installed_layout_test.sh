#!/usr/bin/env bash
# Installs the build into a fresh prefix and runs the installed decoyd's demo
# without --module: it must load the installed module (in decoyd's own
# folder, bin/../lib/decoyd) and framework library (bin/../lib), not the
# copies in the build tree.
# Usage: installed_layout_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/decoyd-install-XXXXXX")
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
for file in bin/decoyd lib/decoyd/libqmt_decoy.so lib/libqmt.so.0 include/qmt/module.h; do
  [[ -e "$prefix/$file" ]] || { echo "not installed: $file"; exit 1; }
done

# The loader's trace names every library it opens.
trace="$prefix/loader-trace"
if ! LD_DEBUG=files LD_DEBUG_OUTPUT="$trace" "$prefix/bin/decoyd" demo >"$prefix/demo.out" 2>&1; then
  echo "the installed decoyd's demo failed:"
  cat "$prefix/demo.out"
  exit 1
fi
opened=$(cat "$trace".* | sed -n 's/.*calling init: \(.*libqmt[^ ]*\.so[.0-9]*\).*/\1/p' | sort -u)
status=0
for library in decoyd/libqmt_decoy.so libqmt.so.0; do
  paths=$(grep "/$library\$" <<<"$opened" || true)
  if [[ -z "$paths" ]]; then
    echo "$library was not loaded"
    status=1
  fi
  while read -r path; do
    [[ -z "$path" ]] && continue
    if [[ "$(realpath "$path")" != "$(realpath "$prefix/lib/$library")" ]]; then
      echo "$library came from $path, not from the installed tree"
      status=1
    fi
  done <<<"$paths"
done
[[ $status -eq 0 ]] && echo "installed decoyd ran its demo on the installed libraries"
exit "$status"
