#!/usr/bin/env bash
# Builds the Debian package qovamp-moh on a build machine: installs only what building needs and
# is missing (scripts/install-deps.sh --build: no test tool, no server), configures with
# QX_TESTS=OFF (no test, benchmark or fuzz target is compiled), builds the programs and packs
# them with cpack -G DEB. The last line printed is the package's path.
#
#   scripts/build-package.sh [--no-deps] [BUILD_DIR [CMAKE_OPTION...]]
#
# BUILD_DIR defaults to build/package; CMAKE_OPTION words go to cmake's configure step (for example
# -DQX_WERROR=ON or -DQX_PACKAGE_MAINTAINER="Name <address>"). --no-deps installs nothing. The
# package must hold every program: a build that left one out (its library missing) fails.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
package=qovamp-moh
deps=yes
if [[ ${1:-} == --no-deps ]]; then
    deps=no
    shift
fi
build=${1:-$repo/build/package}
shift || true
jobs=$(nproc)
((jobs <= 8)) || jobs=8

if [[ $deps == yes ]]; then
    "$repo/scripts/install-deps.sh" --build
fi
mkdir -p "$build"
build=$(cd "$build" && pwd)
# step LOG COMMAND...: its output into BUILD_DIR/LOG, the end of it shown when it fails.
step() {
    local log=$build/$1
    shift
    "$@" >"$log" 2>&1 || { tail -n 60 "$log" >&2; echo "build-package: failed, see $log" >&2; return 1; }
}
step configure.log cmake -S "$repo" -B "$build" -DQX_TESTS=OFF "$@"
step build.log cmake --build "$build" -j "$jobs"
rm -f "$build/$package"_*.deb
(cd "$build" && step cpack.log cpack -G DEB)
debs=("$build/$package"_*.deb)
[[ -f ${debs[0]} ]] || { echo "build-package: cpack made no $package package in $build" >&2; exit 1; }
missing=()
contents=$(dpkg-deb -c "${debs[0]}")
for program in usr/sbin/QovAmp usr/sbin/Beldrin usr/sbin/Tessik usr/bin/qovampctl usr/bin/zrvsim \
               usr/lib/qovamp-moh/SonveyZekSupport; do
    grep -q " \./$program\$" <<<"$contents" || missing+=("/$program")
done
if ((${#missing[@]})); then
    echo "build-package: the package lacks ${missing[*]} (see the warnings in $build/configure.log)" >&2
    exit 1
fi
echo "${debs[0]}"
