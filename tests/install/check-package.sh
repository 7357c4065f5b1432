#!/usr/bin/env bash
# The Debian package from build to removal, in a private root that leaves this machine as it was:
#   1. builds the package as a build machine does (scripts/build-package.sh: cmake with
#      QX_TESTS=OFF, cpack -G DEB) in BUILD_DIR (build/package), and a newer package as
#      docs/operators-guide.md says (a new top entry in dist/debian/changelog, in a copy of the
#      sources); checks that no test was compiled;
#   2. checks its contents: the version and changelog that dist/debian/changelog gives, the
#      programs (hardened: PIE, stack protector, checked libc calls, RELRO, BIND_NOW), the manual
#      pages, that every unit's ExecStart and the lighttpd fragment's CGI path name files of the
#      package, and that the fragments for lighttpd and snmpd are installed inactive; lintian
#      finds no error or warning (its override file says why each overridden tag stays);
#   3. in a private root (tests/install/private_root.sh: an overlay of the machine, with its own
#      /run and /dev/shm and no service manager: the maintainer scripts' paths for a running
#      systemd are tests/install/systemd_test.sh's), purges a copy of the package that the machine
#      has, then installs it with apt-get, checks the user qovamp, the users the units run as,
#      their exposure (systemd-analyze security, at most 3.5, the figure each unit's comment
#      gives) and the log folder, and enables a unit, the lighttpd module and the snmpd fragment
#      as an operator would (snmpd serves Tessik's AgentX socket only then);
#   4. runs the installed QovAmp as the user qovamp with the package's sample data inside the
#      namespace sandbox and checks the RTP packets that arrive, the control block's group and
#      mode, qovampctl run by users in and outside the group, and that QovAmp and Beldrin refuse
#      to run beside a copy started by root (with /proc as their units mount it); then exports
#      the data tree with the installed SonveyZekSupport and serves it through the installed
#      lighttpd fragment (tests/install/run_installed.py);
#   5. upgrades to the newer package, then removes it with apt-get remove --purge and checks that
#      nothing of it remains; then upgrades from a stand-in of version 2.1.0, which installed the
#      snmpd fragment live, and checks that snmpd's configuration stays as it was;
#   6. checks that the machine's own copy of the package, the user and group qovamp and the
#      package's folders, files and modes on the machine are as they were before.
#
#   tests/install/check-package.sh [--if-enabled] [BUILD_DIR]
#
# Needs root. With --if-enabled it does nothing (status 77, "skipped") unless QX_INSTALL_CHECK=1:
# it builds the package twice, so a plain ctest run leaves it to CI.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
package=qovamp-moh
# Folders the package's postinst creates when they are missing.
made_dirs=(/etc/qx /var/log/qx /var/qx /var/qx/QovAmp /var/qx/QovAmp/AudioData /var/lib/qovamp-moh)
# The enabling links an operator makes, and where the snmpd fragment lay up to 2.1.0.
lighttpd_link=/etc/lighttpd/conf-enabled/50-sonvey.conf
snmpd_fragment=/etc/snmp/snmpd-tessik.conf
snmpd_link=/etc/snmp/snmpd.conf.d/tessik.conf
export DEBIAN_FRONTEND=noninteractive

