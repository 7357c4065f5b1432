#!/usr/bin/env bash
# The package check leaves the machine as it found it. On a stand-in of this machine
# (tests/install/private_root.sh: an overlay of / whose upper layer records every change), the
# install check runs as CI runs it (QX_INSTALL_CHECK=1 tests/install/check-package.sh
# --if-enabled), on two machines:
#   installed  the package installed, enabled and configured as an operator would, with a log
#              entry that a service wrote;
#   fresh      no package, no user or group qovamp, no /tmp/.AgentSockets, and a /var/log/qx of
#              root's with mode 0755 that something else made.
# Afterwards the stand-in's package, its version and state, the log, the users and groups, and
# every file and folder with its owner and mode must be as before; only the check's build folder
# may differ.
#
#   tests/install/leaves_host_test.sh [--if-enabled] [BUILD_DIR]
#
# (tests/install/machine_state_test.sh checks the record of changes on its own.)
#
# BUILD_DIR (build/package) must hold the package that check-package.sh built there. Needs root.
# With --if-enabled it does nothing (status 77) unless QX_INSTALL_CHECK=1, like the check itself.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
# The machine's own log entry, as a service writes one.
entry="2026-12-17T11:05:50.123Z QovAmp type=7 cat=4 id=0x00000101 QovAmp version 2.1 has started."

fail() {
    echo "FAIL: $*"
    exit 1
}

# state UPPER POINT BUILD: every change recorded in the upper layer of the stand-in's file system
# mounted at POINT ("" for /): type, owner, mode, and a checksum of each file, the check's build
# folder left out. A folder of the machine shows in the upper layer once an entry was made in it,
# even one removed again: it counts only when it is new or its owner or mode changed.
state() {
    local upper=$1 point=$2 build=${3#"$2"/} path type owner mode
    (cd "$upper" && find . -mindepth 1 \( -path "./$build" -prune \) -o -printf '%p %y %u:%g %m\n') |
        while read -r path type owner mode; do
            if [[ $type == d ]]; then
                [[ $(stat -c '%U:%G %a' "$point/${path#./}" 2>/dev/null) != "$owner $mode" ]] ||
                    continue
            elif [[ $type == f ]]; then
                mode+=" $(md5sum <"$upper/$path")"
            fi
            echo "$point/${path#./} $type $owner $mode"
        done
}

# machine_state SCRATCH BUILD: the state of every file system of the stand-in: / and each other
# writable one, which has an overlay of its own.
machine_state() {
    local scratch=$1 build=$2 layer
    {
        state "$scratch/upper" "" "$build"
        for layer in "$scratch"/layers/*/; do
            [[ ! -f $layer/point ]] || state "$layer/upper" "$(<"$layer/point")" "$build"
        done
    } | LC_ALL=C sort
}

# facts ROOT: what an operator would look at on the stand-in.
facts() {
    private_root_run "$1" sh -c '
        dpkg-query -W -f="\${Package} \${Version} \${db:Status-Abbrev}\n" qovamp-moh
        getent passwd qovamp; getent group qovamp
        stat -c "%n %U:%G %a" /var/log/qx /etc/qx /var/qx/QovAmp/AudioData
        cat /var/log/qx/QovAmp.log
        ls -l /etc/lighttpd/conf-enabled/50-sonvey.conf /etc/snmp/snmpd.conf.d/tessik.conf; true' 2>&1
}

# The stand-in machines, made from this one inside the private root: $1 is the package file.
make_installed='
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -q --no-install-recommends "/tmp/$1" >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; exit 1; }
    cp /usr/share/doc/qovamp-moh/examples/registry.ini /etc/qx/registry.ini
    systemctl --no-reload enable QovAmp.service >/dev/null 2>&1 || true
    lighty-enable-mod sonvey >/dev/null 2>&1 || true
    ln -s ../snmpd-tessik.conf /etc/snmp/snmpd.conf.d/tessik.conf
    printf "%s\n" "$2" >>/var/log/qx/QovAmp.log
    chown qovamp:qovamp /var/log/qx/QovAmp.log'
make_fresh='
    export DEBIAN_FRONTEND=noninteractive
    if dpkg-query -W qovamp-moh >/dev/null 2>&1; then
        apt-get remove --purge -y -q qovamp-moh >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; exit 1; }
    fi
    if getent passwd qovamp >/dev/null; then deluser --quiet --system qovamp 2>/dev/null; fi
    if getent group qovamp >/dev/null; then delgroup --quiet --system qovamp; fi
    rm -rf /tmp/.AgentSockets /var/log/qx
    mkdir -m 0755 /var/log/qx
    printf "another program'"'"'s log\n" >/var/log/qx/other.log'

stand_in() {  # stand_in SCRATCH BUILD MACHINE, in namespaces of its own
    local scratch=$1 build=$2 machine=$3 root debs make before after before_facts after_facts status=0
    # shellcheck source=private_root.sh
    source "$here/private_root.sh"
    private_root_mount "$scratch" || { echo "overlayfs is not available here"; exit 77; }
    root=$scratch/root
    debs=("$build"/qovamp-moh_*_*.deb)
    [[ -f ${debs[0]} ]] || fail "no package in $build: run tests/install/check-package.sh first"

    echo "== the $machine stand-in machine"
    cp "${debs[0]}" "$root/tmp/"
    chmod 644 "$root/tmp/${debs[0]##*/}"
    case $machine in
    installed) make=$make_installed ;;
    fresh) make=$make_fresh ;;
    esac
    private_root_run "$root" sh -c "$make" _ "${debs[0]##*/}" "$entry" ||
        fail "the $machine stand-in could not be made"
    rm -f "$root/tmp/${debs[0]##*/}" "$root/tmp/apt.log"
    before=$(machine_state "$scratch" "$build")
    before_facts=$(facts "$root")
    [[ $machine != installed ]] || grep -qxF "$entry" <<<"$before_facts" ||
        fail "the stand-in's log entry was not written"

    echo "== the install check on the $machine stand-in, as CI runs it"
    QX_INSTALL_CHECK=1 private_root_run "$root" "$repo/tests/install/check-package.sh" \
        --if-enabled "$build" || status=$?
    ((status == 0)) || fail "the install check failed on the stand-in (status $status)"

    after=$(machine_state "$scratch" "$build")
    after_facts=$(facts "$root")
    if [[ $before_facts != "$after_facts" ]]; then
        diff <(echo "$before_facts") <(echo "$after_facts") || true
        fail "the check changed the stand-in's package, users, folders or log"
    fi
    echo "ok: the $machine stand-in's package, log, user, group and folders are as before"
    if [[ $before != "$after" ]]; then
        echo "changed on the stand-in (its upper layers):"
        diff <(echo "$before") <(echo "$after") || true
        fail "the check changed files or folders of the stand-in machine"
    fi
    echo "ok: no file, folder, owner or mode of the $machine stand-in changed"
}

