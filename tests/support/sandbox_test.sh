#!/usr/bin/env bash
# Checks that tests/support/sandbox.sh leaves the machine as it found it: a sandboxed command writes
# into every fixed path and runs snmpd (and Tessik, when given) for a moment, once with the fixed
# paths present on the machine, once with them absent, and once with them links or files. Nothing
# may be created, changed or removed outside the sandbox.
#
#   tests/support/sandbox_test.sh [TESSIK]
#
# The machine here is a stand-in: an overlay of / whose upper layer records every change made
# through it, so the fixed paths can be removed and put back without touching the real folders.
# Paths on another file system than / (a tmpfs /run or /tmp) are watched by listing instead.
# Needs root, like the sandbox. Exit status 77: overlayfs is not available.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
sandbox=$here/sandbox.sh
# The machine's paths the programs and their peers write to: each must be private inside.
fixed_paths=(/var/qx /qx/bin /etc/qx /var/log/qx /run/qx /tmp/.AgentSockets /var/lib/snmp)

fail() {
    echo "FAIL: $*"
    exit 1
}

# ---- inside the sandbox: write everywhere, run snmpd and Tessik ---------------------------------
workload() {
    local tessik=${1:-} p port conf snmpd_pid tessik_pid="" up=0
    for p in "${fixed_paths[@]}"; do
        [[ ! -e $p/on-the-host ]] || fail "$p shows the machine's own files inside the sandbox"
        echo written >"$p/file"
        mkdir "$p/folder"
        echo written >"$p/folder/file"
    done
    command -v snmpd >/dev/null || { echo "-- snmpd is not installed: not run"; return 0; }
    port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    conf=$QX_SCRATCH/snmpd.conf
    # Its state goes to its default folder, /var/lib/snmp (no SNMP_PERSISTENT_DIR).
    printf '%s\n' "master agentx" "agentXSocket /tmp/.AgentSockets/A$port" \
        "agentaddress udp:127.0.0.1:$port" "rocommunity public 127.0.0.1" >"$conf"
    snmpd -f -Lo -C -c "$conf" -p "$QX_SCRATCH/snmpd.pid" >"$QX_SCRATCH/snmpd.log" 2>&1 &
    snmpd_pid=$!
    for _ in $(seq 100); do
        if snmpget -v2c -c public -t 1 -r 0 "127.0.0.1:$port" 1.3.6.1.2.1.1.3.0 2>/dev/null |
            grep -q Timeticks; then up=1; break; fi
        sleep 0.1
    done
    ((up)) || { cat "$QX_SCRATCH/snmpd.log"; fail "snmpd did not answer"; }
    if [[ -n $tessik ]]; then
        SR_SNMP_TEST_PORT=$port "$tessik" -aptrace -apemanate >"$QX_SCRATCH/tessik.log" 2>&1 &
        tessik_pid=$!
        up=0
        for _ in $(seq 100); do
            if grep -q "connected to master agent" "$QX_SCRATCH/tessik.log"; then up=1; break; fi
            sleep 0.1
        done
        ((up)) || { cat "$QX_SCRATCH/tessik.log"; fail "Tessik did not reach snmpd"; }
        kill "$tessik_pid"
        wait "$tessik_pid" || true
    fi
    kill "$snmpd_pid"
    wait "$snmpd_pid" || true
    [[ -n $(ls -A /var/lib/snmp) ]] || fail "snmpd kept no state in /var/lib/snmp: nothing was tried"
}

if [[ ${1:-} == --workload ]]; then
    workload "${2:-}"
    exit 0
fi