# shellcheck source=check.sh
source "$repo/tests/install/check.sh"
finish() {
    if ((failures)); then
        echo "check-package: $failures check(s) failed"
        exit 1
    fi
}
installed() { [[ $(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null) == installed ]]; }
known() { dpkg-query -W "$package" >/dev/null 2>&1; }
version_installed() { dpkg-query -W -f='${Version}' "$package" 2>/dev/null; }
# The version of the newest entry of a changelog.
changelog_version() { sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$1"; }

# ==== Inside the private root (steps 3 to 5) ====================================================
apt_do() {  # apt_do LOG apt-get words...: runs apt-get, shows its output when it fails
    local log=$1
    shift
    apt-get -y -q --no-install-recommends -o DPkg::Lock::Timeout=120 "$@" >"$log" 2>&1 ||
        { cat "$log"; return 1; }
}
apt_install() { apt_do "$scratch/apt-install.log" install "$@"; }
purge() { apt_do "$scratch/apt-remove.log" remove --purge "$package"; }

# kit_socket_served: snmpd, with the machine's configuration (Debian's snmpd.conf and what it
# includes), makes the kit's AgentX socket, owned by Debian-snmp with mode 0660. Runs in the
# namespace sandbox (kit_socket_is_served), since it binds snmpd's ports and sockets.
kit_socket_served() {
    local socket=/tmp/.AgentSockets/A status=1
    snmpd -f -Lo -C -c /etc/snmp/snmpd.conf -p "$QX_SCRATCH/snmpd.pid" >"$QX_SCRATCH/snmpd.log" 2>&1 &
    for _ in $(seq 50); do
        [[ -S $socket ]] && break
        sleep 0.1
    done
    [[ -S $socket && $(stat -c %U:%G:%a "$socket") == Debian-snmp:Debian-snmp:660 ]] && status=0
    kill $!
    wait $! || true
    return $status
}
kit_socket_is_served() { "$repo/tests/support/sandbox.sh" bash "$0" --kit-socket-served; }
kit_socket_not_served() { ! kit_socket_is_served; }

# Tessik's unit adds the group qovamp to Debian-snmp so that -log_tracefile can write there.
tessik_writes_log() {
    local probe=/var/log/qx/.tessik-probe.$$
    setpriv --reuid=Debian-snmp --regid=Debian-snmp --groups="$(getent group qovamp | cut -d: -f3)" \
        sh -c ": >'$probe'" && rm -f "$probe"
}
within_exposure() {  # within_exposure UNIT: systemd-analyze rates it 3.5 or better
    systemd-analyze security --offline=true --threshold=35 --no-pager "$1" >/dev/null 2>&1
}

# nothing_left WHAT PATHS...: none of PATHS exists unless it existed before the installation.
nothing_left() {
    local what=$1 path p left=()
    shift
    for path in "$@"; do
        if [[ -e $path || -L $path ]]; then
            for p in "${existed_before[@]}"; do [[ $p == "$path" ]] && continue 2; done
            left+=("$path")
        fi
    done
    check "$what${left:+: ${left[*]}}" test ${#left[@]} -eq 0
}

in_private_root() {  # in_private_root DEB NEWER_DEB OLD_DEB
    local deb=$1 newer=$2 old=$3 files pair unit exposure noted shm_sem edit want
    scratch=$(mktemp -d)
    # apt reads the files as its unprivileged user: give it a folder it may enter.
    chmod 755 "$scratch"
    cp "$deb" "$newer" "$old" "$scratch/"
    deb=$scratch/$(basename "$deb")
    newer=$scratch/$(basename "$newer")
    old=$scratch/$(basename "$old")

    if known; then
        echo "== purging the machine's own $package $(version_installed), here only"
        purge
    fi
    # What exists before the installation may stay after the removal; nothing else of the package may.
    existed_before=()
    while read -r path; do
        [[ -e $path || -L $path ]] && existed_before+=("$path")
    done < <(dpkg-deb -c "$deb" | awk '{print substr($6, 2)}' | sed 's|/$||';
             printf '%s\n' "${made_dirs[@]}" "$lighttpd_link" "$snmpd_link" \
                 /run/qx/shm/qxsem.MutexToProtectQovAmpApi /run/qx/shm /run/qx)

    echo "== installing with apt-get"
    apt_install "$deb"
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
    if getent passwd Debian-snmp >/dev/null; then
        check "Debian-snmp with the group qovamp (as Tessik.service runs) can write in /var/log/qx" \
            tessik_writes_log
    fi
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

    # The fragments of the web server and of snmpd change neither until the operator enables them.
    check "the lighttpd fragment is installed, not enabled" \
        bash -c "[[ -f /etc/lighttpd/conf-available/50-sonvey.conf && ! -e $lighttpd_link ]]"
    check "the snmpd fragment is installed as $snmpd_fragment, not in snmpd.conf.d" \
        bash -c "[[ -f $snmpd_fragment && ! -e $snmpd_link ]]"
    check "snmpd with the machine's configuration does not serve the kit's AgentX socket" \
        kit_socket_not_served
    # Enabled as an operator would (docs/operators-guide.md), so that the removal must take the links back.
    systemctl --no-reload enable QovAmp.service >/dev/null 2>&1 || true
    check "systemctl enable linked QovAmp.service" \
        test -L /etc/systemd/system/multi-user.target.wants/QovAmp.service
    lighty-enable-mod sonvey >/dev/null 2>&1 || true
    check "lighty-enable-mod enabled the fragment" test -L "$lighttpd_link"
    check "lighttpd accepts its configuration with the fragment" \
        lighttpd -tt -f /etc/lighttpd/lighttpd.conf
    ln -s ../snmpd-tessik.conf "$snmpd_link"
    check "snmpd with the fragment linked into snmpd.conf.d serves the kit's AgentX socket" \
        kit_socket_is_served

    check "logrotate reads the package's entry without an error in it" \
        bash -c '! logrotate -d -s "$1/logrotate.state" /etc/logrotate.d/qovamp-moh 2>&1 |
                 grep -q "^error: /etc/logrotate.d/qovamp-moh"' _ "$scratch"

    echo "== the installed QovAmp in the sandbox"
    check "the installed programs work with the sample data in the sandbox" \
        "$repo/tests/support/sandbox.sh" python3 "$repo/tests/install/run_installed.py"

    echo "== upgrading to the newer package"
    want=$(dpkg-deb -f "$newer" Version)
    apt_install "$newer"
    check "dpkg reports $package $want installed" test "$(version_installed)" = "$want"
    check "the installed changelog begins with $want" \
        bash -c "zcat /usr/share/doc/$package/changelog.gz | head -n 1 | grep -qF '($want)'"
    check "the enabled unit, lighttpd module and snmpd fragment stay enabled" \
        test -L /etc/systemd/system/multi-user.target.wants/QovAmp.service -a -L "$lighttpd_link" \
        -a -L "$snmpd_link"

    # A player that did not stop cleanly leaves its semaphore in /run/qx/shm; the removal takes it
    # away, with the folder.
    shm_sem=/run/qx/shm/qxsem.MutexToProtectQovAmpApi
    [[ -e $shm_sem ]] || : >"$shm_sem"

    echo "== removing with apt-get remove --purge"
    purge
    check "dpkg knows nothing of $package any more" bash -c "! dpkg-query -W $package >/dev/null 2>&1"
    # shellcheck disable=SC2086
    nothing_left "nothing of the package remains" $files "${made_dirs[@]}" "$lighttpd_link" \
        "$snmpd_link" /etc/systemd/system/multi-user.target.wants/QovAmp.service "$shm_sem" \
        /run/qx/shm /run/qx /etc/systemd/system/{QovAmp,Beldrin,Tessik}.service \
        /var/lib/systemd/deb-systemd-helper-enabled/{QovAmp,Beldrin,Tessik}.service.dsh-also \
        /var/lib/systemd/deb-systemd-helper-masked/{QovAmp,Beldrin,Tessik}.service

    # Up to 2.1.0 the package put its snmpd fragment live into snmpd.conf.d; an upgrade keeps
    # snmpd as it was, the fragment (with the operator's edits) reached through the link. Its
    # player kept the control block and semaphore in /dev/shm (the semaphore stayed after a stop);
    # the player no longer uses them, and the upgrade removes them.
    echo "== upgrading from 2.1.0, whose snmpd fragment was live"
    for edit in unedited edited; do
        apt_install "$old"
        [[ $edit == unedited ]] || echo "# the operator's edit" >>"$snmpd_link"
        want=$(cat "$snmpd_link")
        setpriv --reuid=qovamp --regid=qovamp --init-groups sh -c 'umask 007 &&
            : >/dev/shm/QOVAMP_SHARED_MEMORY && : >/dev/shm/qxsem.MutexToProtectQovAmpApi'
        apt_install "$deb"
        check "from 2.1.0 with the fragment $edit: snmpd reads the same settings, through the link" \
            bash -c "[[ -L $snmpd_link && \$(readlink $snmpd_link) == ../snmpd-tessik.conf &&
                       \$(cat $snmpd_link) == \"\$1\" ]]" _ "$want"
        nothing_left "from 2.1.0 with the fragment $edit: its player's objects in /dev/shm are gone after the upgrade" \
            /dev/shm/QOVAMP_SHARED_MEMORY /dev/shm/qxsem.MutexToProtectQovAmpApi
        purge
        nothing_left "from 2.1.0 with the fragment $edit: nothing remains after the purge" \
            "$snmpd_link" "$snmpd_fragment" "$snmpd_link".dpkg-{remove,bak,new,old,dist} \
            "$snmpd_fragment".dpkg-{remove,bak,new,old,dist}
    done

    # Anybody may make a folder in /dev/shm, and a member of the group one in /run/qx/shm or
    # /var/log/qx, under a name that the removal deletes: the removal goes on and leaves it.
    echo "== removing while folders of others have the names of the player's objects and logs"
    apt_install "$deb"
    setpriv --reuid=nobody --regid=nogroup --clear-groups mkdir /dev/shm/QOVAMP_SHARED_MEMORY
    setpriv --reuid=qovamp --regid=qovamp --init-groups \
        mkdir /run/qx/shm/qxsem.MutexToProtectQovAmpApi /var/log/qx/QovAmp.log.1
    check "the removal succeeds although folders of others have the names it removes" purge
    check "it leaves those folders alone" test -d /dev/shm/QOVAMP_SHARED_MEMORY \
        -a -d /run/qx/shm/qxsem.MutexToProtectQovAmpApi -a -d /var/log/qx/QovAmp.log.1
    rm -rf "$scratch"
    finish
}

case ${1:-} in
--in-private-root)
    shift
    in_private_root "$@"
    exit 0
    ;;
--kit-socket-served)
    kit_socket_served
    exit
    ;;
