#!/usr/bin/env bash
# The Debian package on this machine, from build to removal:
#   1. builds the programs and the package (cmake, cpack -G DEB) in BUILD_DIR (build/package);
#   2. checks its contents: the programs (hardened: PIE, stack protector, checked libc calls,
#      RELRO, BIND_NOW), the manual pages, and that every unit's ExecStart and the lighttpd
#      fragment's CGI path name files of the package; lintian finds no error;
#   3. installs it with apt-get, enables a unit and the lighttpd module as an operator would, and
#      checks the user qovamp, the users the units run as, their exposure (systemd-analyze
#      security, at most 3.5, the figure each unit's comment gives) and the log folder;
#   4. runs the installed QovAmp as the user qovamp with the package's sample data inside the
#      namespace sandbox and checks the RTP packets that arrive, the control block's group and
#      mode, qovampctl run by users in and outside the group, and that QovAmp and Beldrin refuse
#      to run beside a copy started by root (with /proc as their units mount it); then exports
#      the data tree with the installed SonveyZekSupport and serves it through the installed
#      lighttpd fragment (tests/install/run_installed.py);
#   5. removes it with apt-get remove --purge and checks that nothing of it remains.
#
#   tests/install/check-package.sh [--if-enabled] [BUILD_DIR]
#
# It changes the machine: it installs and purges the package qovamp-moh, purging first any copy
# already installed. Needs root. With --if-enabled it does nothing (status 77, "skipped") unless
# QX_INSTALL_CHECK=1, so that a plain ctest run leaves the machine alone.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
if [[ ${1:-} == --if-enabled ]]; then
    shift
    if [[ ${QX_INSTALL_CHECK:-0} != 1 ]]; then
        echo "check-package: skipped (it installs a package on this machine; set QX_INSTALL_CHECK=1)"
        exit 77
    fi
fi
build=${1:-$repo/build/package}
package=qovamp-moh
# Folders the package's postinst creates when they are missing.
made_dirs=(/etc/qx /var/log/qx /var/qx /var/qx/QovAmp /var/qx/QovAmp/AudioData /var/lib/qovamp-moh)
# Everything that builds the installed files (the test folders are left out).
programs="platform/kesta;platform/qxushared;platform/vyrapi;platform/subagent;playerapi;player"
programs+=";playerctl;tones;web/src;snmp;tools/zrvsim"
export DEBIAN_FRONTEND=noninteractive

failures=0
check() {  # check DESCRIPTION COMMAND...: runs the command, reports ok or FAIL
    local what=$1
    shift
    if "$@"; then
        echo "ok   $what"
    else
        echo "FAIL $what"
        failures=$((failures + 1))
    fi
}
installed() { [[ $(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null) == installed ]]; }
known() { dpkg-query -W "$package" >/dev/null 2>&1; }
purge() { apt-get remove --purge -y -q -o DPkg::Lock::Timeout=120 "$package" >"$build/apt-remove.log" 2>&1; }

if [[ $(id -u) -ne 0 ]]; then
    echo "check-package: needs root (it installs a package and uses Linux namespaces)" >&2
    exit 1
fi
mkdir -p "$build"
if known; then
    echo "== purging the $package already on this machine"
    purge || { cat "$build/apt-remove.log"; exit 1; }
fi

echo "== building the programs and the package in $build"
cmake -S "$repo" -B "$build" -DQX_WERROR=ON -DQX_ONLY="$programs" >"$build/configure.log" 2>&1 ||
    { tail -n 40 "$build/configure.log"; exit 1; }
jobs=$(nproc)
((jobs <= 8)) || jobs=8
cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1 || { tail -n 60 "$build/build.log"; exit 1; }
rm -f "$build"/${package}_*.deb
(cd "$build" && cpack -G DEB) >"$build/cpack.log" 2>&1 || { tail -n 40 "$build/cpack.log"; exit 1; }
debs=("$build/$package"_*.deb)
deb=${debs[0]}
echo "   $(basename "$deb")"

echo "== contents"
contents=$(dpkg-deb -c "$deb" | awk '{print substr($6, 2)}' | sed 's|/$||')
has() { grep -qxF "$1" <<<"$contents"; }
for f in /usr/sbin/QovAmp /usr/sbin/Beldrin /usr/sbin/Tessik /usr/bin/qovampctl /usr/bin/zrvsim \
         /usr/lib/qovamp-moh/SonveyZekSupport \
         /etc/lighttpd/conf-available/50-sonvey.conf /etc/snmp/snmpd.conf.d/tessik.conf \
         /etc/logrotate.d/qovamp-moh /usr/share/doc/qovamp-moh/examples/registry.ini \
         /usr/share/doc/qovamp-moh/examples/AudioData/tracks00.cfg \
         /usr/share/doc/qovamp-moh/examples/sonveyPreRestore.sh \
         /usr/share/doc/qovamp-moh/copyright /usr/share/doc/qovamp-moh/changelog.gz \
         /usr/share/man/man1/qovampctl.1.gz /usr/share/man/man1/zrvsim.1.gz \
         /usr/share/man/man8/QovAmp.8.gz /usr/share/man/man8/Beldrin.8.gz \
         /usr/share/man/man8/Tessik.8.gz /usr/share/man/man8/SonveyZekSupport.8.gz; do
    check "the package holds $f" has "$f"
