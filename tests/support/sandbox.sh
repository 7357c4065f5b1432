#!/usr/bin/env bash
# Runs one command inside private mount, IPC, network and PID namespaces, with scratch folders
# mounted over the system's fixed paths, a fresh /dev/shm and loopback up. Programs inside use the
# real paths, shared-memory names and ports without touching the machine, and several sandboxes can
# run at once.
#
#   tests/support/sandbox.sh COMMAND [ARGS...]
#
# Inside, QX_SCRATCH names the host folder that holds the scratch trees. The folder is removed
# afterwards unless QX_SANDBOX_KEEP=1. Needs root (or user namespaces) and util-linux's unshare.
set -euo pipefail

QX_FIXED_PATHS=(/var/qx /qx/bin /etc/qx /var/log/qx /run/qx /tmp/.AgentSockets /var/agentx)

if [[ "${1:-}" == "--inside" ]]; then
    shift
    scratch=$1
    shift
    mount --make-rprivate /
    for p in "${QX_FIXED_PATHS[@]}"; do
        mkdir -p "$scratch/root$p"
        mount --bind "$scratch/root$p" "$p"
    done
    mount -t tmpfs -o mode=1777 tmpfs /dev/shm
    ip link set lo up
    export QX_SCRATCH=$scratch
    "$@"
    exit $?
fi

if [[ $# -eq 0 ]]; then
    echo "usage: $0 COMMAND [ARGS...]" >&2
    exit 2
fi
# The mount points must exist on the host; they stay empty there.
for p in "${QX_FIXED_PATHS[@]}"; do
    mkdir -p "$p"
done
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qxsandbox.XXXXXX")
chmod 755 "$scratch"
status=0
unshare --mount --ipc --net --pid --fork --mount-proc \
    bash "$(readlink -f "$0")" --inside "$scratch" "$@" || status=$?
if [[ "${QX_SANDBOX_KEEP:-0}" == 1 ]]; then
    echo "sandbox: scratch kept in $scratch" >&2
else
    rm -rf "$scratch"
fi
exit $status