# Sourced, it only defines the steps above.
[[ ${BASH_SOURCE[0]} == "$0" ]] || return 0

if [[ ${1:-} == --stand-in ]]; then
    stand_in "$2" "$3" "$4"
    exit 0
fi
if [[ ${1:-} == --if-enabled ]]; then
    shift
    if [[ ${QX_INSTALL_CHECK:-0} != 1 ]]; then
        echo "leaves_host_test: skipped (it runs the install check twice more; set QX_INSTALL_CHECK=1)"
        exit 77
    fi
fi
[[ $(id -u) -eq 0 ]] || fail "needs root"
build=$(cd "${1:-$repo/build/package}" && pwd)
# The two stand-ins at once: each writes only into its own overlay (its build folder too). Each
# one's output is shown whole when both have ended.
machines=(installed fresh)
pids=() scratches=() outputs=()
for machine in "${machines[@]}"; do
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/qxleaveshost.XXXXXX")
    output=$(mktemp "${TMPDIR:-/tmp}/qxleaveshost-out.XXXXXX")
    unshare --mount --ipc --net --pid --uts --fork bash "$here/leaves_host_test.sh" --stand-in \
        "$scratch" "$build" "$machine" >"$output" 2>&1 &
    pids+=($!) scratches+=("$scratch") outputs+=("$output")
done
result=0
for i in "${!machines[@]}"; do
    status=0
    wait "${pids[$i]}" || status=$?
    cat "${outputs[$i]}"
    rm -f "${outputs[$i]}"
    rmdir "${scratches[$i]}"
    ((status == 0 || result != 0)) || result=$status
done
exit $result
