#!/usr/bin/env bash
# Installs the Debian package in this machine's own root, checks what it put
# there, verifies the unit, runs the installed decoyd's demo, lets decoyd
# leave decoys behind in a sandbox and checks that removing the package
# removes them, then purges the package and checks that nothing of it is
# left. Needs root; without it (or with a decoyd already installed) it says
# why and skips. The service is never started.
#   scripts/test-package.sh DEB
set -euo pipefail
deb=$(realpath "$1")
if [[ $(id -u) -ne 0 ]]; then
  echo "test-package: skipped: installing a package needs root"
  exit 0
fi
# One package test at a time on a machine: another waits here.
exec 9>/run/lock/decoyd-package-test.lock
flock 9
if dpkg-query -W -f='${Status}' decoyd 2>/dev/null | grep -q installed || [[ -e /usr/bin/decoyd ]]; then
  echo "test-package: skipped: a decoyd is already installed on this machine"
  exit 0
fi

work=$(mktemp -d /tmp/decoyd-package-test-XXXXXX)
failures=0
fail() {
  echo "test-package: FAIL: $*"
  failures=$((failures + 1))
}
cleanup() {
  dpkg --purge decoyd >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

dpkg -i "$deb" >"$work/dpkg-install.log" 2>&1 || { cat "$work/dpkg-install.log"; fail "dpkg -i"; exit 1; }

# The files, with the owners and modes the maintainer scripts give.
for file in /usr/bin/decoyd /usr/lib/x86_64-linux-gnu/libqmt_decoy.so \
  /usr/lib/x86_64-linux-gnu/libqmt.so.0 /usr/include/qmt/module.h /usr/include/qmt/host.h \
  /usr/lib/x86_64-linux-gnu/pkgconfig/qmt.pc /lib/systemd/system/decoyd.service \
  /usr/share/man/man8/decoyd.8.gz /usr/share/doc/decoyd/decoyd.md /usr/share/doc/decoyd/rules.md \
  /etc/decoyd/decoy-rules.json /etc/logrotate.d/decoyd; do
  [[ -e $file ]] || fail "not installed: $file"
done
[[ $(stat -c '%a %U %G' /var/lib/decoyd) == "700 root root" ]] ||
  fail "/var/lib/decoyd is $(stat -c '%a %U %G' /var/lib/decoyd)"
[[ $(stat -c '%a %U %G' /var/log/decoyd) == "750 root adm" ]] ||
  fail "/var/log/decoyd is $(stat -c '%a %U %G' /var/log/decoyd)"
soname=$(objdump -p /usr/lib/x86_64-linux-gnu/libqmt.so.0 | awk '$1 == "SONAME" {print $2}')
[[ $soname == libqmt.so.0 ]] || fail "libqmt's SONAME is '$soname'"
loaded=$(ldd /usr/bin/decoyd | awk '$1 == "libqmt.so.0" {print $3}')
[[ -n $loaded && $(realpath "$loaded") == $(realpath /usr/lib/x86_64-linux-gnu/libqmt.so.0) ]] ||
  fail "the installed decoyd loads libqmt from '$loaded', not the installed one"
python3 -c 'import json, sys; json.load(open(sys.argv[1]))' /etc/decoyd/decoy-rules.json ||
  fail "the default rules are not JSON"
man -w decoyd >/dev/null 2>&1 || fail "man cannot find decoyd(8)"

# A host vendor's build: the headers and the library through pkg-config.
cat >"$work/host.cpp" <<'HOST'
#include <dlfcn.h>
#include <qmt/module.h>
#include <qmt/platform.h>
int main() {
  Korvane::Platform::SetDataFolder("/nonexistent");
  void* module = dlopen(QMT_DECOY_MODULE, RTLD_NOW);
  return module != nullptr && dlsym(module, "Init") != nullptr ? 0 : 1;
}
HOST
if g++ -std=c++20 -o "$work/host" "$work/host.cpp" "-DQMT_DECOY_MODULE=\"$(pkg-config --variable=module qmt)\"" \
  $(pkg-config --cflags --libs qmt) -ldl 2>"$work/host.log"; then
  "$work/host" || fail "a host built with pkg-config cannot load the installed module"
else
  cat "$work/host.log"
  fail "a host does not build against the installed headers with pkg-config"
fi

# The unit as systemd reads it: accepted, and without a single complaint
# (an unknown or misspelt setting is only a warning there).
if ! systemd-analyze verify /lib/systemd/system/decoyd.service >"$work/verify.log" 2>&1 ||
  [[ -s $work/verify.log ]]; then
  cat "$work/verify.log"
  fail "systemd-analyze verify"
fi

# The installed demo, in a sandbox of its own, on the installed module (the
# loader's trace names every library it initialises).
if ! (cd "$work" && LD_DEBUG=files LD_DEBUG_OUTPUT="$work/loader" /usr/bin/decoyd demo \
  --sandbox "$work/demo") >"$work/demo.log" 2>&1; then
  cat "$work/demo.log"
  fail "the installed decoyd demo"
fi
grep -q 'user files rewritten before the first alert' "$work/demo.log" ||
  fail "the installed demo raised no alert"
modules=$(cat "$work"/loader.* | sed -n 's/.*calling init: \(.*libqmt_decoy\.so\)$/\1/p' | sort -u)
[[ $modules == /usr/lib/x86_64-linux-gnu/libqmt_decoy.so ]] ||
  fail "the installed demo ran on the module '$modules'"

# Decoys left behind (--keep) in a sandbox registered in the package's data
# folder; removing the package must remove them. The sandbox stands in for
# the drive root through the environment, which dpkg hands on to prerm.
sandbox=$work/machine
export QMT_DRIVE_C=$sandbox QMT_PROFILE_ROOT=$sandbox/home
mkdir -p "$sandbox/home/dq17a/Documents"
echo "a user file" >"$sandbox/home/dq17a/Documents/letter.txt"
/usr/bin/decoyd run --keep --source inotify --rules /etc/decoyd/decoy-rules.json -q \
  >"$work/run.log" 2>&1 &
pid=$!
for _ in $(seq 100); do
  grep -q 'ready:' "$work/run.log" && break
  sleep 0.1
done
kill -TERM "$pid"
wait "$pid" || fail "decoyd run --keep ended with status $?"
planted=$(find "$sandbox/home" -type f ! -name letter.txt | wc -l)
((planted > 0)) || { cat "$work/run.log"; fail "decoyd planted nothing in the sandbox"; }
dpkg -r decoyd >"$work/dpkg-remove.log" 2>&1 || { cat "$work/dpkg-remove.log"; fail "dpkg -r"; }
left=$(find "$sandbox" -type f ! -name letter.txt ! -name .decoyRules)
[[ -z $left ]] || fail "removing the package left decoys behind: $left"
[[ -f $sandbox/home/dq17a/Documents/letter.txt ]] || fail "removing the package took a user file"
unset QMT_DRIVE_C QMT_PROFILE_ROOT

dpkg --purge decoyd >"$work/dpkg-purge.log" 2>&1 || { cat "$work/dpkg-purge.log"; fail "dpkg --purge"; }
for path in /var/lib/decoyd /var/log/decoyd /etc/decoyd /etc/logrotate.d/decoyd /usr/bin/decoyd \
  /usr/include/qmt /lib/systemd/system/decoyd.service; do
  [[ ! -e $path ]] || fail "left after purge: $path"
done

if ((failures)); then
  echo "test-package: $failures checks failed"
  exit 1
fi
echo "test-package: installed, checked, verified, demo run, removed without a decoy left, purged clean ($planted decoys planted and removed)"