--if-enabled)
    shift
    if [[ ${QX_INSTALL_CHECK:-0} != 1 ]]; then
        echo "check-package: skipped (it builds the package twice; set QX_INSTALL_CHECK=1)"
        exit 77
    fi
    ;;
esac

# ==== On the machine (steps 1, 2 and 6) =========================================================
build=${1:-$repo/build/package}

if [[ $(id -u) -ne 0 ]]; then
    echo "check-package: needs root (Linux namespaces, overlayfs)" >&2
    exit 1
fi
mkdir -p "$build"

# package_in SOURCE BUILD: builds the package as a build machine does (scripts/build-package.sh,
# which compiles no test); prints the .deb's path.
package_in() { "$1/scripts/build-package.sh" --no-deps "$2" -DQX_WERROR=ON | tail -n 1; }

echo "== building the programs and the package in $build"
deb=$(package_in "$repo" "$build")
version=$(changelog_version "$repo/dist/debian/changelog")
echo "   $(basename "$deb")"

# A newer package, made as docs/operators-guide.md says: a new entry at the top of dist/debian/changelog.
newer_version=$version+1
echo "== building $package $newer_version from a copy of the sources with a new changelog entry"
rm -rf "$build/newer-src"
mkdir -p "$build/newer-src"
tar -C "$repo" --exclude=./build --exclude=./.git -cf - . | tar -C "$build/newer-src" -xf -
{
    printf '%s (%s) unstable; urgency=medium\n\n  * Rebuilt by the package check.\n\n' "$package" "$newer_version"
    printf ' -- %s  %s\n\n' "QovAmp maintainers <maintainers@qovamp.example>" "$(date -R)"
    cat "$repo/dist/debian/changelog"
} >"$build/newer-src/dist/debian/changelog"
newer=$(package_in "$build/newer-src" "$build/newer")
echo "   $(basename "$newer")"

