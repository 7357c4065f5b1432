#!/usr/bin/env bash
# scripts/install-deps.sh with the package tools and service managers replaced by stand-ins that
# record their calls: it installs only what is missing (with --demo only what the demo needs, with
# --build only what the package build needs) and never stops, starts or asks after a service, even
# with lighttpd and snmpd running.
#
#   tests/scripts/install_deps_test.sh
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"

# stand_in NAME BODY: a command NAME on PATH that records its arguments, then runs BODY.
stand_in() {
    printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n%s\n' "$1" "$work" "$2" >"$work/bin/$1"
    chmod +x "$work/bin/$1"
}
# Installed: everything but the packages named in $work/missing.
stand_in dpkg-query 'for p; do :; done; grep -qx "$p" "'"$work"'/missing" && exit 1; echo "install ok installed"'
stand_in apt-get 'exit 0'
stand_in sudo 'exec "$@"'
for svc in systemctl service invoke-rc.d deb-systemd-invoke; do
    stand_in "$svc" 'exit 0'  # "active", whatever is asked
done

failed=0
# run WHAT ARGS MISSING EXPECTED: runs the script with the packages MISSING (a space-separated
# list) absent; EXPECTED is what it must install.
run() {
    local what=$1 args=$2 missing=$3 expected=$4 ok=1 installs
    tr ' ' '\n' <<<"$missing" >"$work/missing"
    : >"$work/calls"
    # shellcheck disable=SC2086
    if ! PATH=$work/bin:$PATH bash "$repo/scripts/install-deps.sh" $args >"$work/out" 2>&1; then
        echo "FAIL: $what: install-deps.sh failed"
        cat "$work/out"
        failed=1
        return
    fi
    if grep -E '^(systemctl|service|invoke-rc.d|deb-systemd-invoke) ' "$work/calls"; then
        echo "FAIL: $what: a service manager was called (above)"
        ok=0
    fi
    installs=$(sed -n 's/^apt-get .*install -y -qq --no-install-recommends //p' "$work/calls" |
               tr ' ' '\n' | sort | xargs)
    if [[ $installs != "$(tr ' ' '\n' <<<"$expected" | sort | xargs)" ]]; then
        echo "FAIL: $what: installed '$installs', expected '$expected'"
        ok=0
    fi
    if ((ok)); then echo "ok: $what"; else failed=1; fi
}
run "nothing missing: nothing installed" "" "" ""
run "missing packages: just those installed" "" "lighttpd snmpd libgtest-dev" "lighttpd snmpd libgtest-dev"
run "the demo: only what it needs" "--demo" "cmake python3 lighttpd snmpd libgtest-dev clang" "cmake python3"
run "the package build: only what building needs" "--build" \
    "cmake file libsnmp-dev lighttpd snmpd libgtest-dev clang lintian systemd-container" "cmake file libsnmp-dev"
exit $failed
