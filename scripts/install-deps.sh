#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the system need. Quiet and
# idempotent: packages already present are not fetched again.
set -euo pipefail
packages=(
    build-essential cmake pkg-config libgtest-dev libgmock-dev   # build and unit tests
    clang libclang-rt-14-dev                                       # fuzzing
    python3 iproute2 util-linux procps tar coreutils findutils     # whole-program tests, sandbox
    lighttpd curl openssl                                          # the web program under a web server
    snmpd snmp libsnmp-dev                                         # the SNMP subagent and its master
    file                                                           # cpack -G DEB (library dependencies)
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    sudo=""
    [[ $(id -u) -eq 0 ]] || sudo=sudo
    echo "installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# Debian starts these daemons on install; the tests run their own copies in sandboxes.
for svc in lighttpd snmpd; do
    if command -v systemctl >/dev/null && systemctl is-active --quiet "$svc" 2>/dev/null; then
        systemctl stop "$svc" || true
    fi
done
