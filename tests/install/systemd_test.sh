#!/usr/bin/env bash
# The Debian package under a real systemd, in a throw-away container (systemd-nspawn, systemd as
# its process 1, a network of its own with loopback only):
#   1. makes a minimal root of the machine's Debian release from the machine's apt mirror
#      (debootstrap) with systemd, snmpd, snmp and what the package depends on;
#   2. boots it, installs the package with apt-get and sets it up as the operator's guide says:
#      the sample registry (streams to 127.0.0.1) and songs, zrvsim as root on ZRV's socket for
#      Beldrin's user, the snmpd fragment linked and snmpd restarted, the three units enabled and
#      started;
#   3. checks that QovAmp.service reaches active through READY=1 (Type=notify) and its three
#      channels' RTP arrive at a listener, that a member of the group qovamp pauses and resumes a
#      channel with qovampctl (and a user outside it is refused), that Beldrin.service registers
#      its three tones with zrvsim's switch, and that snmpd answers Tessik's four columns;
#   4. kills each unit's main process (SIGKILL): systemd must start it again (a new main process,
#      one more restart), and it works again; then stops each one, which must end cleanly within
#      its TimeoutStopSec;
#   5. finds no denial from the units' confinement in the journal or the programs' logs;
#   6. upgrades to the newer package: every unit that ran runs again with a new main process and
#      stays enabled; removes it: the units stop and are masked, the snmpd fragment is disabled
#      and snmpd restarted; purges it: the masks, links, conffiles, logs and created folders go,
#      the registry, the data tree and the user qovamp stay.
# The container, its cgroups and its root (in a temporary folder) are removed at the end, however
# the test ends; the machine keeps nothing of it. The test ends itself at its own limit
# (QX_SYSTEMD_TEST_SECONDS, 480 s), whatever step hangs, so that the removal runs before ctest's
# TIMEOUT, which kills the whole process tree.
#
#   tests/install/systemd_test.sh [--if-enabled] [BUILD_DIR]
#
# BUILD_DIR (build/package) must hold the package and BUILD_DIR/newer the newer one that
# tests/install/check-package.sh built. Needs root, systemd-nspawn (systemd-container), debootstrap
# and the network to the mirror. With --if-enabled it does nothing (status 77) unless
# QX_INSTALL_CHECK=1, like the install check.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
package=qovamp-moh
units=(QovAmp Beldrin Tessik)
BASE=.1.3.6.1.4.1.99.12.17.1
# One instance of each of Tessik's columns: "No Such Instance" once it registered them.
columns=("$BASE.1.1.3.2.5.6.7" "$BASE.1.1.4.0" "$BASE.2.1.4.4.1.9.2.3" "$BASE.3.1.4.1.2.8.9")
ports=(2216 2220 2224)  # the sample registry's channels' destination ports
snmpd_link=/etc/snmp/snmpd.conf.d/tessik.conf
member=qxmember         # a user in the group qovamp, and one outside it
outsider=qxoutsider

if [[ ${1:-} == --if-enabled ]]; then
    shift
    if [[ ${QX_INSTALL_CHECK:-0} != 1 ]]; then
        echo "systemd_test: skipped (it makes a Debian root and boots it; set QX_INSTALL_CHECK=1)"
        exit 77
    fi
fi
fatal() {
    echo "FAIL $*"
    exit 1
}
limit=${QX_SYSTEMD_TEST_SECONDS:-480}
end=$((SECONDS + limit))
# within SECONDS COMMAND...: runs the command for at most SECONDS, and not past the test's limit.
within() {
    local s=$1 left=$((end - SECONDS))
    shift
    ((left >= s)) || s=$left
    ((s > 0)) || fatal "the test reached its limit of $limit s"
    local status=0
    timeout -k 5 "$s" "$@" || status=$?
    ((status != 124 && status != 137)) || echo "   $1 stopped: it did not end within $s s" >&2
    return $status
}
[[ $(id -u) -eq 0 ]] || fatal "needs root (systemd-nspawn, debootstrap)"
for tool in systemd-nspawn debootstrap nsenter; do
    command -v "$tool" >/dev/null || fatal "$tool is missing (scripts/install-deps.sh installs it)"
