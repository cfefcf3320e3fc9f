#!/usr/bin/env bash
# Runs decoyd's unit as systemd runs it, with every sandbox setting in
# force, and checks that decoyd does its whole job under them: start
# (readiness), planting as a profile's owner, an alert with the toucher's
# pid and executable for a denied open by a user's process, reload, SIGUSR1,
# stop with every decoy removed, and no restart after exit status 2. Also
# prints the exposure score systemd computes for the loaded unit. An upgrade
# over the installed packages restarts the running service.
# Meant for a throwaway system booted with systemd as PID 1 (test-package.sh
# boots a container on an overlay of this machine's root and runs this as a
# service): it installs the packages it is given and plants in a sandbox
# folder (the drive root and profile root of a drop-in), never in /home.
# Prints one line per check, "unit-trial: ok: ..." or "unit-trial: FAIL: ...",
# and "unit-trial: done" at the end.
#   unit-trial.sh DEB...
set -uo pipefail
failures=0
ok() { echo "unit-trial: ok: $*"; }
fail() {
  echo "unit-trial: FAIL: $*"
  failures=$((failures + 1))
}
finish() {
  echo "unit-trial: done, $failures failed"
  exit 0
}

if [[ $(ps -p 1 -o comm=) != systemd ]]; then
  fail "systemd is not PID 1 here"
  finish
fi
if ! dpkg -i "$@" >/tmp/unit-trial-dpkg.log 2>&1; then
  cat /tmp/unit-trial-dpkg.log
  fail "dpkg -i"
  finish
fi

# The sandbox: a drive root with one profile, owned by its user, so that
# planting runs with that user's identity (setfsuid under the filter).
# A file system of its own, since fanotify cannot watch the overlay the
# container's root may be.
sandbox=/srv/decoyd-trial
mkdir -p "$sandbox"
mount -t tmpfs -o mode=0755 decoyd-trial "$sandbox"
useradd --no-create-home --home-dir "$sandbox/home/dq17a" dq17a
mkdir -p "$sandbox/home/dq17a/Documents"
echo "a user file" >"$sandbox/home/dq17a/Documents/letter.txt"
chown -R dq17a: "$sandbox/home/dq17a"
mkdir -p /etc/systemd/system/decoyd.service.d
cat >/etc/systemd/system/decoyd.service.d/trial.conf <<EOF
[Service]
Environment=QMT_DRIVE_C=$sandbox QMT_PROFILE_ROOT=$sandbox/home
ReadWritePaths=$sandbox
ExecStartPre=
ExecStartPre=+/usr/bin/install -m 0600 /etc/decoyd/decoy-rules.json $sandbox/.decoyRules
ExecReload=
ExecReload=+/usr/bin/install -m 0600 /etc/decoyd/decoy-rules.json $sandbox/.decoyRules
ExecReload=/bin/kill -HUP \$MAINPID
EOF
systemctl daemon-reload

decoys() { find "$sandbox/home" -type f ! -name letter.txt | sort; }
journal() { journalctl -u decoyd.service -o cat --no-pager 2>/dev/null; }

if systemctl start decoyd.service; then
  ok "started (Type=notify: ready once planted and watched)"
else
  journal | tail -n 20
  fail "systemctl start decoyd"
  finish
fi
pid=$(systemctl show -p MainPID --value decoyd.service)
status=$(cat "/proc/$pid/status")
grep -q '^Seccomp:[[:space:]]*2' <<<"$status" && ok "system call filter in force (Seccomp: 2)" ||
  fail "no system call filter on decoyd"
grep -q '^NoNewPrivs:[[:space:]]*1' <<<"$status" && ok "NoNewPrivileges in force" ||
  fail "NoNewPrivileges not in force"
[[ $(awk '/^CapBnd:/ {print $2}' <<<"$status") == 00000000002800ed ]] &&
  ok "capability bounding set as the unit names it" ||
  fail "bounding set $(awk '/^CapBnd:/ {print $2}' <<<"$status")"
mounts=$(cat "/proc/$pid/mountinfo")
grep -E ' /proc .*hidepid=(invisible|2)' <<<"$mounts" >/dev/null && ok "ProtectProc=invisible: /proc mounted with hidepid" ||
  fail "/proc of decoyd is not mounted with hidepid"
if nsenter -t "$pid" -m touch /usr/lib/.decoyd-trial-probe 2>/dev/null; then
  rm -f /usr/lib/.decoyd-trial-probe
  fail "/usr is writable in decoyd's mounts"
else
  ok "ProtectSystem=strict: /usr read-only in decoyd's mounts"
fi
[[ $(readlink "/proc/$pid/ns/mnt") != $(readlink /proc/self/ns/mnt) ]] &&
  ok "PrivateMounts: decoyd has a mount namespace of its own" || fail "decoyd shares the system's mounts"
[[ $(readlink "/proc/$pid/ns/net") != $(readlink /proc/self/ns/net) ]] &&
  ok "PrivateNetwork: decoyd has a network namespace of its own" || fail "decoyd shares the network"
if journalctl -b -o cat --no-pager | grep -qi 'firewall.*not supported\|BPF.*not supported'; then
  echo "unit-trial: note: this kernel or cgroup layout cannot apply IPAddressDeny= (systemd says so)"