# A stand-in for the installed 2.1.0 in what matters to an upgrade: its snmpd fragment, a
# conffile in snmpd.conf.d.
old_tree=$build/old-2.1.0
rm -rf "$old_tree"
install -D -m 0644 "$repo/dist/snmpd-tessik.conf" "$old_tree$snmpd_link"
mkdir -p "$old_tree/DEBIAN"
echo "$snmpd_link" >"$old_tree/DEBIAN/conffiles"
cat >"$old_tree/DEBIAN/control" <<EOF
Package: $package
Version: 2.1.0
Architecture: $(dpkg --print-architecture)
Maintainer: QovAmp maintainers <maintainers@qovamp.example>
Description: stand-in for $package 2.1.0 (its snmpd fragment only)
EOF
old=$build/old-2.1.0.deb
dpkg-deb --root-owner-group -b "$old_tree" "$old" >/dev/null

echo "== contents"
# The build machine's build compiles no test: CMake made no folder for tests/ or bench/, ctest
# knows no test, and no source file of those folders was compiled.
check "the package build configured no test, benchmark or fuzz target" \
    bash -c '[[ ! -e $1/tests && ! -e $1/bench ]] && ! ctest --test-dir "$1" -N | grep -qE "^ *Test +#"' _ "$build"
check "the package build compiled no file of tests/ or bench/" \
    bash -c '! grep -qE "(tests|bench)/[^ ]*[.]cpp" "$1/build.log"' _ "$build"
