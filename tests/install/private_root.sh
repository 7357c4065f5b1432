#!/usr/bin/env bash
# Runs one command as root of a private copy of this machine, so that it may install, run and
# purge packages, add users and change folders without changing the machine:
#
#   tests/install/private_root.sh COMMAND [ARGS...]
#
# The command runs chrooted into an overlay of / (and of every other writable file system) whose
# upper layers live on a tmpfs of its own, inside private mount, IPC, network (loopback up), PID
# and UTS namespaces. It sees the machine's files, packages and users as they are, and everything
# it writes, creates or deletes lands in the upper layers and is gone when it ends. /proc, /sys,
# /run and /dev/shm are its own: no service manager runs there (maintainer scripts take their path
# for a machine without systemd), and no socket of the machine's services in /run is reachable.
# Read-only file systems are left out. Nothing is created on the machine but an empty scratch
# folder while it runs.
#
# Sourced, it provides the two steps (for a caller that also looks at the upper layer):
#   private_root_mount SCRATCH     in a fresh mount namespace: SCRATCH/root is the private root,
#                                  SCRATCH/upper the upper layer of /, SCRATCH/layers/N/upper
#                                  that of the file system SCRATCH/layers/N/point names
#   private_root_run ROOT COMMAND...
# Needs root, util-linux's unshare and overlayfs.

# The fstypes of the kernel's own views; /proc, /sys and /dev get theirs below.
private_root_virtual='^(proc|sysfs|cgroup2?|devtmpfs|devpts|mqueue|securityfs|debugfs|tracefs|pstore|bpf|configfs|fusectl|hugetlbfs|binfmt_misc|autofs|efivarfs|rpc_pipefs|nsfs)$'

private_root_mount() {
    local scratch=$1 root upper n=0 point options fstype
    root=$scratch/root
    upper=$scratch/upper
    mount --make-rprivate /
    mount -t tmpfs -o mode=0755 tmpfs "$scratch"
    mkdir "$root" "$upper" "$scratch/work" "$scratch/layers"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$upper,workdir=$scratch/work" "$root" ||
        return 1
    # The machine's other file systems, parents before children: writable ones as overlays too.
    while read -r point options fstype; do
        point=$(printf '%b' "$point")  # mountinfo writes blanks and backslashes as \NNN
        case $point in
        / | /proc | /proc/* | /sys | /sys/* | /dev | /dev/* | /run | /run/* | "$scratch" | "$scratch"/*)
            continue ;;
        esac
        [[ ! $fstype =~ $private_root_virtual && ,$options, != *,ro,* && -d $root$point ]] ||
            continue
        n=$((n + 1))
        mkdir -p "$scratch/layers/$n/upper" "$scratch/layers/$n/work"
        if ! mount -t overlay overlay \
            -o "lowerdir=$point,upperdir=$scratch/layers/$n/upper,workdir=$scratch/layers/$n/work" \
            "$root$point" 2>/dev/null; then
            echo "private-root: $point ($fstype) left out: overlayfs does not take it" >&2
        else
            printf '%s\n' "$point" >"$scratch/layers/$n/point"
        fi
    done < <(awk '{ print length($5), $5, $6, $(NF - 2) }' /proc/self/mountinfo | sort -n |
             cut -d' ' -f2-)
    mount -t proc proc "$root/proc"
    mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"
    mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs "$root/run"
    mkdir -m 1777 "$root/run/lock"
    ip link set lo up
}

private_root_run() {
    local root=$1
    shift
    chroot "$root" /bin/sh -c 'cd "$0" 2>/dev/null || cd /; exec "$@"' "$PWD" "$@"
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
    set -euo pipefail
    if [[ ${1:-} == --inside ]]; then
        scratch=$2
        shift 2
        private_root_mount "$scratch" || { echo "private-root: overlayfs is not available" >&2; exit 1; }
        # The command runs as a child: PID 1 here ignores signals a test may send it.
        status=0
        private_root_run "$scratch/root" "$@" || status=$?
        exit $status
    fi
    if [[ $# -eq 0 ]]; then
        echo "usage: $0 COMMAND [ARGS...]" >&2
        exit 2
    fi
    if [[ $(id -u) -ne 0 ]]; then
        echo "private-root: needs root (Linux namespaces, overlayfs)" >&2
        exit 1
    fi
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/qxprivateroot.XXXXXX")
    status=0
    unshare --mount --ipc --net --pid --uts --fork \
        bash "$(readlink -f "$0")" --inside "$scratch" "$@" || status=$?
    # Its tmpfs went with the namespace: only the empty folder is left here.
    rmdir "$scratch"
    exit $status
fi
