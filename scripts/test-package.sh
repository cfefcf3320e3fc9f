#!/usr/bin/env bash
# Checks the Debian packages that scripts/package.sh built, as a Debian
# administrator would: lintian (no error, no warning), hardening-check on
# every binary and the hardening flags of every compile and link, the
# symbols file against the library, the man pages under mandoc's lint; the
# unit verified and scored, and run by systemd with all its sandbox (in a
# container booted on a throwaway overlay of this machine's root); then
# installs the packages in this machine's own root, checks what they put
# there, builds the example host with pkg-config, runs the installed demo,
# upgrades over itself with a locally changed conffile and log folder mode
# (both kept), lets decoyd leave decoys behind in a sandbox and checks that
# removing the package removes them, purges and checks that nothing is left.
# Needs root; without it (or with a decoyd already installed) it says why and
# skips. The service is never started on this machine itself.
#   scripts/test-package.sh CHANGES     (the .changes file package.sh prints)
set -euo pipefail
changes=$(realpath "$1")
source_dir=$(cd "$(dirname "$0")/.." && pwd)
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
packages=(decoyd decoyd-dbgsym libqmt-dev libqmt0 libqmt0-dbgsym)
cleanup() {
  dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# The packages the .changes file lists, by name.
declare -A deb
while read -r file; do
  name=${file%%_*}
  deb[$name]=$(dirname "$changes")/$file
done < <(awk '/^Files:/ {files = 1; next} /^[^ ]/ {files = 0} files && $5 ~ /\.deb$/ {print $5}' "$changes")
for name in "${packages[@]}"; do
  [[ -f ${deb[$name]:-} ]] || { fail "$changes lists no package $name"; exit 1; }
done
echo "test-package: packages: $(cd "$(dirname "$changes")" && ls "${deb[@]##*/}" | tr '\n' ' ')"

# lintian as the archive runs it, every tag shown: any error or warning
# fails (the overrides in cmake/debian/*.lintian-overrides say why a tag does
# not apply to us).
lintian --info --display-info --pedantic --show-overrides "$changes" >"$work/lintian.log" 2>&1 || true
grep -v '^N:' "$work/lintian.log" | grep -v 'running with root privileges' | sed 's/^/  lintian: /'
errors=$(grep -c '^E:' "$work/lintian.log" || true)
warnings=$(grep -c '^W:' "$work/lintian.log" || true)
echo "test-package: lintian: $errors errors, $warnings warnings," \
  "$(grep -c '^I:' "$work/lintian.log" || true) info, $(grep -c '^P:' "$work/lintian.log" || true) pedantic," \
  "$(grep -c '^O:' "$work/lintian.log" || true) overridden"
((errors == 0 && warnings == 0)) || fail "lintian reports $errors errors and $warnings warnings"

# Every binary the packages ship, hardened. hardening-check cannot see
# control-flow protection in a linked binary on Debian 12, whose C start
# files carry no IBT/SHSTK property (no binary of the distribution shows it),
# so that is checked on the objects below; libqmt's only string functions
# are std::string's copies into heap memory of a size no compiler knows, so
# no call of it can be fortified and the check says "unknown" there.
for name in decoyd libqmt0 libqmt-dev; do
  dpkg-deb -x "${deb[$name]}" "$work/contents"
done
while read -r binary; do
  options=(--nocfprotection)
  [[ $binary == */libqmt.so.* ]] && options+=(--nofortify)
  hardening-check "${options[@]}" "$binary" >"$work/hardening.log" 2>&1 ||
    fail "hardening-check ${binary#"$work/contents"}"
  sed "s|$work/contents||; s/^/  /" "$work/hardening.log"
done < <(find "$work/contents" -type f -exec sh -c 'file -b "$1" | grep -q "^ELF"' _ {} \; -print | sort)

# The flags themselves, in every compile and link of the package's build.
tree=$(dirname "$changes")/source/obj-x86_64-linux-gnu
if [[ -f $tree/compile_commands.json ]]; then
  python3 - "$tree" <<'PY' || fail "a compile or link of the package's build lacks a hardening flag"
import json, re, sys
tree = sys.argv[1]
compile_flags = ["-D_FORTIFY_SOURCE=2", "-fstack-protector-strong", "-fstack-clash-protection",
                 "-fcf-protection"]
commands = json.load(open(tree + "/compile_commands.json"))
bad = [(c["file"], f) for c in commands for f in compile_flags if f not in c["command"].split()]
ninja = open(tree + "/build.ninja").read()
# Each link statement and the flags it links with.
links = re.findall(r"^build ([^:]+): C(?:XX)?_(?:EXECUTABLE|SHARED_LIBRARY|MODULE)_LINKER\S*[^\n]*\n"
                   r"(?:  (?!LINK_FLAGS)[^\n]*\n)*(?:  LINK_FLAGS = ([^\n]*))?", ninja, re.M)
bad += [(target, f) for target, flags in links for f in ("-Wl,-z,relro", "-Wl,-z,now")
        if f not in flags.split()]
for where, flag in bad[:10]:
    print(f"  {where} lacks {flag}")
print(f"  {len(commands)} compiles with {' '.join(compile_flags)}; {len(links)} links with -Wl,-z,relro -Wl,-z,now")
sys.exit(1 if bad or not commands or not links else 0)
PY
  unmarked=$(find "$tree" -name '*.o' -exec sh -c 'readelf -n "$1" | grep -q "x86 feature: IBT, SHSTK" || echo "$1"' _ {} \;)
  [[ -z $unmarked ]] && echo "  every object file carries the IBT and SHSTK property (-fcf-protection)" ||
    fail "objects built without control-flow protection: $unmarked"
else
  fail "no compile commands of the package's build at $tree"
fi

# libqmt0's symbols file names exactly what the library exports.
dpkg-deb -e "${deb[libqmt0]}" "$work/libqmt0.control"
listed=$(sed -n 's/^ \([^ ]*\)@Base .*/\1/p' "$work/libqmt0.control/symbols" | sort)
exported=$(nm -D --defined-only "$work"/contents/usr/lib/*/libqmt.so.0.* | awk '{print $3}' | sort)
[[ -n $listed && $listed == "$exported" ]] || fail "the symbols file and libqmt's exports differ"
grep -qx 'activate-noawait ldconfig' "$work/libqmt0.control/triggers" || fail "libqmt0 has no ldconfig trigger"

# The man pages, without a single message of mandoc's lint (style included).
pages=("$work"/contents/usr/share/man/man*/*.gz)
for page in "${pages[@]}"; do
  zcat "$page" >"$work/page"
  mandoc -Tlint "$work/page" >"$work/mandoc.log" 2>&1 || true
  [[ ! -s $work/mandoc.log ]] || { cat "$work/mandoc.log"; fail "mandoc -Tlint ${page#"$work/contents"}"; }
done
echo "test-package: mandoc -Tlint: ${#pages[@]} man pages clean"

# The unit's exposure as systemd scores it.
unit=$work/contents/lib/systemd/system/decoyd.service
score=$(systemd-analyze security --offline=yes "$unit" 2>&1 |
  sed -n 's/.*Overall exposure level for decoyd.service: \([0-9.]*\).*/\1/p')
echo "test-package: systemd-analyze security: exposure $score (at most 2.5)"
[[ -n $score ]] && python3 -c "import sys; sys.exit(0 if float('$score') <= 2.5 else 1)" ||
  fail "the unit's exposure is '$score'"

# The unit at run time: systemd as PID 1 in a container booted on an overlay
# of this machine's root (writes go to the overlay, which goes at the end),
# installing the packages there and running scripts/unit-trial.sh as a
# service. Where systemd-nspawn cannot boot one, this says so.
unit_trial() {
  if ! command -v systemd-nspawn >/dev/null; then
    echo "test-package: NOT TRIED at run time: the unit's settings (no systemd-nspawn here)"
    return
  fi
  local base=$work/container
  mkdir -p "$base/upper" "$base/overlay-work" "$base/root" "$base/debs"
  cp "${deb[decoyd]}" "${deb[libqmt0]}" "$base/debs/"
  cat >"$base/boot.sh" <<BOOT
set -e
mount -t overlay overlay -o lowerdir=/,upperdir=$base/upper,workdir=$base/overlay-work $base/root
root=$base/root
# The container's own, of its overlay only.
rm -f \$root/etc/machine-id && systemd-machine-id-setup --root=\$root >/dev/null
mkdir -p \$root/var/tmp/unit-trial \$root/etc/systemd/system/multi-user.target.wants
cp $base/debs/*.deb $source_dir/scripts/unit-trial.sh \$root/var/tmp/unit-trial/
cat >\$root/etc/systemd/system/unit-trial.service <<UNIT
[Unit]
Description=decoyd unit trial
After=multi-user.target
[Service]
Type=oneshot
TimeoutStartSec=240
ExecStart=/bin/sh -c 'bash /var/tmp/unit-trial/unit-trial.sh /var/tmp/unit-trial/*.deb >/var/tmp/unit-trial/log 2>&1'
ExecStopPost=/bin/systemctl --no-block poweroff
[Install]
WantedBy=multi-user.target
UNIT
ln -s ../unit-trial.service \$root/etc/systemd/system/multi-user.target.wants/unit-trial.service
# A decoyd unit elsewhere in systemd's search path (a cmake --install to
# /usr/local, a local drop-in) would shadow or change the package's: the
# overlay's copies go.
rm -rf \$root/etc/systemd/system/decoyd.service \$root/etc/systemd/system/decoyd.service.d \
  \$root/usr/local/lib/systemd/system/decoyd.service \$root/usr/local/lib/systemd/system/decoyd.service.d
# Without systemd as PID 1 here, the inaccessible nodes nspawn mounts over
# /proc's sensitive files are missing: made in this mount namespace alone.
if [ ! -e /run/systemd/inaccessible/reg ]; then
  mount -t tmpfs tmpfs /run/systemd
  mkdir -p /run/systemd/inaccessible && cd /run/systemd/inaccessible
  touch reg && mkdir dir && mkfifo fifo && mknod chr c 0 0 && mknod blk b 0 0
  python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind("sock")'
  chmod 0000 reg dir fifo chr blk sock && cd /
fi
# nspawn's own system call filter keeps fanotify from containers: let it
# through, so that the unit's filter is the one on trial.
timeout 300 systemd-nspawn --quiet --directory=\$root --link-journal=no --register=no --keep-unit \
  --console=pipe --system-call-filter='fanotify_init fanotify_mark' --boot </dev/null
cp \$root/var/tmp/unit-trial/log $base/trial.log
BOOT
  if ! unshare --mount --propagation private bash "$base/boot.sh" >"$base/boot.log" 2>&1 ||
    [[ ! -s $base/trial.log ]]; then
    tail -n 5 "$base/boot.log" | sed 's/^/  nspawn: /'
    echo "test-package: NOT TRIED at run time: the unit's settings (no container with systemd as PID 1 could be booted here)"
    return
  fi
  sed 's/^/  /' "$base/trial.log"
  grep -q '^unit-trial: done, 0 failed' "$base/trial.log" || fail "the unit at run time (see above)"
}
if [[ -d /run/systemd/system ]]; then
  echo "test-package: systemd is PID 1 here; the unit is tried in a container all the same, so that this machine's service and users' folders stay untouched"
else
  echo "test-package: systemd is not PID 1 here ($(ps -p 1 -o comm=)); the unit is tried in a container booted with systemd"
fi
unit_trial

dpkg -i "${deb[libqmt0]}" "${deb[decoyd]}" "${deb[libqmt-dev]}" "${deb[decoyd-dbgsym]}" \
  "${deb[libqmt0-dbgsym]}" >"$work/dpkg-install.log" 2>&1 ||
  { cat "$work/dpkg-install.log"; fail "dpkg -i"; exit 1; }

# The files, with the owners and modes the packages and their scripts give.
libdir=/usr/lib/x86_64-linux-gnu
for file in /usr/bin/decoyd $libdir/decoyd/libqmt_decoy.so $libdir/libqmt.so.0 $libdir/libqmt.so \
  $libdir/libqmt_log_catalog.a /usr/include/qmt/module.h /usr/include/qmt/host.h \
  /usr/include/korvane/log_catalog.h $libdir/pkgconfig/qmt.pc /lib/systemd/system/decoyd.service \
  /usr/share/man/man8/decoyd.8.gz /usr/share/man/man5/decoy-rules.5.gz \
  /usr/share/doc/decoyd/decoyd.md /usr/share/doc/decoyd/rules.md /usr/share/doc/decoyd/copyright \
  /usr/share/doc/libqmt0/copyright /usr/share/doc/libqmt-dev/examples/qmt-host.cpp \
  /etc/decoyd/decoy-rules.json /etc/logrotate.d/decoyd; do
  [[ -e $file ]] || fail "not installed: $file"
done
[[ ! -e $libdir/libqmt_decoy.so ]] || fail "the module is in the public library folder"
for entry in "/etc/decoyd/decoy-rules.json 600 root root" "/var/lib/decoyd 700 root root" \
  "/var/log/decoyd 750 root adm"; do
  read -r path expected <<<"$entry"
  [[ $(stat -c '%a %U %G' "$path") == "$expected" ]] || fail "$path is $(stat -c '%a %U %G' "$path"), not $expected"
done
soname=$(objdump -p $libdir/libqmt.so.0 | awk '$1 == "SONAME" {print $2}')
[[ $soname == libqmt.so.0 ]] || fail "libqmt's SONAME is '$soname'"
loaded=$(ldd /usr/bin/decoyd | awk '$1 == "libqmt.so.0" {print $3}')
[[ -n $loaded && $(realpath "$loaded") == $(realpath $libdir/libqmt.so.0) ]] ||
  fail "the installed decoyd loads libqmt from '$loaded', not the installed one"
build_id=$(readelf -n /usr/bin/decoyd | awk '/Build ID/ {print $3}')
[[ -f /usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug ]] ||
  fail "decoyd-dbgsym holds no debug file for decoyd's build id $build_id"
python3 -c 'import json, sys; json.load(open(sys.argv[1]))' /etc/decoyd/decoy-rules.json ||
  fail "the default rules are not JSON"
# A key identifier of this installation's own, not the template's.
keyid=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["meta"]["keyid"])' \
  /etc/decoyd/decoy-rules.json)
template_keyid=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["meta"]["keyid"])' \
  /usr/share/decoyd/decoy-rules.json)
[[ ${#keyid} == 8 && $keyid != "$template_keyid" ]] ||
  fail "the installed rules' key identifier is '$keyid' (the template's: '$template_keyid')"
man -w decoyd >/dev/null 2>&1 || fail "man cannot find decoyd(8)"
man -w 5 decoy-rules >/dev/null 2>&1 || fail "man cannot find decoy-rules(5)"

# The installed unit as systemd reads it: accepted without a single
# complaint (an unknown or misspelt setting is only a warning there).
if ! systemd-analyze verify /lib/systemd/system/decoyd.service >"$work/verify.log" 2>&1 ||
  [[ -s $work/verify.log ]]; then
  cat "$work/verify.log"
  fail "systemd-analyze verify"
fi

# A host vendor's build: the example host, built with pkg-config alone,
# loads the installed module and prints its diagnostic through the log
# catalog as text.
if g++ -std=c++20 -Wall -Wextra -Werror -o "$work/qmt-host" /usr/share/doc/libqmt-dev/examples/qmt-host.cpp \
  "-DQMT_DECOY_MODULE=\"$(pkg-config --variable=module qmt)\"" $(pkg-config --cflags --libs qmt) -ldl \
  2>"$work/host.log"; then
  if "$work/qmt-host" >"$work/host.out" 2>&1; then
    grep -q 'E module/decoy_module.cpp:Attach: host services are null' "$work/host.out" ||
      { cat "$work/host.out"; fail "the example host printed no diagnostic through the log catalog"; }
  else
    cat "$work/host.out"
    fail "the example host cannot drive the installed module"
  fi
else
  cat "$work/host.log"
  fail "the example host does not build against the installed headers with pkg-config"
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
[[ $modules == $libdir/decoyd/libqmt_decoy.so ]] || fail "the installed demo ran on the module '$modules'"

# Upgrade over itself: the administrator's rules and log folder mode stay.
python3 - <<'PY'
import json
path = "/etc/decoyd/decoy-rules.json"
rules = json.load(open(path))
rules["meta"]["description"] = "changed on this machine"
json.dump(rules, open(path, "w"), indent=2)
PY
chmod 0700 /var/log/decoyd
echo "# changed on this machine" >>/etc/logrotate.d/decoyd
dpkg -i "${deb[libqmt0]}" "${deb[decoyd]}" >"$work/dpkg-upgrade.log" 2>&1 ||
  { cat "$work/dpkg-upgrade.log"; fail "dpkg -i over the installed packages"; }
grep -q 'changed on this machine' /etc/decoyd/decoy-rules.json ||
  fail "the upgrade replaced the locally changed /etc/decoyd/decoy-rules.json"
[[ $(stat -c '%a' /etc/decoyd/decoy-rules.json) == 600 ]] ||
  fail "after the upgrade the rules are $(stat -c '%a' /etc/decoyd/decoy-rules.json)"
grep -q 'changed on this machine' /etc/logrotate.d/decoyd ||
  fail "the upgrade replaced the locally changed conffile /etc/logrotate.d/decoyd"
grep -q "\"keyid\": \"$keyid\"" /etc/decoyd/decoy-rules.json ||
  fail "the upgrade changed the installation's key identifier"
[[ $(stat -c '%a' /var/log/decoyd) == 700 ]] ||
  fail "the upgrade reset /var/log/decoyd's local mode to $(stat -c '%a' /var/log/decoyd)"
chmod 0750 /var/log/decoyd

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
dpkg -r decoyd-dbgsym decoyd >"$work/dpkg-remove.log" 2>&1 || { cat "$work/dpkg-remove.log"; fail "dpkg -r"; }
left=$(find "$sandbox" -type f ! -name letter.txt ! -name .decoyRules)
[[ -z $left ]] || fail "removing the package left decoys behind: $left"
[[ -f $sandbox/home/dq17a/Documents/letter.txt ]] || fail "removing the package took a user file"
unset QMT_DRIVE_C QMT_PROFILE_ROOT

dpkg --purge "${packages[@]}" >"$work/dpkg-purge.log" 2>&1 || { cat "$work/dpkg-purge.log"; fail "dpkg --purge"; }
for path in /var/lib/decoyd /var/log/decoyd /etc/decoyd /etc/logrotate.d/decoyd /usr/bin/decoyd \
  $libdir/decoyd $libdir/libqmt.so.0 /usr/include/qmt /usr/include/korvane /lib/systemd/system/decoyd.service \
  /var/lib/systemd/deb-systemd-helper-enabled/decoyd.service.dsh-also; do
  [[ ! -e $path ]] || fail "left after purge: $path"
done

if ((failures)); then
  echo "test-package: $failures checks failed"
  exit 1
fi
echo "test-package: lintian clean, hardened, unit scored $score, installed, checked, demo run," \
  "upgraded over itself keeping local changes, removed without a decoy left ($planted planted" \
  "and removed), purged clean"
