#!/usr/bin/env bash
# dist/demo.sh --host refuses to run, before it builds anything, while a QovAmp process runs, also
# on a machine set up for the demo alone (scripts/install-deps.sh --demo), which has no procps and
# so no pgrep. Runs inside the namespace sandbox: the "QovAmp" here is a renamed sleep, and
# /var/qx, /etc/qx and /dev/shm are the sandbox's own, empty.
#
#   tests/support/sandbox.sh tests/scripts/demo_host_guard_test.sh
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
player=""
trap '[[ -z $player ]] || kill "$player" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/player"

# stand_in NAME BODY: a command NAME on the PATH of the runs below.
stand_in() {
    printf '#!/bin/sh\n%s\n' "$2" >"$work/bin/$1"
    chmod +x "$work/bin/$1"
}
# A build must never start: the refusal comes first.
stand_in cmake 'echo "cmake called: $*" >&2; exit 1'

cp "$(command -v sleep)" "$work/player/QovAmp"
"$work/player/QovAmp" 300 &
player=$!

failed=0
# run WHAT PGREP_BODY: the demo with pgrep replaced (or left as it is when PGREP_BODY is empty).
run() {
    local what=$1 out status=0
    rm -f "$work/bin/pgrep"
    [[ -z $2 ]] || stand_in pgrep "$2"
    out=$(PATH=$work/bin:$PATH "$repo/dist/demo.sh" --host --no-install -t 1 2>&1) || status=$?
    if ((status == 1)) && grep -q "a QovAmp process is already running" <<<"$out" &&
       ! grep -q "cmake called" <<<"$out"; then
        echo "ok: $what"
    else
        echo "FAIL: $what: exit status $status, output:"
        echo "$out"
        failed=1
    fi
}
run "a running QovAmp is refused (the machine's pgrep, where there is one)" ""
run "a running QovAmp is refused without pgrep (no procps)" 'exit 127'
exit $failed
