#!/usr/bin/env bash
# Runs one command inside private mount, IPC, network and PID namespaces, chrooted into a private
# view of the machine: the system's fixed paths are scratch folders, /dev/shm is fresh and loopback
# is up. Programs inside use the real paths, shared-memory names and ports without touching the
# machine, and several sandboxes can run at once. Nothing is created on the host but the scratch
# folder.
#
#   tests/support/sandbox.sh COMMAND [ARGS...]
#
# Inside, QX_SCRATCH names the host folder that holds the scratch trees (QX_SCRATCH/root/var/qx is
# what the command sees as /var/qx). The folder is removed afterwards unless QX_SANDBOX_KEEP=1.
# Needs root and util-linux's unshare.
#
# The private view: a tmpfs root holding a bind mount of each entry of the host's /. A fixed path
# that exists on the host gets its scratch folder mounted over it. One that does not gets its
# nearest existing folder "shadowed": a tmpfs over it holding bind mounts of that folder's entries,
# so the missing folders are made in the tmpfs. Whatever exists on the host stays reachable and
# writable (builds under /work or /tmp, /proc, /dev, /sys); new entries in a shadowed folder
# (/, /tmp, /var, ...) stay inside.
set -euo pipefail

# The programs' fixed paths, and where snmpd keeps its state and the AgentX sockets are.
QX_FIXED_PATHS=(/var/qx /qx/bin /etc/qx /var/log/qx /run/qx /tmp/.AgentSockets /var/lib/snmp /var/agentx)

# mirror SOURCE TARGET: TARGET, a new entry in the private root, shows the host's SOURCE.
mirror() {
    local src=$1 dst=$2
    if [[ -L $src ]]; then
        ln -s "$(readlink "$src")" "$dst"
    elif [[ -d $src ]]; then
        mkdir "$dst"
        mount --rbind "$src" "$dst" || [[ ! -e $src ]]  # an entry removed meanwhile is left out
    elif [[ -e $src ]]; then
        : >"$dst"
        mount --bind "$src" "$dst" || [[ ! -e $src ]]
    fi
}

# shadow ROOT DIR: a tmpfs over ROOT/DIR, with DIR's owner and mode, mirroring DIR's entries.
shadow() {
    local root=$1 dir=$2 entry
    mkdir -p "$root$dir"
    mount -t tmpfs -o "$(stat -c 'mode=%a,uid=%u,gid=%g' "$dir")" tmpfs "$root$dir"
    # The private root is left out of every bind below, so that it never shows inside itself.
    [[ $dir != / ]] || mount --make-unbindable "$root"
    for entry in "${dir%/}"/* "${dir%/}"/.*; do
        case ${entry##*/} in .|..) continue ;; esac
        # A fixed path here is a link or a file on the host: inside it becomes a folder.
        [[ " ${QX_FIXED_PATHS[*]} " != *" $entry "* ]] || continue
        mirror "$entry" "$root$entry"
    done
}

# existing_parent PATH: the nearest folder at or above PATH that exists on the host (not a link).
existing_parent() {
    local p=$1
    while [[ ! -d $p || -L $p ]]; do
        p=$(dirname "$p")
    done
    echo "$p"
}

if [[ "${1:-}" == "--inside" ]]; then
    shift
    scratch=$1
    shift
    mount --make-rprivate /
    root=$scratch/sysroot
    mkdir "$root"
    # The folders to shadow: / (the private root itself) and the parents missing paths need,
    # parents before children: a child's tmpfs goes over what its parent's mirror put there.
    shadows=()
    for p in "${QX_FIXED_PATHS[@]}"; do
        [[ -d $p && ! -L $p ]] || shadows+=("$(existing_parent "$(dirname "$p")")")
    done
    shopt -s nullglob
    shadow "$root" /
    for dir in $(printf '%s\n' "${shadows[@]}" | grep -vx / | sort -u); do
        shadow "$root" "$dir"
    done
    for p in "${QX_FIXED_PATHS[@]}"; do
        mkdir -p "$scratch/root$p" "$root$p"
        mount --bind "$scratch/root$p" "$root$p"
    done
    mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
    ip link set lo up
    export QX_SCRATCH=$scratch
    # The command runs as a child: PID 1 here ignores signals a test may send it.
    status=0
    chroot "$root" /bin/sh -c 'cd "$0" && exec "$@"' "$PWD" "$@" || status=$?
    exit $status
fi

if [[ $# -eq 0 ]]; then
    echo "usage: $0 COMMAND [ARGS...]" >&2
    exit 2
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qxsandbox.XXXXXX")
chmod 755 "$scratch"
status=0
unshare --mount --ipc --net --pid --fork --mount-proc \
    bash "$(readlink -f "$0")" --inside "$scratch" "$@" || status=$?
if [[ "${QX_SANDBOX_KEEP:-0}" == 1 ]]; then
    echo "sandbox: scratch kept in $scratch" >&2
else
    # The private mounts ended with the namespace; stay on this file system all the same.
    rm -rf --one-file-system "$scratch"
fi
exit $status