fi

planted=$(decoys | wc -l)
((planted > 0)) && ok "$planted decoys planted in the sandbox" || { journal | tail -n 20; fail "nothing planted"; }
owner=$(decoys | head -n 1 | xargs -r -d '\n' stat -c %U)
[[ $owner == dq17a ]] && ok "decoys belong to the profile's user" || fail "a decoy belongs to '$owner'"

# Another user's open of a decoy: denied (--block), and alerted with the
# process's pid and executable, which decoyd reads in /proc of a process it
# does not own (ProtectProc=invisible, CAP_SYS_PTRACE).
decoy=$(decoys | head -n 1)
if runuser -u dq17a -- cat "$decoy" >/dev/null 2>&1; then
  fail "the open of a decoy was not denied"
else
  ok "the open of a decoy by its user was denied"
fi
alerts=/var/log/decoyd/alerts.json
for _ in $(seq 50); do
  [[ -s $alerts ]] && break
  sleep 0.1
done
if python3 - "$alerts" <<'PY'; then
import json, sys
lines = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
alerts = [l for l in lines if l.get("process", {}).get("executable") == "/usr/bin/cat"]
sys.exit(0 if alerts and alerts[0]["process"].get("pid") else 1)
PY
  ok "the alert names the toucher's pid and /usr/bin/cat"
else
  tail -n 3 "$alerts" 2>/dev/null
  fail "no alert naming /usr/bin/cat in $alerts"
fi
[[ $(stat -c '%a %G' "$alerts" 2>/dev/null) == "640 adm" ]] && ok "alert file 0640 root:adm (UMask=0027, Group=adm)" ||
  fail "alert file is $(stat -c '%a %G' "$alerts" 2>/dev/null)"

if systemctl reload decoyd.service && sleep 1 && systemctl is-active -q decoyd.service &&
  journal | grep -q 'reloaded'; then
  ok "reload replanted"
else
  journal | tail -n 10
  fail "systemctl reload decoyd"
fi
systemctl kill --signal=SIGUSR1 --kill-whom=main decoyd.service
sleep 0.5
systemctl is-active -q decoyd.service && ok "SIGUSR1 taken" || fail "decoyd ended on SIGUSR1"

# An upgrade restarts the running service, so that the new decoyd runs. The
# maintainer scripts heed policy-rc.d (deb-systemd-invoke); an image's one
# that forbids every action (exit 101) goes from this throwaway system, so
# that the restart can be seen.
if [[ -x /usr/sbin/policy-rc.d ]] && { /usr/sbin/policy-rc.d decoyd.service try-restart; [[ $? == 101 ]]; }; then
  echo "unit-trial: note: this system's policy-rc.d forbids service actions; removed here for the upgrade"
  rm -f /usr/sbin/policy-rc.d
fi
old_pid=$(systemctl show -p MainPID --value decoyd.service)
if dpkg -i "$@" >/tmp/unit-trial-upgrade.log 2>&1; then
  new_pid=$(systemctl show -p MainPID --value decoyd.service)
  if systemctl is-active -q decoyd.service && [[ $new_pid != "$old_pid" && $new_pid != 0 ]]; then
    ok "the upgrade restarted the service (pid $old_pid, then $new_pid)"
  else
    cat /tmp/unit-trial-upgrade.log
    journal | tail -n 5
    fail "after the upgrade: $(systemctl is-active decoyd.service), pid $old_pid, then $new_pid"
  fi
else
  cat /tmp/unit-trial-upgrade.log
  fail "dpkg -i over the installed packages"
fi

if systemctl stop decoyd.service; then
  [[ $(systemctl show -p Result --value decoyd.service) == success ]] && ok "stopped cleanly" ||
    fail "stop result $(systemctl show -p Result --value decoyd.service)"
else
  fail "systemctl stop decoyd"
fi
left=$(decoys)
[[ -z $left ]] && ok "every decoy removed at stop" || fail "decoys left after stop: $left"
[[ -f $sandbox/home/dq17a/Documents/letter.txt ]] && ok "the user's file is still there" ||
  fail "the user's file is gone"

# Bad rules end decoyd with status 2, which the unit does not restart.
cp /etc/decoyd/decoy-rules.json /tmp/decoy-rules.good
echo '{' >/etc/decoyd/decoy-rules.json
systemctl start decoyd.service 2>/dev/null
sleep 7 # past RestartSec=5
status_code=$(systemctl show -p ExecMainStatus --value decoyd.service)
restarts=$(systemctl show -p NRestarts --value decoyd.service)
if [[ $status_code == 2 && $restarts == 0 ]] && ! systemctl is-active -q decoyd.service; then
  ok "exit status 2 (bad rules) is not restarted (RestartPreventExitStatus=2)"
else
  fail "after bad rules: status $status_code, $restarts restarts, $(systemctl is-active decoyd.service)"
fi
cp /tmp/decoy-rules.good /etc/decoyd/decoy-rules.json
systemctl reset-failed decoyd.service

score=$(systemd-analyze security decoyd.service 2>/dev/null | sed -n 's/.*Overall exposure level for decoyd.service: \([0-9.]*\).*/\1/p')
echo "unit-trial: exposure of the loaded unit: $score"
finish