contents=$(dpkg-deb -c "$deb" | awk '{print substr($6, 2)}' | sed 's|/$||')
has() { grep -qxF "$1" <<<"$contents"; }
for f in /usr/sbin/QovAmp /usr/sbin/Beldrin /usr/sbin/Tessik /usr/bin/qovampctl /usr/bin/zrvsim \
         /usr/lib/qovamp-moh/SonveyZekSupport \
         /etc/lighttpd/conf-available/50-sonvey.conf "$snmpd_fragment" \
         /etc/logrotate.d/qovamp-moh /usr/share/doc/qovamp-moh/examples/registry.ini \
         /usr/share/doc/qovamp-moh/examples/AudioData/tracks00.cfg \
         /usr/share/doc/qovamp-moh/examples/sonveyPreRestore.sh \
         /usr/share/doc/qovamp-moh/copyright /usr/share/doc/qovamp-moh/changelog.gz \
         /usr/share/doc/qovamp-moh/README.md.gz /usr/share/doc/qovamp-moh/docs/operators-guide.md.gz \
         /usr/share/man/man1/qovampctl.1.gz /usr/share/man/man1/zrvsim.1.gz \
         /usr/share/man/man8/QovAmp.8.gz /usr/share/man/man8/Beldrin.8.gz \
         /usr/share/man/man8/Tessik.8.gz /usr/share/man/man8/SonveyZekSupport.8.gz; do
    check "the package holds $f" has "$f"
done
check "the package holds its tmpfiles.d entry" has /usr/lib/tmpfiles.d/qovamp-moh.conf
check "the package's version is the top entry of dist/debian/changelog, $version" \
    test "$(dpkg-deb -f "$deb" Version)" = "$version"
check "the newer package's version is its changelog's, $newer_version" \
    test "$(dpkg-deb -f "$newer" Version)" = "$newer_version"
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
check "the package's changelog is dist/debian/changelog" \
    cmp -s <(zcat "$unpacked/usr/share/doc/$package/changelog.gz") "$repo/dist/debian/changelog"
man_versions() { zcat "$unpacked"/usr/share/man/man*/*.gz | sed -n 's/^[.]TH [^"]*"[^"]*" "\([^"]*\)".*/\1/p' | sort -u; }
check "its manual pages name the package's version: $(man_versions | paste -sd,)" \
    test "$(man_versions)" = "QovAmp $version"
for unit in "$unpacked"/usr/lib/systemd/system/*.service; do
    exe=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
    check "$(basename "$unit") starts $exe, a program of the package" has "$exe"
done
# Files of the package that the manual pages point the reader to (or the links that enable them).
for path in $(zcat "$unpacked"/usr/share/man/man*/*.gz | sed 's/\\-/-/g' |
              grep -oE '/(usr/(share/doc|lib)/qovamp-moh|etc/(lighttpd|snmp|logrotate[.]d))(/[A-Za-z0-9_.-]+)*' |
              sed 's|[.]$||' | sort -u); do
    check "the manual pages name $path, a file of the package" \
        bash -c '[[ $1 == "$2" || $1 == "$3" ]] || grep -qxF "$1" <<<"$4"' _ \
        "$path" "$lighttpd_link" "$snmpd_link" "$contents"
