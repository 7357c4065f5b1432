#!/usr/bin/env bash
# The test under systemd ends itself at its own time limit, however a step hangs (here debootstrap
# against a mirror that stalls), and still removes what it made: ctest's TIMEOUT kills the whole
# process tree with SIGKILL, which no clean-up survives. Stand-ins replace debootstrap,
# systemd-nspawn and nsenter; nothing is booted.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[[ $(id -u) -eq 0 ]] || { echo "needs root (the test under systemd checks for it)"; exit 77; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qxsystemdlimit.XXXXXX")
trap 'kill -KILL "$(cat "$scratch/debootstrap.pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$scratch"' EXIT
mkdir -p "$scratch/bin" "$scratch/build/newer" "$scratch/tmp"
: >"$scratch/build/qovamp-moh_1_amd64.deb"
: >"$scratch/build/newer/qovamp-moh_2_amd64.deb"
# debootstrap OPTION OPTION RELEASE TARGET MIRROR: starts the root, then hangs.
printf '#!/bin/sh\nmkdir -p "$4/usr"\necho $$ >"%s/debootstrap.pid"\nexec sleep 1000\n' \
    "$scratch" >"$scratch/bin/debootstrap"
printf '#!/bin/sh\nexit 1\n' >"$scratch/bin/systemd-nspawn"
cp "$scratch/bin/systemd-nspawn" "$scratch/bin/nsenter"
chmod 755 "$scratch/bin"/*

start=$SECONDS status=0
output=$(TMPDIR=$scratch/tmp PATH=$scratch/bin:$PATH QX_SYSTEMD_TEST_SECONDS=3 \
         timeout -k 5 40 "$here/systemd_test.sh" "$scratch/build" 2>&1) || status=$?
took=$((SECONDS - start))
echo "$output"
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
((status != 0 && status != 124 && status != 137)) || fail "it did not end itself with a failure (status $status)"
((took <= 20)) || fail "it took $took s to end after its limit of 3 s"
if grep -q "no apt mirror" <<<"$output"; then
    echo "skipped: the machine's apt sources have no mirror of its release"
    exit 77
fi
grep -q "debootstrap stopped: it did not end within" <<<"$output" || fail "it did not say that debootstrap was stopped"
grep -q "^FAIL" <<<"$output" || fail "it said no FAIL line"
left=$(ls -A "$scratch/tmp")
[[ -z $left ]] || fail "it left $left in its temporary folder"
pid=$(cat "$scratch/debootstrap.pid" 2>/dev/null || true)
[[ -z $pid ]] || ! kill -0 "$pid" 2>/dev/null || fail "the hanging debootstrap (process $pid) outlived it"
((failures == 0)) || exit 1
echo "ok   the test under systemd ended at its limit ($took s), its temporary root removed"
exit 0