# ---- the stand-in machine -------------------------------------------------------------------
# snapshot HOST UPPER: what was changed through the overlay, and a listing of what lies elsewhere.
snapshot() {
    local host=$1 upper=$2 p dir
    # A folder of the machine shows in the upper layer once an entry was made in it, even one
    # removed again; what counts is what is new or changed in it.
    (cd "$upper" && find . -mindepth 1 -printf '%y %p\n' | LC_ALL=C sort) | while read -r type path; do
        [[ $type == d && -d /${path#./} && ! -L /${path#./} ]] || echo "$type $path"
    done
    for p in "${fixed_paths[@]}"; do
        dir=$p
        while [[ ! -d $host$dir ]]; do dir=$(dirname "$dir"); done
        if [[ $(stat -c %d "$host$dir") != $(stat -c %d "$host/") ]]; then
            echo "== $dir"
            (cd "$host$dir" && find . -maxdepth 1 -printf '%y %p\n' | LC_ALL=C sort)
            [[ ! -d $host$p ]] || (cd "$host$p" && find . -printf '%y %p\n' | LC_ALL=C sort)
        fi
    done
}

# on_overlay HOST PATH: PATH's parent lies on the overlay itself, not on another file system.
on_overlay() {
    local dir
    dir=$(dirname "$2")
    while [[ ! -d $1$dir ]]; do dir=$(dirname "$dir"); done
    [[ $(stat -c %d "$1$dir") == $(stat -c %d "$1/") ]]
}

# run_pass HOST UPPER WHAT TESSIK: runs the workload in the sandbox on the stand-in, compares.
run_pass() {
    local host=$1 upper=$2 what=$3 tessik=$4 before after
    before=$(snapshot "$host" "$upper")
    chroot "$host" /bin/sh -c 'cd "$0" && exec "$@"' "$PWD" \
        "$sandbox" bash "$here/sandbox_test.sh" --workload "$tessik" ||
        fail "the sandboxed command failed with the fixed paths $what"
    after=$(snapshot "$host" "$upper")
    if [[ $before != "$after" ]]; then
        echo "changed on the machine (upper layer of / and listings of other file systems):"
        diff <(echo "$before") <(echo "$after") || true
        fail "the sandbox changed the machine with the fixed paths $what"
    fi
    echo "ok: nothing changed on the machine with the fixed paths $what"
}

stand_in() {  # stand_in WORK TESSIK, in a mount namespace of its own
    local work=$1 tessik=$2 host upper root_id p
    mount --make-rprivate /
    mount -t tmpfs tmpfs "$work"
    mkdir "$work/upper" "$work/ovl" "$work/host"
    host=$work/host
    upper=$work/upper
    if ! mount -t overlay overlay -o "lowerdir=/,upperdir=$upper,workdir=$work/ovl" "$host" 2>/dev/null; then
        echo "overlayfs is not available here"
        exit 77
    fi
    # The other file systems mounted on /, as they are.
    root_id=$(awk '$5 == "/" { id = $1 } END { print id }' /proc/self/mountinfo)
    while read -r p; do
        [[ $p == "$work" ]] || mount --rbind "$p" "$host$p"
    done < <(awk -v r="$root_id" '$2 == r && $5 != "/" { print $5 }' /proc/self/mountinfo)

    # First with every fixed path present, holding a file of the machine's own.
    for p in "${fixed_paths[@]}"; do
        if on_overlay "$host" "$p"; then
            mkdir -p "$host$p"
            echo host >"$host$p/on-the-host"
        fi
    done
    run_pass "$host" "$upper" present "$tessik"
    # Then with those on the overlay absent, as on a fresh machine.
    for p in "${fixed_paths[@]}"; do
        if on_overlay "$host" "$p"; then
            rm -rf "${host:?}$p"
            [[ $p != /qx/bin ]] || rm -rf "$host/qx"
        fi
    done
    run_pass "$host" "$upper" absent "$tessik"
    # Then each a link to a folder of the machine's, or a plain file.
    mkdir "$host/qx-link-target"
    echo host >"$host/qx-link-target/on-the-host"
    local link=1
    for p in "${fixed_paths[@]}"; do
        if on_overlay "$host" "$p"; then
            mkdir -p "$host$(dirname "$p")"
            if ((link)); then ln -s /qx-link-target "$host$p"; else echo host >"$host$p"; fi
            link=$((1 - link))
        fi
    done
    run_pass "$host" "$upper" "as links and files" "$tessik"
}

if [[ ${1:-} == --stand-in ]]; then
    stand_in "$2" "${3:-}"
    exit 0
fi

[[ $(id -u) -eq 0 ]] || fail "needs root"
work=$(mktemp -d "${TMPDIR:-/tmp}/qxsandboxtest.XXXXXX")
trap 'rmdir "$work"' EXIT
unshare --mount --fork bash "$here/sandbox_test.sh" --stand-in "$work" "${1:-}"