done
check "the package holds its tmpfiles.d entry" has /usr/lib/tmpfiles.d/qovamp-moh.conf
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
for unit in "$unpacked"/usr/lib/systemd/system/*.service; do
    exe=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
    check "$(basename "$unit") starts $exe, a program of the package" has "$exe"
done
# Files of the package that the manual pages point the reader to.
for path in $(zcat "$unpacked"/usr/share/man/man*/*.gz | sed 's/\\-/-/g' |
              grep -oE '/(usr/(share/doc|lib)/qovamp-moh|etc/(lighttpd|snmp|logrotate[.]d))(/[A-Za-z0-9_.-]+)*' |
              sed 's|[.]$||' | sort -u); do
    check "the manual pages name $path, a file of the package" has "$path"
done
cgi=$(sed -n 's/.*alias.url.*=> *"\([^"]*\)".*/\1/p' "$unpacked/etc/lighttpd/conf-available/50-sonvey.conf")
check "the lighttpd fragment serves $cgi, a program of the package" has "$cgi"
hardened() {  # hardened FILE: PIE, BIND_NOW, RELRO, stack protector, fortified libc calls
    local dynamic symbols
    dynamic=$(readelf -d "$1") && symbols=$(readelf --dyn-syms -W "$1") || return 1
    grep -q 'Flags:.*NOW.*PIE' <<<"$dynamic" && readelf -lW "$1" | grep -q GNU_RELRO &&
        grep -q '__stack_chk_fail' <<<"$symbols" && grep -qE '__[a-z0-9_]+_chk@' <<<"$symbols"
}
for f in usr/sbin/QovAmp usr/sbin/Beldrin usr/sbin/Tessik usr/bin/qovampctl usr/bin/zrvsim \
         usr/lib/qovamp-moh/SonveyZekSupport; do
    check "/$f is hardened (PIE, BIND_NOW, RELRO, stack protector, _FORTIFY_SOURCE)" \
        hardened "$unpacked/$f"
done
if command -v lintian >/dev/null; then
    # Warnings and notes that remain are explained in README's packaging notes.
    lintian --fail-on error "$deb" >"$build/lintian.log" 2>&1 || true
    check "lintian finds no error in the package" bash -c "! grep -q '^E:' '$build/lintian.log'"
    sed 's/^/   /' "$build/lintian.log"
else
    check "lintian is installed (scripts/install-deps.sh)" false
fi
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles | sort)
etc_files=$(cd "$unpacked" && find etc -type f | sed 's|^|/|' | sort)
check "the package marks its files in /etc as conffiles" test "$conffiles" = "$etc_files"
check "the package puts the lighttpd and snmpd fragments in /etc" bash -c \
    "grep -qx /etc/lighttpd/conf-available/50-sonvey.conf <<<'$etc_files' &&
     grep -qx /etc/snmp/snmpd.conf.d/tessik.conf <<<'$etc_files'"

# What exists before the installation may stay after the removal; nothing else of the package may.
existed_before=()
while read -r path; do
    [[ -e $path || -L $path ]] && existed_before+=("$path")
done < <(printf '%s\n' "$contents" "${made_dirs[@]}" /etc/lighttpd/conf-enabled/50-sonvey.conf \
         /run/qx/shm/qxsem.MutexToProtectQovAmpApi /run/qx/shm)
existed() {
    local p
    for p in "${existed_before[@]}"; do [[ $p == "$1" ]] && return 0; done
    return 1
}

echo "== installing with apt-get"
# apt reads the file as its unprivileged user: give it a folder it may enter.
staging=$(mktemp -d)
trap 'rm -rf "$unpacked" "$staging"; if known; then echo "== purging after a failure"; purge || true; fi' EXIT
chmod 755 "$staging"
cp "$deb" "$staging/"
apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=120 "$staging/$(basename "$deb")" >"$build/apt-install.log" 2>&1 ||
    { cat "$build/apt-install.log"; exit 1; }
check "dpkg reports $package installed" installed
files=$(dpkg -L "$package")
for d in /etc/qx /var/log/qx /var/qx/QovAmp/AudioData; do
    check "$d exists" test -d "$d"