done
cgi=$(sed -n 's/.*alias.url.*SonveyZekSupport" *=> *"\([^"]*\)".*/\1/p' "$unpacked/etc/lighttpd/conf-available/50-sonvey.conf")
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
    # The notes that remain are explained in the packaging notes of docs/design.md, the overridden tags in the
    # package's lintian override file. Its scratch files (some of which it leaves behind) go to a
    # folder of the build.
    rm -rf "$build/lintian.tmp"
    mkdir "$build/lintian.tmp"
    TMPDIR=$build/lintian.tmp lintian --pedantic -I "$deb" >"$build/lintian.log" 2>&1 || true
    rm -rf "$build/lintian.tmp"
    check "lintian finds no error or warning in the package, and every override is used" \
        bash -c '! grep -qE "^[EW]:|(unused|mismatched)-override" "$1"' _ "$build/lintian.log"
    sed 's/^/   /' "$build/lintian.log"
else
    check "lintian is installed (scripts/install-deps.sh)" false
fi
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles | sort)
etc_files=$(cd "$unpacked" && find etc -type f | sed 's|^|/|' | sort)
check "the package marks its files in /etc as conffiles" test "$conffiles" = "$etc_files"
check "the package puts nothing into snmpd.conf.d or conf-enabled, which other programs read" \
    bash -c '! grep -qE "^/etc/(snmp/snmpd[.]conf[.]d|lighttpd/conf-enabled)/" <<<"$1"' _ "$etc_files"

# What of the package's is on the machine: its own copy, users, folders, files and their modes.
# Services of the machine's own copy may go on writing meanwhile: of their log folder, control
# block and runtime folder only the names, owners and modes count.
footprint() {
    local p
    dpkg-query -W -f='${Package} ${Version} ${db:Status-Abbrev}\n' "$package" 2>/dev/null ||
        echo "$package: not known to dpkg"
    getent passwd qovamp || echo "no user qovamp"
    getent group qovamp Debian-snmp || true
    for p in "${made_dirs[@]}" /etc/lighttpd/conf-available /etc/lighttpd/conf-enabled \
             /etc/snmp /etc/snmp/snmpd.conf.d /etc/logrotate.d/qovamp-moh \
             /etc/systemd/system /etc/systemd/system/multi-user.target.wants \
             /usr/lib/qovamp-moh /usr/sbin/QovAmp /usr/lib/tmpfiles.d/qovamp-moh.conf \
             /run/qx /run/qx/shm /tmp/.AgentSockets /dev/shm/QOVAMP_SHARED_MEMORY \
             /dev/shm/qxsem.MutexToProtectQovAmpApi; do
        if [[ $p == @(/var/log/qx|/run/qx|/run/qx/shm|/dev/shm/*) ]] && [[ -e $p ]]; then
            find "$p" -maxdepth 1 -printf '%p %y %u:%g %m\n' | LC_ALL=C sort
        elif [[ -e $p || -L $p ]]; then
            find "$p" -maxdepth 1 -printf '%p %y %u:%g %m %s %T@\n' | LC_ALL=C sort
        else
            echo "$p: absent"
        fi
    done
}
before=$(footprint)

echo "== install, run, upgrade and purge in a private root (tests/install/private_root.sh)"
status=0
"$repo/tests/install/private_root.sh" bash "$repo/tests/install/check-package.sh" \
    --in-private-root "$deb" "$newer" "$old" || status=$?
check "the install, run, upgrade and purge in the private root passed" test $status -eq 0

after=$(footprint)
if [[ $before != "$after" ]]; then
    diff <(echo "$before") <(echo "$after") | sed 's/^/   /' || true
fi
check "the machine's own package, user and group qovamp, folders, files and modes are as before" \
    test "$before" = "$after"
finish
echo "check-package: the package builds, installs, streams, upgrades and goes away cleanly, and the machine is as it was"
