#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the system need and that are
# missing; with --demo only those dist/demo.sh needs, with --build only those building the Debian
# package needs (scripts/build-package.sh: no test tool, no server). Quiet and idempotent: packages already
# present are not fetched again. It stops and restarts no service: the tests run their own lighttpd
# and snmpd inside their sandboxes, where the machine's own (if any) cannot disturb them. (Debian
# starts lighttpd and snmpd as services when it first installs them.)
#
#   scripts/install-deps.sh [--demo | --build]
set -euo pipefail
compile=(build-essential cmake python3)                            # build the player, make the songs
demo=(
    "${compile[@]}"
    iproute2 util-linux mount coreutils                            # the namespace sandbox
)
package=(
    libsnmp-dev                                                    # Tessik (the net-snmp agent library)
    dpkg-dev file                                                  # cpack -G DEB (library dependencies)
)
packages=(
    "${demo[@]}"
    "${package[@]}"
    pkg-config libgtest-dev libgmock-dev                           # unit tests
    clang libclang-rt-14-dev                                       # fuzzing
    procps tar findutils                                           # whole-program tests
    lighttpd lighttpd-mod-openssl curl openssl                     # the web program under a web server (HTTPS)
    snmpd snmp                                                     # the SNMP subagent's master
    systemd                                                        # systemd-tmpfiles, systemd-analyze (package check)
    logrotate                                                      # the package's logrotate entry
    lintian adduser                                                # the package check (tests/install)
    systemd-container debootstrap                                  # the package under systemd (tests/install)
)
case ${1:-} in
    --demo) packages=("${demo[@]}") ;;
    --build) packages=("${compile[@]}" "${package[@]}") ;;
    "") ;;
    *) echo "usage: $0 [--demo | --build]" >&2; exit 2 ;;
esac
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