done
check "the installed QovAmp is executable" test -x /usr/sbin/QovAmp
check "the package made the system user and group qovamp" \
    bash -c '[[ $(id -u qovamp) -lt 1000 && $(id -gn qovamp) == qovamp ]]'
check "/var/log/qx belongs to root:qovamp, mode 2775" \
    test "$(stat -c %U:%G:%a /var/log/qx)" = root:qovamp:2775
# Tessik's unit adds the group qovamp to Debian-snmp so that -log_tracefile can write there.
tessik_writes_log() {
    local probe=/var/log/qx/.tessik-probe.$$
    setpriv --reuid=Debian-snmp --regid=Debian-snmp --groups="$(getent group qovamp | cut -d: -f3)" \
        sh -c ": >'$probe'" && rm -f "$probe"
}
if getent passwd Debian-snmp >/dev/null; then
    check "Debian-snmp with the group qovamp (as Tessik.service runs) can write in /var/log/qx" \
        tessik_writes_log
fi
within_exposure() {  # within_exposure UNIT: systemd-analyze rates it 3.5 or better
    systemd-analyze security --offline=true --threshold=35 --no-pager "$1" >/dev/null 2>&1
}
for pair in QovAmp:qovamp Beldrin:qovamp Tessik:Debian-snmp; do
    unit=/usr/lib/systemd/system/${pair%%:*}.service
    check "${pair%%:*}.service runs as ${pair#*:}" grep -qx "User=${pair#*:}" "$unit"
    exposure=$(systemd-analyze security --offline=true --no-pager "$unit" 2>/dev/null |
               sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    check "${pair%%:*}.service: exposure ${exposure:-unknown} (systemd-analyze security), at most 3.5" \
        within_exposure "$unit"
    # The unit's comment on what stays exposed gives the figure; it must be the one measured.
    noted=$(sed -n 's/.*(systemd-analyze security: \([^)]*\)).*/\1/p' "$unit")
    check "${pair%%:*}.service's comment gives its exposure ${noted:-(none)}, as measured" \
        test "${noted:-none}" = "${exposure:-unknown}"
done
# Enabled as an operator would, so that the removal must take the links back.
if command -v systemctl >/dev/null && systemctl --no-reload enable QovAmp.service >/dev/null 2>&1; then
    check "systemctl enable linked QovAmp.service" \
        test -L /etc/systemd/system/multi-user.target.wants/QovAmp.service
fi
if command -v lighty-enable-mod >/dev/null; then
    lighty-enable-mod sonvey >/dev/null 2>&1 || true
    check "lighty-enable-mod enabled the fragment" test -L /etc/lighttpd/conf-enabled/50-sonvey.conf
    check "lighttpd accepts its configuration with the fragment" \
        lighttpd -tt -f /etc/lighttpd/lighttpd.conf
fi

if command -v logrotate >/dev/null; then
    check "logrotate reads the package's entry without an error in it" \
        bash -c '! logrotate -d -s "$1/logrotate.state" /etc/logrotate.d/qovamp-moh 2>&1 |
                 grep -q "^error: /etc/logrotate.d/qovamp-moh"' _ "$staging"
fi

echo "== the installed QovAmp in the sandbox"
check "the installed programs work with the sample data in the sandbox" \
    "$repo/tests/support/sandbox.sh" python3 "$repo/tests/install/run_installed.py"

# A player that did not stop cleanly on this machine leaves its semaphore in /run/qx/shm; the
# removal takes it away, with the folder.
shm_sem=/run/qx/shm/qxsem.MutexToProtectQovAmpApi
[[ -e $shm_sem ]] || : >"$shm_sem"

echo "== removing with apt-get remove --purge"
purge || { cat "$build/apt-remove.log"; exit 1; }
check "dpkg knows nothing of $package any more" bash -c "! dpkg-query -W $package >/dev/null 2>&1"
left=()
while read -r path; do
    if [[ -e $path || -L $path ]] && ! existed "$path"; then
        left+=("$path")
    fi
done < <(printf '%s\n' "$files" "${made_dirs[@]}" /etc/lighttpd/conf-enabled/50-sonvey.conf \
         /etc/systemd/system/multi-user.target.wants/QovAmp.service "$shm_sem" /run/qx/shm \
         /etc/systemd/system/{QovAmp,Beldrin,Tessik}.service \
         /var/lib/systemd/deb-systemd-helper-enabled/{QovAmp,Beldrin,Tessik}.service.dsh-also \
         /var/lib/systemd/deb-systemd-helper-masked/{QovAmp,Beldrin,Tessik}.service)
check "nothing of the package remains${left:+: ${left[*]}}" test ${#left[@]} -eq 0

if ((failures)); then
    echo "check-package: $failures check(s) failed"
    exit 1
fi
echo "check-package: the package builds, installs, streams and goes away cleanly"