done
build=${1:-$repo/build/package}
debs=("$build/$package"_*.deb)
newer_debs=("$build/newer/$package"_*.deb)
[[ -f ${debs[0]} && -f ${newer_debs[0]} ]] ||
    fatal "no package in $build and $build/newer: run tests/install/check-package.sh first"
release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 2>/dev/null |
         awk -v r="$release" '$2 == r { print $1; exit }')
[[ -n $release && -n $mirror ]] || fatal "no apt mirror of the release '$release' in the machine's apt sources"

# shellcheck source=check.sh
source "$here/check.sh"

# ==== The container and its removal ==============================================================
work=$(mktemp -d "${TMPDIR:-/var/tmp}/qxsystemd.XXXXXX")
root=$work/root
machine=qxsystemd-${work##*.}
machine=${machine,,}
nspawn_pid="" leader=""
# The hierarchies that the container's systemd gets a cgroup of its own in (cgroup v1 with its
# unified one beside it, or cgroup v2 alone).
if [[ $(stat -f -c %T /sys/fs/cgroup) == cgroup2fs ]]; then
    hierarchies=(/sys/fs/cgroup)
else
    hierarchies=()
    for h in /sys/fs/cgroup/unified /sys/fs/cgroup/systemd; do
        mountpoint -q "$h" && hierarchies+=("$h")
    done
fi
nspawn_state_existed=no
[[ ! -e /run/systemd/nspawn ]] || nspawn_state_existed=yes

container_procs() {  # the processes in the container's cgroups
    local h
    for h in "${hierarchies[@]}"; do
        [[ -d $h/$machine ]] && find "$h/$machine" -name cgroup.procs -exec cat {} + 2>/dev/null
    done | sort -u
}
# Powers the container off (systemd stops its services), kills what is left after 30 s, and
# removes the cgroups, any mount that debootstrap left, the root and the temporary folder.
remove_container() {
    local status=$? i left=()
    trap - EXIT
    set +e
    ((status == 0 || failures > 0)) || echo "FAIL the test ended early (status $status)"
    if [[ -n $leader ]] && kill -0 "$leader" 2>/dev/null; then
        timeout 10 nsenter -t "$leader" -a systemctl poweroff --no-block >/dev/null 2>&1
    fi
    if [[ -n $nspawn_pid ]]; then
        for ((i = 0; i < 150; i++)); do
            kill -0 "$nspawn_pid" 2>/dev/null || break
            sleep 0.2
        done
        if kill -0 "$nspawn_pid" 2>/dev/null; then
            echo "FAIL the container did not power off within 30 s: killed"
            status=1
        fi
    fi
    for ((i = 0; i < 25; i++)); do
        [[ -n $(container_procs) ]] || break
        # shellcheck disable=SC2046
        kill -KILL $(container_procs) 2>/dev/null
        sleep 0.2
    done
    wait 2>/dev/null
    for h in "${hierarchies[@]}"; do
        [[ ! -d $h/$machine ]] || find "$h/$machine" -depth -type d -exec rmdir {} + 2>/dev/null
        [[ ! -d $h/$machine ]] || left+=("$h/$machine")
    done
    findmnt -rn -o TARGET | grep -F "$work/" | sort -r | xargs -r umount -l
    rm -rf --one-file-system "$work"
    rm -rf "/run/systemd/nspawn/propagate/$machine"
    [[ $nspawn_state_existed == yes ]] || rm -rf /run/systemd/nspawn
    [[ ! -e $work ]] || left+=("$work")
    if ((${#left[@]})); then
        echo "FAIL the container left ${left[*]} on the machine"
        status=1
    else
        echo "ok   the container is off; its processes, cgroups and root are gone"
    fi
    exit "$status"
}
trap remove_container EXIT
trap 'exit 130' INT TERM
trap 'echo "FAIL the test stopped at line $LINENO (status $?)"' ERR  # a step outside a check

# ct COMMAND...: runs a command as root inside the booted container, within 60 s.
ct() {
    within 60 nsenter -t "$leader" -a \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C HOME=/root "$@"
}
ct_quiet() { ct "$@" >/dev/null 2>&1; }
not() { ! "$@"; }
as_user() { ct runuser -u "$1" -- "${@:2}"; }
apt_ct() {  # apt_ct WORDS...: apt-get in the container (no network there: local files only)
    ct env DEBIAN_FRONTEND=noninteractive apt-get -y -q --no-install-recommends "$@" \
        >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; return 1; }
}
show() { ct systemctl show -P "$2" "$1.service"; }
# wait_for SECONDS COMMAND...: polls the command every 0.2 s until it succeeds or time runs out.
wait_for() {
    local stop_at=$((SECONDS + $1))
    shift
    until "$@" >/dev/null 2>&1; do
        ((SECONDS < stop_at)) || return 1
        ((SECONDS < end)) || fatal "the test reached its limit of $limit s"
        sleep 0.2
    done
}
is_active() { [[ $(show "$1" ActiveState) == active ]]; }

start=$SECONDS
echo "== a $release root from $mirror (debootstrap)"
within 300 debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus "$release" "$root" "$mirror" \
    >"$work/debootstrap.log" 2>&1 || { tail -n 30 "$work/debootstrap.log"; fatal "debootstrap failed"; }
echo "   $((SECONDS - start)) s"
# Its host name resolves (Beldrin looks its own address up); nothing starts services while the
# packages are added, in a container that is not booted (with the machine's network).
echo "$machine" >"$root/etc/hostname"
printf '127.0.0.1 localhost\n127.0.1.1 %s\n' "$machine" >"$root/etc/hosts"
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
depends=$(dpkg-deb -f "${debs[0]}" Depends | sed 's/([^)]*)//g; s/[|,]/ /g')
# shellcheck disable=SC2086
within 180 systemd-nspawn -q -D "$root" -M "$machine" --register=no --keep-unit \
    sh -c 'export DEBIAN_FRONTEND=noninteractive && apt-get update -q &&
           apt-get install -y -q --no-install-recommends "$@"' _ snmpd snmp $depends \
    >"$work/prepare.log" 2>&1 || { tail -n 30 "$work/prepare.log"; fatal "the packages could not be added"; }
rm -f "$root/usr/sbin/policy-rc.d"
cp "${debs[0]}" "${newer_debs[0]}" "$root/root/"
deb=/root/${debs[0]##*/}
newer=/root/${newer_debs[0]##*/}

echo "== booting it (systemd-nspawn --boot)"
boot_start=$SECONDS
# Its own cgroup in each hierarchy, which systemd-nspawn keeps (--keep-unit) for the container.
for h in "${hierarchies[@]}"; do mkdir "$h/$machine"; done
(
    for h in "${hierarchies[@]}"; do echo "$BASHPID" >"$h/$machine/cgroup.procs"; done
    exec systemd-nspawn -D "$root" -M "$machine" --boot --register=no --keep-unit \
        --private-network --console=read-only
) >"$work/console.log" 2>&1 &
nspawn_pid=$!
find_leader() {  # the container's process 1
    local p
    for p in $(container_procs); do
        if [[ $(cat "/proc/$p/comm" 2>/dev/null) == systemd ]] &&
           grep -qE '^NSpid:.*[[:space:]]1$' "/proc/$p/status" 2>/dev/null; then
            leader=$p
            return 0
        fi
    done
    return 1
}
wait_for 30 find_leader || { tail -n 20 "$work/console.log"; fatal "the container's systemd did not start"; }
find_leader
state=$(ct systemctl is-system-running --wait 2>&1) || true
check "the container's systemd is up ($state, $((SECONDS - boot_start)) s)" \
    bash -c '[[ $1 == running || $1 == degraded ]]' _ "$state"
[[ $state != degraded ]] || ct systemctl --failed --no-legend --plain | sed 's/^/   failed: /'

# ==== Install and run ============================================================================
echo "== installing $package with apt-get"
apt_ct install "$deb" || fatal "the package did not install"
check "dpkg reports $package installed" \
    test "$(ct dpkg-query -W -f='${db:Status-Status}' $package)" = installed
# The sample registry with local destinations, Beldrin's steps logged; the sample songs.
ct sh -c 'examples=/usr/share/doc/qovamp-moh/examples
    sed -e "s/^;DestinationAddress = 127.0.0.1/DestinationAddress = 127.0.0.1/" \
        -e "/^\[Services\\\\Beldrin\\\\Parameters\]/,/^\[/ s/^Logging = .*/Logging = 15/" \
        "$examples/registry.ini" >/etc/qx/registry.ini &&
    cp "$examples"/AudioData/* /var/qx/QovAmp/AudioData/' || fatal "the sample data could not be laid out"
ct_quiet adduser --quiet --disabled-password --gecos "" "$member"
ct_quiet adduser --quiet "$member" qovamp
ct_quiet adduser --quiet --disabled-password --gecos "" "$outsider"

# streams: the three channels' RTP (version 2, 240 bytes of G.711 each) arrive on loopback, 20
# packets from each within 10 s. The listener is this machine's python3 in the container's network.
streams() {
    within 20 nsenter -t "$leader" -n python3 - "${ports[@]}" <<'EOF'
import select, socket, sys, time
socks = {}
for port in map(int, sys.argv[1:]):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))
    socks[s] = port
got = dict.fromkeys(socks.values(), 0)
end = time.monotonic() + 10
while time.monotonic() < end and min(got.values()) < 20:
    for s in select.select(list(socks), [], [], 0.5)[0]:
        data = s.recv(2048)
        if len(data) == 12 + 240 and data[0] >> 6 == 2:
            got[socks[s]] += 1
print(" ".join("%d:%d" % kv for kv in sorted(got.items())))
sys.exit(0 if min(got.values()) >= 20 else 1)
EOF
}
channel_state() {  # channel_state USER CHANNEL STATE: qovampctl -qS shows STATE to USER
    as_user "$1" qovampctl -qS "$2" | grep -qx "STATE:$3"
}
registered_tones() { ct grep -c "Rx TONE_REGISTER ACK" /var/log/qx/Beldrin.log 2>/dev/null || true; }
tones_registered_since() {  # tones_registered_since N: three more tones registered than N
    (($(registered_tones) >= $1 + 3))
}
columns_answer() {  # columns_answer: snmpd answers "No Such Instance" for each of the 4 columns
    local out
    out=$(ct snmpget -v2c -c public -On localhost "${columns[@]}") || return 1
    (($(grep -c "= No Such Instance currently exists at this OID" <<<"$out") == 4))
}

echo "== QovAmp.service"
check "systemctl enable --now QovAmp: started" ct_quiet systemctl enable --now QovAmp.service
check "QovAmp.service is Type=notify and active: it reported READY=1" \
    bash -c '[[ $1 == notify && $2 == active ]]' _ "$(show QovAmp Type)" "$(show QovAmp ActiveState)"
check "LimitRTPRIO=98 reaches the service (systemctl show)" test "$(show QovAmp LimitRTPRIO)" = 98
status=0
arrived=$(streams 2>&1) || status=$?
check "RTP of all three channels arrives: ${arrived##*$'\n'}" test $status -eq 0
check "qovampctl of a member of the group qovamp: channel 0 PLAYING" \
    wait_for 5 channel_state "$member" 0 PLAYING
check "the member pauses channel 0 (qovampctl -cp 0)" ct_quiet runuser -u "$member" -- qovampctl -cp 0
check "qovampctl -qS 0 shows PAUSED" wait_for 5 channel_state "$member" 0 PAUSED
check "the member resumes it (qovampctl -cp 0)" ct_quiet runuser -u "$member" -- qovampctl -cp 0
check "qovampctl -qS 0 shows PLAYING" wait_for 5 channel_state "$member" 0 PLAYING
outsider_status=0
as_user "$outsider" qovampctl -qS 0 >/dev/null 2>&1 || outsider_status=$?
check "qovampctl of a user outside the group is refused (status $outsider_status, want 3)" \
    test "$outsider_status" -eq 3

echo "== Beldrin.service against zrvsim"
# zrvsim as README says for the unit's user: as root, the socket for the group qovamp.
check "zrvsim listens on /run/qx/zrv.sock" ct_quiet systemd-run --unit=qx-zrvsim --quiet \
    /usr/bin/zrvsim --socket-group qovamp --socket-mode 0660 -o /root/zrvsim.log
check "zrvsim says it listens" wait_for 10 ct grep -qx "listening /run/qx/zrv.sock" /root/zrvsim.log
check "systemctl enable --now Beldrin: started" ct_quiet systemctl enable --now Beldrin.service
check "Beldrin.service is active" is_active Beldrin
check "Beldrin registered its three tones with the switch (Rx TONE_REGISTER ACK)" \
    wait_for 15 tones_registered_since 0
check "zrvsim received the registrations (FUMP frames)" \
    test "$(ct grep -c "^fump " /root/zrvsim.log)" -ge 3
check "Beldrin's log has no refusal (NACK)" not ct grep -qs NACK /var/log/qx/Beldrin.log

echo "== Tessik.service through snmpd"
check "the snmpd fragment is linked into snmpd.conf.d" ct ln -s ../snmpd-tessik.conf "$snmpd_link"
check "snmpd restarts with the fragment enabled" ct_quiet systemctl restart snmpd.service
check "systemctl enable --now Tessik: started" ct_quiet systemctl enable --now Tessik.service
check "Tessik.service is active" is_active Tessik
check "snmpget answers No Such Instance for the four columns (registered)" wait_for 25 columns_answer

# ==== SIGKILL, restart and stop ==================================================================
# works_again UNIT: what the unit does, once more after its restart.
works_again() {
    case $1 in
    QovAmp) streams >/dev/null 2>&1 && wait_for 5 channel_state "$member" 0 PLAYING ;;
    Beldrin) wait_for 15 tones_registered_since "$tones_before" ;;
    Tessik) wait_for 25 columns_answer ;;
    esac
}
restarted() {  # restarted UNIT OLD_PID OLD_RESTARTS: active with a new main process
    local pid
    pid=$(show "$1" MainPID)
    is_active "$1" && [[ $pid != 0 && $pid != "$2" ]] && (($(show "$1" NRestarts) > $3))
}
for unit in "${units[@]}"; do
    echo "== $unit.service: SIGKILL, then stop"
    pid=$(show "$unit" MainPID)
    restarts=$(show "$unit" NRestarts)
    tones_before=$(registered_tones)
    ct_quiet systemctl kill -s KILL --kill-who=main "$unit.service" || true
    # RestartSec is at most 5 s.
    status=0
    wait_for 20 restarted "$unit" "$pid" "$restarts" || status=$?
    check "$unit.service restarted after SIGKILL: main process $(show "$unit" MainPID), was $pid" \
        test $status -eq 0
    check "$unit works again after the restart" works_again "$unit"
    # "μs: N" (or "us: N" where the locale lacks the letter)
    limit=$(ct systemd-analyze timespan "$(show "$unit" TimeoutStopUSec)" |
            sed -n 's/^ *[^ ]*s: *\([0-9][0-9]*\)$/\1/p')
    stop_start=$(date +%s%N)
    ct_quiet systemctl stop "$unit.service" || true
    took=$((($(date +%s%N) - stop_start) / 1000))
    check "$unit.service stopped cleanly within TimeoutStopSec ($((took / 1000)) ms of $((limit / 1000)) ms; $(show "$unit" Result))" \
        bash -c '[[ $1 == inactive && $2 == success && $3 -lt $4 ]]' _ \
        "$(show "$unit" ActiveState)" "$(show "$unit" Result)" "$took" "${limit:-0}"
    check "no process of $unit.service is left" test "$(show "$unit" MainPID)" = 0
    tones_before=$(registered_tones)
    ct_quiet systemctl start "$unit.service" || true
    check "$unit.service starts again" is_active "$unit"
    check "$unit works again after the start" works_again "$unit"
done

# ==== Confinement =================================================================================
# denials: what the units and their programs' logs say was refused. A container whose host lacks
# CAP_SYS_RESOURCE caps real-time priority at 0, whatever LimitRTPRIO says: QovAmp then says it goes
# on without real-time scheduling, which is the container's doing, not the unit's.
rt_cap=$(ct sed -n 's/^Max realtime priority *\([0-9]*\) *\([0-9]*\).*/\2/p' \
    "/proc/$(show QovAmp MainPID)/limits" 2>/dev/null || true)
denials() {
    {
        ct journalctl -b --no-pager -o cat -u QovAmp.service -u Beldrin.service -u Tessik.service
        ct sh -c 'cat /var/log/qx/*.log' 2>/dev/null
    } | grep -iE 'denied|not permitted|EPERM|EACCES|seccomp' |
        { if [[ $rt_cap == 0 ]]; then grep -v 'real-time scheduling not granted'; else cat; fi; } || true
}
found=$(denials)
check "the journal and the logs show no denial from the units' confinement${found:+: $found}" \
    test -z "$found"
[[ $rt_cap != 0 ]] || echo "   (real-time priority is capped at 0 in this container: QovAmp streamed with normal scheduling)"

# ==== Upgrade, remove, purge ======================================================================
echo "== upgrading to $(dpkg-deb -f "${newer_debs[0]}" Version)"
declare -A pid_before invocation_before
for unit in "${units[@]}"; do
    pid_before[$unit]=$(show "$unit" MainPID)
    invocation_before[$unit]=$(show "$unit" InvocationID)
done
tones_before=$(registered_tones)
check "apt-get installs the newer package" apt_ct install "$newer"
check "dpkg reports the newer version" \
    test "$(ct dpkg-query -W -f='${Version}' $package)" = "$(dpkg-deb -f "${newer_debs[0]}" Version)"
for unit in "${units[@]}"; do
    check "$unit.service restarted by the upgrade (main process $(show "$unit" MainPID), was ${pid_before[$unit]})" \
        bash -c '[[ $1 == active && $2 != 0 && $2 != "$3" && $4 != "$5" ]]' _ "$(show "$unit" ActiveState)" \
        "$(show "$unit" MainPID)" "${pid_before[$unit]}" "$(show "$unit" InvocationID)" \
        "${invocation_before[$unit]}"
    check "$unit.service stays enabled" test "$(ct systemctl is-enabled "$unit.service")" = enabled
    check "$unit works after the upgrade" works_again "$unit"
done
check "the snmpd fragment stays enabled (its link)" ct test -L "$snmpd_link"

echo "== apt-get remove"
snmpd_pid=$(ct systemctl show -P MainPID snmpd.service)
check "apt-get remove succeeds" apt_ct remove "$package"
for unit in "${units[@]}"; do
    check "$unit.service is stopped and masked" \
        bash -c '[[ $1 == inactive && $2 == masked ]]' _ "$(show "$unit" ActiveState)" \
        "$(ct systemctl is-enabled "$unit.service" 2>/dev/null)"
done
check "no program of the package runs" not ct pidof QovAmp Beldrin Tessik
check "the snmpd fragment's link is gone" not ct test -e "$snmpd_link" -o -L "$snmpd_link"
check "snmpd was restarted without it (main process $(ct systemctl show -P MainPID snmpd.service), was $snmpd_pid)" \
    bash -c '[[ $1 == active && $2 != "$3" ]]' _ "$(ct systemctl is-active snmpd.service)" \
    "$(ct systemctl show -P MainPID snmpd.service)" "$snmpd_pid"
check "the player's objects went with /run/qx/shm" not ct test -e /run/qx/shm
check "the registry, the data tree and the logs stay until the purge" \
    ct test -f /etc/qx/registry.ini -a -f /var/qx/QovAmp/AudioData/tracks00.cfg -a -f /var/log/qx/QovAmp.log

echo "== apt-get purge"
check "apt-get purge succeeds" apt_ct purge "$package"
check "dpkg knows nothing of $package" not ct_quiet dpkg-query -W "$package"
links=$(ct find /etc/systemd/system -name 'QovAmp.service' -o -name 'Beldrin.service' -o -name 'Tessik.service' || true)
check "no mask or enablement link of the units is left${links:+: $links}" test -z "$links"
check "the conffiles, logs and the created log folder are gone" \
    not ct test -e /etc/snmp/snmpd-tessik.conf -o -e /etc/logrotate.d/qovamp-moh \
    -o -e /etc/lighttpd/conf-available/50-sonvey.conf -o -e /var/log/qx
check "the registry, the data tree and the user qovamp stay" \
    ct sh -c 'test -f /etc/qx/registry.ini -a -f /var/qx/QovAmp/AudioData/tracks00.cfg && getent passwd qovamp >/dev/null'

echo "== $((SECONDS - start)) s in all"
if ((failures)); then
    echo "systemd_test: $failures check(s) failed; the container's journal:"
    ct journalctl -b --no-pager -o short-monotonic -u QovAmp.service -u Beldrin.service \
        -u Tessik.service -u snmpd.service | tail -n 80 | sed 's/^/   /'
    exit 1
fi
echo "systemd_test: the package installs, runs, restarts, stops, upgrades and goes away under systemd"
